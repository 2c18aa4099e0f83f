#include "providers/sign_in_tokens.hpp"

#include <cmath>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "platform/async/strand.hpp"
#include "platform/net/http_client.hpp"
#include "util/js_string.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr double kDefaultLifetimeMs = 3600000;

std::string form_body(const TokenFormFields& fields) {
    std::string body;
    for (const auto& [name, value] : fields) {
        if (!body.empty()) body += '&';
        body += percent_encode_all(name);
        body += '=';
        body += percent_encode_all(value);
    }
    return body;
}

Task<Result<TokenReply>> post_form(HttpClient& http, HttpRequest request) {
    auto response = co_await http.send(std::move(request));
    if (!response) co_return fail(std::move(response.error()));
    auto text = co_await response->read_text();
    if (!text) co_return fail(std::move(text.error()));
    auto parsed = parse_json(*text);
    co_return TokenReply{response->status(), parsed && parsed->is_object() ? std::move(*parsed) : Json::object()};
}

// Runs on a strand: the three branches take turns.
Task<Result<TokenReply>> post_form_within(HttpClient& http, HttpRequest request, StopSignal& stop,
                                          std::chrono::milliseconds limit) {
    auto raced = co_await (post_form(http, std::move(request)) || sleep_for(limit) || stop.wait());
    if (raced.index() == 1) co_return fail(fmt::format("no answer within {} seconds", limit.count() / 1000.0));
    if (raced.index() == 2) co_return fail("the request was stopped");
    co_return std::get<0>(std::move(raced));
}

}  // namespace

std::string_view without_full_stop(std::string_view text) {
    if (text.ends_with('.')) text.remove_suffix(1);
    return text;
}

Task<Result<TokenReply>> send_token_request(HttpClient& http, HttpRequest request, StopSignal& stop,
                                            std::chrono::milliseconds limit) {
    request.proxy = std::string();  // as for every provider: never a proxy the user did not choose
    if (stop.fired()) co_return fail("the request was stopped");
    co_return co_await on_strand(post_form_within(http, std::move(request), stop, limit));
}

Task<Result<Json>> google_token_request(HttpClient& http, std::string url, TokenFormFields fields,
                                        TokenRequestTexts texts, StopSignal& stop, std::chrono::milliseconds limit) {
    HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    request.body = form_body(fields);
    auto reply = co_await send_token_request(http, std::move(request), stop, limit);
    if (!reply) co_return fail(fmt::format("{}: {}.", texts.unreachable, without_full_stop(reply.error())));

    const Json& body = reply->body;
    const Json* token = json_member(body, "access_token");
    if (reply->status >= 200 && reply->status <= 299 && token && is_truthy(*token)) co_return std::move(reply->body);
    std::string detail;
    if (const Json* d = json_member(body, "error_description"); d && is_truthy(*d)) detail = value_to_string(*d);
    else if (const Json* e = json_member(body, "error"); e && is_truthy(*e)) detail = value_to_string(*e);
    else detail = std::to_string(reply->status);
    co_return fail(fmt::format("{}: {}", texts.refused, detail));
}

Json auth_refresh_token(const Json& reply, const Json& record) {
    if (const Json* rotated = json_member(reply, "refresh_token"); rotated && is_truthy(*rotated)) return *rotated;
    if (const Json* kept = json_member(record, "refresh")) return *kept;
    return Json();
}

Json expiry_from_expires_in(const Json& expires_in) {
    const double seconds = value_to_number(expires_in);
    const double lifetime = seconds == 0 || std::isnan(seconds) ? kDefaultLifetimeMs : seconds * 1000;
    return number_to_value(static_cast<double>(now_ms()) + lifetime);
}

bool has_refresh_token(const Json& record) {
    const Json* refresh = json_member(record, "refresh");
    return refresh && is_truthy(*refresh);
}

bool token_fresh(const Json& record, uint64_t now) {
    // A token this close to its expiry is refreshed first, so no call starts with one about to lapse.
    constexpr double kFreshMarginMs = 60000;
    if (!record.is_object()) return false;
    const Json* access = json_member(record, "access");
    const Json* expires = json_member(record, "expires");
    if (!access || !is_truthy(*access) || !expires || !is_truthy(*expires)) return false;
    return value_to_number(*expires) - static_cast<double>(now) > kFreshMarginMs;
}

bool signed_in_record(const Json& record) {
    if (!record.is_object()) return false;
    const Json* access = json_member(record, "access");
    const Json* refresh = json_member(record, "refresh");
    return access && refresh && is_truthy(*access) && is_truthy(*refresh);
}

std::string record_text(const Json& record, std::string_view key) {
    const Json* v = json_member(record, key);
    return v && is_truthy(*v) ? value_to_string(*v) : std::string();
}

Task<std::optional<AsyncMutex::Guard>> lock_unless_stopped(AsyncMutex& lock, StopSignal& stop) {
    auto raced = co_await (lock.lock() || stop.wait());
    if (raced.index() == 1) co_return std::nullopt;
    co_return std::optional<AsyncMutex::Guard>(std::get<0>(std::move(raced)));
}

}  // namespace velmora
