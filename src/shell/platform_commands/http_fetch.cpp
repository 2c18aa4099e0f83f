#include "shell/platform_commands/http_fetch.hpp"

#include <optional>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "config/url_scope.hpp"
#include "platform/async/channels.hpp"
#include "platform/log.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace velmora {

using namespace boost::asio::experimental::awaitable_operators;

struct HttpFetch::Request {
    Request(std::string label, asio::any_io_executor ex) : label(std::move(label)), stop(std::move(ex)) {}
    std::string label;
    HttpRequest request;
    GrantScope scope;
    StopSignal stop;
    std::optional<HttpResponse> response;
    std::string pending;  // body bytes read but not yet handed over
    size_t body_bytes = 0;
    bool sent = false;
    bool body_ended = false;
    bool busy = false;  // a call is working on it
};

namespace {

constexpr std::string_view kNoSuchRequest = "No such request.";

std::string scope_refusal(std::string_view url) { return fmt::format("url not allowed on the configured scope: {}", url); }

Result<HttpHeaders> read_headers(const Json& v) {
    HttpHeaders out;
    if (v.is_null()) return out;
    if (v.is_object()) {
        for (const auto& [name, value] : v.items()) {
            if (!value.is_string()) return fail("Every header value must be text.");
            out.push_back({name, value.get<std::string>()});
        }
        return out;
    }
    if (!v.is_array()) return fail("The headers must be a list of name and value pairs.");
    for (const auto& pair : v) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
            return fail("The headers must be a list of name and value pairs.");
        out.push_back({pair[0].get<std::string>(), pair[1].get<std::string>()});
    }
    return out;
}

// What a Base64 text decodes to, counted as base64_decode reads it (white space at either end
// skipped, the final "=" left out), without decoding it.
size_t base64_size(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    size_t size = text.size() / 4 * 3;
    for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && size > 0; --i) --size;
    return size;
}

bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

std::string size_words(size_t bytes) {
    if (bytes % (size_t{1} << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
    return fmt::format("{} bytes", bytes);
}

Task<void> idle_for(std::chrono::milliseconds d) { co_await sleep_for(d); }

std::string idle_text(std::chrono::milliseconds idle) {
    return fmt::format("The server stopped answering for {} seconds, so the request was ended.", (idle.count() + 500) / 1000);
}

}  // namespace

HttpFetch::HttpFetch(std::shared_ptr<HttpClient> client, asio::any_io_executor executor, FetchLimits limits)
    : client_(std::move(client)), executor_(std::move(executor)), limits_(limits) {}

HttpFetch::~HttpFetch() {
    std::lock_guard lock(mutex_);
    for (auto& [rid, r] : requests_) r->stop.fire();
}

Result<Json> HttpFetch::fetch(CommandCall& call) {
    const std::string url = call.text("url");
    if (!url_in_scope(call.scope, url)) return fail(scope_refusal(url));
    auto r = std::make_shared<Request>(call.origin.label, executor_);
    r->scope = call.scope;
    r->request.url = url;
    r->request.method = call.opt_text("method").value_or("GET");
    if (r->request.method.empty()) r->request.method = "GET";
    for (char c : r->request.method)
        if (!is_tchar(c)) return fail("That request method cannot be sent.");
    auto headers = read_headers(call.arg("headers"));
    if (!headers) return fail(std::move(headers.error()));
    if (auto checked = check_request_headers(*headers); !checked) return fail(std::move(checked.error()));
    r->request.headers = std::move(*headers);
    // The page's own headers go out as given; curl adds no form type of its own.
    r->request.default_content_type = false;
    // Moved out of the call, not copied: a body can be tens of megabytes.
    if (auto body = call.args.find("body"); body != call.args.end() && body->is_string()) {
        std::string text = std::move(body->get_ref<std::string&>());
        // Refused before it is decoded, by the size it decodes to.
        if (base64_size(text) > limits_.max_body)
            return fail(fmt::format("The request body is larger than {}, so it was not sent.", size_words(limits_.max_body)));
        auto bytes = base64_decode(text);
        if (!bytes) return fail("The request body is not Base64.");
        r->request.body = std::move(*bytes);
    }
    std::lock_guard lock(mutex_);
    const uint64_t rid = next_rid_++;
    requests_[rid] = std::move(r);
    return Json(rid);
}

std::shared_ptr<HttpFetch::Request> HttpFetch::take_for_call(const CommandCall& call, Result<void>& error) {
    const auto rid = call.opt_unsigned("rid");
    std::lock_guard lock(mutex_);
    const auto it = rid ? requests_.find(*rid) : requests_.end();
    if (it == requests_.end() || it->second->label != call.origin.label) {
        error = fail(std::string(kNoSuchRequest));
        return nullptr;
    }
    if (it->second->busy) {
        error = fail("That request is still busy with an earlier call.");
        return nullptr;
    }
    it->second->busy = true;
    return it->second;
}

void HttpFetch::release(const std::shared_ptr<Request>& request) {
    std::lock_guard lock(mutex_);
    request->busy = false;
}

void HttpFetch::remove(uint64_t rid) {
    std::shared_ptr<Request> gone;
    {
        std::lock_guard lock(mutex_);
        const auto it = requests_.find(rid);
        if (it == requests_.end()) return;
        gone = std::move(it->second);
        requests_.erase(it);
    }
    gone->stop.fire();
}

Task<Result<Json>> HttpFetch::send(std::shared_ptr<CommandCall> call) {
    Result<void> error;
    auto r = take_for_call(*call, error);
    if (!r) co_return fail(std::move(error.error()));
    const uint64_t rid = *call->opt_unsigned("rid");
    if (r->sent) {
        release(r);
        co_return fail("That request was sent already.");
    }
    r->sent = true;
    // Sent once, so the request is taken, not copied.
    HttpRequest request = std::move(r->request);
    for (int redirects = 0;; ++redirects) {
        HttpRequest attempt = request;
        auto raced = co_await (client_->send(std::move(attempt), r->stop) || idle_for(limits_.idle));
        if (raced.index() == 1) {
            remove(rid);
            co_return fail(idle_text(limits_.idle));
        }
        auto& response = std::get<0>(raced);
        if (r->stop.fired()) co_return fail("The request was stopped.");
        if (!response) {
            remove(rid);
            co_return fail(std::move(response.error()));
        }
        const auto location = response->header("location");
        if (is_redirect(response->status()) && location) {
            std::string next_url = *location;
            bool readable = false;
            bool same_origin = false;
            if (auto base = Url::read(request.url)) {
                if (auto next = base->resolve(*location)) {
                    next_url = next->text();
                    readable = true;
                    same_origin = next->scheme() == base->scheme() && next->host() == base->host() &&
                                  next->port_or_default() == base->port_or_default();
                }
            }
            if (!readable || !url_in_scope(r->scope, next_url)) {
                remove(rid);
                co_return fail(scope_refusal(next_url));
            }
            if (redirects + 1 > limits_.max_redirects) {
                remove(rid);
                co_return fail(fmt::format("The server sent the request on more than {} times.", limits_.max_redirects));
            }
            // As browsers do: a 303, and a 301 or 302 of a POST, go on as a GET without a body.
            const int status = response->status();
            if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
                request.method = "GET";
                request.body.clear();
            }
            // As browsers do: the page's credentials go only to the origin it named.
            if (!same_origin) {
                std::erase_if(request.headers, [](const HttpHeader& h) {
                    const std::string name = ascii_lower(h.name);
                    return name == "authorization" || name == "cookie" || name == "proxy-authorization";
                });
            }
            request.url = next_url;
            continue;
        }
        Json headers = Json::array();
        for (const auto& h : response->headers()) headers.push_back(Json::array({h.name, h.value}));
        Json out{{"status", response->status()},
                 {"statusText", std::string(http_reason_phrase(response->status()))},
                 {"url", response->url().empty() ? request.url : response->url()},
                 {"headers", std::move(headers)}};
        r->response = std::move(*response);
        release(r);
        co_return out;
    }
}

Task<Result<Json>> HttpFetch::read_body(std::shared_ptr<CommandCall> call) {
    Result<void> error;
    auto r = take_for_call(*call, error);
    if (!r) co_return fail(std::move(error.error()));
    const uint64_t rid = *call->opt_unsigned("rid");
    if (!r->response) {
        release(r);
        co_return fail("That request has not been sent yet.");
    }
    while (r->pending.size() < limits_.piece && !r->body_ended) {
        auto raced = co_await (r->response->next_chunk() || idle_for(limits_.idle) || r->stop.wait());
        if (raced.index() == 2) co_return fail("The request was stopped.");
        if (raced.index() == 1) {
            remove(rid);
            co_return fail(idle_text(limits_.idle));
        }
        auto& chunk = std::get<0>(raced);
        if (!chunk) {
            remove(rid);
            co_return fail(fmt::format("The answer broke off: {}.", chunk.error()));
        }
        if (!*chunk) {
            r->body_ended = true;
            break;
        }
        r->body_bytes += (*chunk)->size();
        if (r->body_bytes > limits_.max_body) {
            remove(rid);
            co_return fail(fmt::format("The answer grew past {}, so it was stopped.", size_words(limits_.max_body)));
        }
        r->pending += **chunk;
    }
    if (r->pending.empty() && r->body_ended) {
        remove(rid);
        co_return Json{{"done", true}};
    }
    const size_t n = std::min(r->pending.size(), limits_.piece);
    Json out{{"data", base64_encode(std::string_view(r->pending).substr(0, n))}, {"done", false}};
    r->pending.erase(0, n);
    release(r);
    co_return out;
}

Result<Json> HttpFetch::cancel(const CommandCall& call) {
    const auto rid = call.opt_unsigned("rid");
    {
        std::lock_guard lock(mutex_);
        const auto it = rid ? requests_.find(*rid) : requests_.end();
        if (it == requests_.end() || it->second->label != call.origin.label) return fail(std::string(kNoSuchRequest));
    }
    remove(*rid);
    return Json();
}

Result<Json> HttpFetch::cancel_body(const CommandCall& call) { return cancel(call); }

void HttpFetch::drop_page(std::string_view label) {
    std::vector<std::shared_ptr<Request>> gone;
    {
        std::lock_guard lock(mutex_);
        for (auto it = requests_.begin(); it != requests_.end();) {
            if (it->second->label == label) {
                gone.push_back(std::move(it->second));
                it = requests_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& r : gone) r->stop.fire();
}

size_t HttpFetch::open_requests() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

void add_http_commands(CommandTable& table, HttpFetch& fetch) {
    using A = ArgType;
    table.add_sync("fetch", {{"url", A::Text}, {"method", A::Text, true}, {"headers", A::Any, true}, {"body", A::Text, true}},
                   [&fetch](CommandCall& call) { return fetch.fetch(call); });
    table.add_async("fetch_send", {{"rid", A::Unsigned}},
                    [f = &fetch](std::shared_ptr<CommandCall> call) { return f->send(std::move(call)); });
    table.add_async("fetch_read_body", {{"rid", A::Unsigned}},
                    [f = &fetch](std::shared_ptr<CommandCall> call) { return f->read_body(std::move(call)); });
    table.add_sync("fetch_cancel", {{"rid", A::Unsigned}}, [&fetch](CommandCall& call) { return fetch.cancel(call); });
    table.add_sync("fetch_cancel_body", {{"rid", A::Unsigned}},
                   [&fetch](CommandCall& call) { return fetch.cancel_body(call); });
}

}  // namespace velmora
