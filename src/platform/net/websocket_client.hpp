#pragma once
// An outgoing WebSocket connection on Boost.Beast: wss with the server's name sent (SNI) and its
// certificate verified against the system's certificate authorities, extra handshake headers, one
// deadline over the whole connect, then text messages both ways. Plain ws:// goes only to this
// computer (a 127.x.x.x address or "localhost"), where nothing on the way can read it; test
// builds also take it to other addresses. Pings from the server are
// answered with their payload while a read is waiting. Addresses and handshake targets may carry
// secrets (an API key in the query), so nothing here logs them or puts them into an error text.
//
// Every operation of a connection runs on the connection's own strand, whatever the caller's
// executor: one read and one write may be waited for at the same time from two coroutines.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/async/runtime.hpp"
#include "platform/net/http_client.hpp"
#include "util/result.hpp"

namespace velmora {

struct WebSocketAddress {
    bool tls = true;
    std::string host;
    std::string port;    // "443" when the address names none
    std::string target;  // path and query, "/" at least
};

// "wss://host[:port]/path?query", or "ws://" to this computer (any address in test builds). The
// message never shows the address.
Result<WebSocketAddress> parse_websocket_address(std::string_view url);

// Whether the host names this computer's loopback: "localhost" in any letter case, or a dotted
// 127.x.x.x address written in its plain decimal form (no leading zeros, no short forms, which
// some resolvers read as other addresses).
bool websocket_host_is_loopback(std::string_view host);

struct WebSocketOptions {
    HttpHeaders headers;  // added to the upgrade request, in this order
    // Over name resolution, TCP, TLS and the upgrade together.
    std::chrono::milliseconds connect_limit{15000};
    // Test builds only: the one certificate authority to trust instead of the system's.
    std::string ca_file;
    // A message from the server that grows past this ends the connection before more of it is
    // read; what was read of it is let go at once.
    size_t max_message_bytes = size_t{16} << 20;
};

enum class WebSocketConnectError { timed_out, failed };

struct WebSocketMessage {
    enum class Kind {
        text,
        binary,
        closed,     // the server closed the connection, or it ended
        failed,     // a read failed (a ping that could not be answered among them)
        timed_out,  // the read deadline passed, or the server said nothing for the idle limit
        too_large,  // the server's message grew past max_message_bytes
    };
    Kind kind = Kind::failed;
    std::string data;
};

// Which of this side's limits ended a connection.
enum class WebSocketLimit { none, silence, too_large };

class WebSocketConnection {
public:
    virtual ~WebSocketConnection() = default;
    // The next message; pings are answered meanwhile. One read at a time.
    virtual Task<WebSocketMessage> read() = 0;
    // False when the message could not be written. One write at a time.
    virtual Task<bool> send_text(std::string text) = 0;
    // Sends a close message without code or reason and returns; the connection is torn down when
    // the server answers it, or a few seconds later.
    virtual void close_in_background() = 0;
    // Ends the connection at once without a close message; waiting reads end as "closed".
    virtual void drop() = 0;
    // Reads still waiting at that moment end as "timed_out" and the connection with them.
    virtual void set_read_deadline(std::chrono::steady_clock::time_point deadline) = 0;
    virtual void clear_read_deadline() = 0;
    // From now on the connection ends when nothing at all has come from the server for `limit`:
    // no message, no piece of one, no control frame. Half-way through a quiet spell it pings the
    // server, so one that is only quiet answers and stays; one that has stopped does not. Waiting
    // reads then end as "timed_out".
    virtual void set_idle_limit(std::chrono::milliseconds limit) = 0;
    // Why the connection ended, when one of the limits above ended it. Safe from any thread; once
    // set it stays, so whatever failed because of it (a read, a write) may ask afterwards.
    virtual WebSocketLimit limit_reached() const = 0;
};

// Connects and upgrades, on a strand of the given executor's context.
Task<tl::expected<std::shared_ptr<WebSocketConnection>, WebSocketConnectError>> connect_websocket(
    asio::any_io_executor executor, WebSocketAddress address, WebSocketOptions options);

}  // namespace velmora
