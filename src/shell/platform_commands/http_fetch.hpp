#pragma once
// The pages' HTTP fetch: requests a trusted page makes through the program, as far as the call's
// scope reaches. A request is made in steps, as the pages' fetch is: `fetch` admits the address
// and answers a request id, `fetch_send` performs it and answers the status and headers,
// `fetch_read_body` hands the body over in pieces, `fetch_cancel` and `fetch_cancel_body` end a
// request or its body.
//
// The requests go out on the program's own HTTP client, so they carry no cookie or credential
// of the web views. Every redirect is followed by hand and checked against the scope again. A
// request belongs to the page that made it: another view cannot use its id, and it is dropped
// when that page goes away (a reload, another address, a crash).
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/net/http_client.hpp"
#include "shell/ipc/commands.hpp"

namespace velmora {

struct FetchLimits {
    size_t max_body = size_t{64} << 20;
    size_t piece = size_t{1} << 20;  // the most one fetch_read_body hands over
    int max_redirects = 10;
    std::chrono::milliseconds idle{60000};  // without progress
};

class HttpFetch {
public:
    HttpFetch(std::shared_ptr<HttpClient> client, asio::any_io_executor executor, FetchLimits limits = {});
    ~HttpFetch();

    // {url, method?, headers?, body? (Base64)} → the request id.
    Result<Json> fetch(CommandCall& call);
    // {rid} → {status, statusText, url, headers: [[name, value], ...]}.
    Task<Result<Json>> send(std::shared_ptr<CommandCall> call);
    // {rid} → {data (Base64), done: false}, then {done: true} once the body has ended.
    Task<Result<Json>> read_body(std::shared_ptr<CommandCall> call);
    Result<Json> cancel(const CommandCall& call);
    Result<Json> cancel_body(const CommandCall& call);

    // The page in this view went away: its requests end.
    void drop_page(std::string_view label);
    size_t open_requests() const;

    struct Request;

private:
    std::shared_ptr<Request> take_for_call(const CommandCall& call, Result<void>& error);
    void release(const std::shared_ptr<Request>& request);
    void remove(uint64_t rid);

    std::shared_ptr<HttpClient> client_;
    asio::any_io_executor executor_;
    FetchLimits limits_;
    mutable std::mutex mutex_;
    uint64_t next_rid_ = 1;
    std::map<uint64_t, std::shared_ptr<Request>> requests_;
};

void add_http_commands(CommandTable& table, HttpFetch& fetch);

}  // namespace velmora
