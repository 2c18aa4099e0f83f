#pragma once
// The tests' scripted HTTP servers on the wire: a request read by Beast as it is recorded, and a
// scripted reply written onto any Asio stream, plain TCP or TLS, with its pauses, chunks and cuts.
#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "support/fake_http_reply.hpp"

namespace velmora::testing {

CapturedRequest capture_request(const boost::beast::http::request<boost::beast::http::string_body>& message);

// The status line and headers; a content-length for a whole body, else chunked.
std::string fake_reply_head(const FakeReply& reply, bool chunked);

inline boost::asio::awaitable<void> fake_pause(std::chrono::milliseconds d) {
    if (d.count() <= 0) co_return;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// Reads until the client closes the connection (what a hung reply waits for).
template <class Stream>
boost::asio::awaitable<void> wait_for_client_close(Stream& stream) {
    char byte;
    boost::system::error_code ec;
    while (!ec)
        co_await stream.async_read_some(boost::asio::buffer(&byte, 1),
                                        boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

template <class Stream>
boost::asio::awaitable<void> write_fake_chunk(Stream& stream, const std::string& bytes) {
    std::string out = fmt::format("{:x}\r\n", bytes.size()) + bytes + "\r\n";
    co_await boost::asio::async_write(stream, boost::asio::buffer(out), boost::asio::use_awaitable);
}

// Writes everything of the reply but a hang (the caller's to handle). Throws when the client went
// away; false when the reply was cut, so the connection must end.
template <class Stream>
boost::asio::awaitable<bool> write_fake_reply(Stream& stream, const FakeReply& reply) {
    namespace asio = boost::asio;
    co_await fake_pause(reply.delay_headers);
    const bool chunked = !reply.chunks.empty() || reply.cut || reply.generate;
    if (!chunked) {
        std::string out = fake_reply_head(reply, false) + reply.body;
        co_await asio::async_write(stream, asio::buffer(out), asio::use_awaitable);
        co_return true;
    }
    const std::string head = fake_reply_head(reply, true);
    co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
    for (const auto& chunk : reply.chunks) {
        co_await fake_pause(chunk.delay);
        if (chunk.bytes.empty()) continue;  // an empty chunk would end the body
        co_await write_fake_chunk(stream, chunk.bytes);
    }
    while (reply.generate) {
        std::optional<std::string> piece = reply.generate();
        if (!piece) break;
        if (piece->empty()) continue;
        co_await write_fake_chunk(stream, *piece);
    }
    if (reply.cut) co_return false;
    co_await asio::async_write(stream, asio::buffer(std::string_view("0\r\n\r\n")), asio::use_awaitable);
    co_return true;
}

}  // namespace velmora::testing
