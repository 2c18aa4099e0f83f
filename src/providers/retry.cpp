#include "providers/retry.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <random>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "platform/async/strand.hpp"
#include "platform/log.hpp"
#include "util/calendar.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

constexpr uint64_t kMaxServerWaitMs = 20000;

bool retryable_status(int s) { return s == 429 || s == 500 || s == 502 || s == 503 || s == 504; }

uint64_t seconds_of(uint64_t ms) { return (ms + 500) / 1000; }

Task<void> sleep_ms(uint64_t ms) { co_await sleep_for(std::chrono::milliseconds(ms)); }

std::mt19937_64& thread_rng() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return rng;
}

std::string_view trim_ascii(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

std::optional<int64_t> parse_signed(std::string_view t) {
    bool negative = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        negative = t[0] == '-';
        t.remove_prefix(1);
    }
    if (t.empty() || !std::all_of(t.begin(), t.end(), is_ascii_digit)) return std::nullopt;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc()) return std::nullopt;
    return negative ? -v : v;
}

// Milliseconds since 1970 of a loosely read HTTP date, or nothing.
std::optional<int64_t> parse_http_date(std::string_view value) {
    static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                   "jul", "aug", "sep", "oct", "nov", "dec"};
    std::optional<int64_t> day, month, year;
    std::optional<int64_t> seconds_of_day;
    bool time_seen = false;
    size_t i = 0;
    while (i < value.size()) {
        const size_t end = value.find_first_of(" ,-", i);
        const std::string token = ascii_lower(value.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
        i = end == std::string_view::npos ? value.size() : end + 1;
        if (token.empty()) continue;
        if (!month) {
            bool matched = false;
            for (size_t m = 0; m < 12; ++m) {
                if (token.rfind(kMonths[m], 0) == 0) {
                    month = static_cast<int64_t>(m + 1);
                    matched = true;
                    break;
                }
            }
            if (matched) continue;
        }
        if (token.find(':') != std::string::npos) {
            if (time_seen) continue;
            time_seen = true;
            std::vector<int64_t> parts;
            size_t k = 0;
            bool ok = true;
            while (ok) {
                const size_t colon = token.find(':', k);
                const std::string_view part = std::string_view(token).substr(k, colon == std::string::npos ? std::string::npos : colon - k);
                if (part.empty() || !std::all_of(part.begin(), part.end(), is_ascii_digit) || part.size() > 9) ok = false;
                else parts.push_back(std::stoll(std::string(part)));
                if (colon == std::string::npos) break;
                k = colon + 1;
            }
            if (!ok || parts.size() < 2 || parts.size() > 3) return std::nullopt;
            seconds_of_day = parts[0] * 3600 + parts[1] * 60 + (parts.size() == 3 ? parts[2] : 0);
            continue;
        }
        if (auto n = parse_signed(token)) {
            if (*n >= 1000) year = *n;
            else if (!day) day = *n;
            else if (!year) year = *n;
        }
    }
    if (!day || !month || !year) return std::nullopt;
    if (*year > 1000000 || *year < -1000000) return std::nullopt;
    const int64_t days = days_from_civil(*year, *month, *day);
    return (days * 86400 + seconds_of_day.value_or(0)) * 1000;
}

bool is_visible_ascii_or_tab(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return c == '\t' || (u >= 32 && u <= 126);
    });
}

// "per" followed by white space, "-" or "_" and then the word.
bool has_per(std::string_view text, std::string_view word) {
    size_t pos = 0;
    while ((pos = text.find("per", pos)) != std::string_view::npos) {
        size_t k = pos + 3;
        while (k < text.size() && (text[k] == ' ' || text[k] == '\t' || text[k] == '\n' || text[k] == '\r' ||
                                   text[k] == '\f' || text[k] == '\v' || text[k] == '-' || text[k] == '_'))
            ++k;
        if (text.substr(k, word.size()) == word) return true;
        pos += 3;
    }
    return false;
}

std::string detail_of(std::string_view bytes, const Result<Json>& parsed) {
    if (parsed && parsed->is_object()) {
        if (const Json* error = json_member(*parsed, "error"); error && error->is_object()) {
            for (const char* key : {"message", "type"}) {
                if (auto text = json_string_member(*error, key); text && !text->empty()) return *text;
            }
        }
    }
    if (parsed && is_truthy(*parsed)) return std::string(utf8_prefix(dump_json(*parsed), 400));
    return std::string(utf8_prefix(utf8_lossy(bytes), 400));
}

std::string hint_of(int status, const std::string& detail, const Json& body) {
    switch (status) {
        case 400:
            if (detail.find("context size") != std::string::npos)
                return " — this conversation is longer than the local model's memory. Start a new chat, or switch to a "
                       "cloud model for long conversations.";
            return {};
        case 401:
        case 403: return " — check that your API key is correct, active, and allowed to use this model.";
        case 404:
            return " — the model name may be wrong or unavailable to your key. Clear the Model field to use the default.";
        case 429:
            if (quota_kind(body) == "per-day")
                return " — your daily/free-tier quota is used up. Wait for it to reset, switch model or provider, or "
                       "enable billing.";
            return " — rate limit or quota reached. Wait a few seconds and try again, slow down requests, or check your "
                   "plan/billing.";
        case 500:
        case 502:
        case 503:
        case 504: return " — the provider had a temporary error. Try again shortly.";
        default: return {};
    }
}

}  // namespace

// The label stays as written, "the AI Velmora cloud" included: other code matches these
// sentences word for word.
std::string label_subject(std::string_view label) { return label.empty() ? "The API" : std::string(label); }

std::string label_inside(std::string_view label) { return label.empty() ? "the API" : std::string(label); }

std::optional<std::string> unsendable_header_message(const HttpHeaders& headers, std::string_view label) {
    if (check_request_headers(headers)) return std::nullopt;
    // Only the key headers carry what the user typed; the others are fixed texts of the build.
    for (const auto& h : headers) {
        if (h.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos) continue;
        const std::string name = ascii_lower(h.name);
        if (name == "authorization" || name == "x-api-key" || name == "x-goog-api-key" || name == "api-key")
            return fmt::format(
                "The API key for {} contains a line break, so it was not sent. Open Settings and check that your API "
                "key is entered on one line, without line breaks.",
                label_inside(label));
    }
    return fmt::format("A request to {} could not be sent: {}", label_inside(label),
                       check_request_headers(headers).error());
}

ProviderFailureKind failure_kind_of_status(int status) {
    switch (status) {
        case 401:
        case 403: return ProviderFailureKind::auth;
        case 402: return ProviderFailureKind::quota;
        case 404: return ProviderFailureKind::not_found;
        case 429: return ProviderFailureKind::rate_limited;
        default: return status >= 500 && status <= 599 ? ProviderFailureKind::server : ProviderFailureKind::none;
    }
}

ProviderFailureKind failure_kind_or_status(ProviderFailureKind kind, std::string_view message) {
    if (kind != ProviderFailureKind::none) return kind;
    if (message.size() < 3 || !is_ascii_digit(message[0]) || !is_ascii_digit(message[1]) || !is_ascii_digit(message[2]))
        return ProviderFailureKind::none;
    // A non-ASCII byte opens a UTF-8 character, which is never an ASCII letter, digit or "_".
    if (message.size() > 3 && (is_ascii_alnum(message[3]) || message[3] == '_')) return ProviderFailureKind::none;
    return failure_kind_of_status((message[0] - '0') * 100 + (message[1] - '0') * 10 + (message[2] - '0'));
}

std::string failure_text(const ProviderFailure& failure) { return failure.stopped ? "Stopped." : failure.message; }

uint64_t retry_backoff(uint32_t attempt) {
    std::uniform_real_distribution<double> fraction(0.0, 1.0);
    const double r = fraction(thread_rng());
    const double wait = 800.0 * std::ldexp(1.0, static_cast<int>(std::min<uint32_t>(attempt, 30))) * (1.0 + 0.25 * r);
    return static_cast<uint64_t>(std::min(wait, 20000.0));
}

namespace {

Task<WaitOutcome> wait_or_stop(uint64_t ms, StopSignal& stop) {
    auto r = co_await (sleep_ms(ms) || stop.wait());
    co_return r.index() == 0 ? WaitOutcome::elapsed : WaitOutcome::stopped;
}

}  // namespace

Task<WaitOutcome> retry_wait(uint64_t ms, StopSignal& stop) {
    if (stop.fired()) co_return WaitOutcome::stopped;
    co_return co_await on_strand(wait_or_stop(ms, stop));
}

std::optional<std::string> quota_kind(const Json& body) {
    const Json* error = json_member(body, "error");
    if (!error || !error->is_object()) return std::nullopt;
    const Json* details = json_member(*error, "details");
    if (!details || !details->is_array() || details->empty()) return std::nullopt;
    for (const Json& item : *details) {
        const std::string type = json_string_member(item, "@type").value_or("");
        if (type.find("QuotaFailure") == std::string::npos) continue;
        const Json* violations = json_member(item, "violations");
        const Json& part = violations && is_truthy(*violations) ? *violations : item;
        const std::string text = ascii_lower(dump_json(part));
        if (has_per(text, "day") || text.find("daily") != std::string::npos) return "per-day";
        if (has_per(text, "min")) return "per-minute";
    }
    return std::nullopt;
}

std::optional<uint64_t> retry_after_wait(std::string_view value, uint64_t now) {
    if (value.empty() || !is_visible_ascii_or_tab(value)) return std::nullopt;
    const std::string_view trimmed = trim_ascii(value);
    double number = 0;
    auto [p, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), number);
    if (ec == std::errc() && p == trimmed.data() + trimmed.size() && !trimmed.empty() && std::isfinite(number)) {
        const double ms = number * 1000.0;
        if (ms <= 0) return 0;
        if (ms >= 1.8e19) return UINT64_MAX;
        return static_cast<uint64_t>(ms);
    }
    if (auto at = parse_http_date(value)) {
        const int64_t now_signed = static_cast<int64_t>(std::min<uint64_t>(now, INT64_MAX));
        return *at > now_signed ? static_cast<uint64_t>(*at - now_signed) : 0;
    }
    return std::nullopt;
}

std::optional<uint64_t> retry_delay_wait(const Json& body) {
    const Json* error = json_member(body, "error");
    if (!error || !error->is_object()) return std::nullopt;
    const Json* details = json_member(*error, "details");
    if (!details || !details->is_array()) return std::nullopt;
    for (const Json& item : *details) {
        if (!item.is_object()) continue;
        auto delay = json_string_member(item, "retryDelay");
        if (!delay) continue;
        const std::string_view t = trim_unicode(*delay);
        if (t.size() < 2 || t.back() != 's') continue;
        const std::string_view num = t.substr(0, t.size() - 1);
        if (!std::all_of(num.begin(), num.end(), [](char c) { return is_ascii_digit(c) || c == '.'; })) continue;
        // The longest leading run of digits with at most one point.
        size_t end = 0;
        bool point = false;
        while (end < num.size() && (is_ascii_digit(num[end]) || (num[end] == '.' && !point))) {
            if (num[end] == '.') point = true;
            ++end;
        }
        const std::string_view run = num.substr(0, end);
        double seconds = 0;
        if (std::any_of(run.begin(), run.end(), is_ascii_digit)) {
            auto [p, ec] = std::from_chars(run.data(), run.data() + run.size(), seconds);
            if (ec != std::errc()) seconds = 0;
        }
        const double ms = std::round(seconds * 1000.0);
        if (ms <= 0) return 0;
        if (ms >= 1.8e19) return UINT64_MAX;
        return static_cast<uint64_t>(ms);
    }
    return std::nullopt;
}

namespace {

Task<ProviderResult<std::string>> read_or_stop(HttpResponse& response, uint64_t limit_ms, std::string_view label,
                                               StopSignal& stop) {
    auto r = co_await (response.read_body() || sleep_ms(limit_ms) || stop.wait());
    switch (r.index()) {
        case 0: {
            auto& body = std::get<0>(r);
            // The client's words may be a size cap as well as a broken connection: no kind.
            if (!body && body.error() == kConnectionCutText)
                co_return provider_fail(fmt::format("The connection to {} was cut before the answer was complete.",
                                                    label_inside(label)), ProviderFailureKind::network);
            if (!body) co_return provider_fail(std::move(body.error()));
            co_return std::move(*body);
        }
        case 1:
            co_return provider_fail(fmt::format(
                "{} started its reply but did not respond with the rest within {}s. Try again, or pick a "
                "different/faster model.",
                label_subject(label), seconds_of(limit_ms)), ProviderFailureKind::network);
        default: co_return provider_stopped();
    }
}

}  // namespace

Task<ProviderResult<std::string>> read_body_within(HttpResponse& response, uint64_t limit_ms, std::string_view label,
                                                   StopSignal& stop) {
    if (stop.fired()) co_return provider_stopped();
    co_return co_await on_strand(read_or_stop(response, limit_ms, label, stop));
}

Task<ProviderResult<Json>> read_json_reply(HttpResponse& response, uint64_t limit_ms, std::string_view label,
                                           StopSignal& stop) {
    auto body = co_await read_body_within(response, limit_ms, label, stop);
    if (!body) co_return tl::unexpected<ProviderFailure>(std::move(body.error()));
    auto parsed = parse_json(decode_text(*body, response.charset()));
    // The decoder's own words name a byte offset and a token, which tell the user nothing.
    if (!parsed)
        co_return provider_fail(fmt::format(
            "The reply from {} could not be read: it was not valid JSON. Try again, or pick a different model.",
            label_inside(label)));
    co_return std::move(*parsed);
}

namespace {

Task<ProviderResult<HttpResponse>> send_with_retry_here(const RequestBuilderFn& builder, uint64_t time_limit_ms,
                                                        std::string_view label, uint32_t retries, StopSignal& stop,
                                                        const RetryTiming& timing) {
    const auto backoff = [&](uint32_t attempt) { return timing.backoff ? timing.backoff(attempt) : retry_backoff(attempt); };
    const auto wait = [&](uint64_t ms) { return timing.wait ? timing.wait(ms, stop) : retry_wait(ms, stop); };
    const auto clock = [&] { return timing.clock_ms ? timing.clock_ms() : now_ms(); };

    for (uint32_t counter = 0;;) {
        const uint32_t attempt = counter++;
        if (stop.fired()) co_return provider_stopped();

        OutgoingRequest out = builder();
        // Refused before sending, once: the same headers would be refused on every attempt.
        if (auto refused = unsendable_header_message(out.request.headers, label))
            co_return provider_fail(std::move(*refused));
        auto raced = co_await (out.client->send(std::move(out.request)) || sleep_ms(time_limit_ms) || stop.wait());
        if (raced.index() == 2) co_return provider_stopped();

        if (raced.index() == 1 || !std::get<0>(raced)) {
            if (stop.fired()) co_return provider_stopped();
            if (attempt < std::min<uint32_t>(retries, 2)) {
                const uint64_t ms = backoff(attempt);
                log_event("providers", "{} {} (attempt {}); trying again in {} ms", label_inside(label),
                          raced.index() == 1 ? "did not answer in time" : "could not be reached", attempt + 1, ms);
                if (co_await wait(ms) == WaitOutcome::stopped) co_return provider_stopped();
                continue;
            }
            if (raced.index() == 1)
                co_return provider_fail(fmt::format(
                    "{} did not respond within {}s. Try again, check your connection, or pick a different/faster model.",
                    label_subject(label), seconds_of(time_limit_ms)), ProviderFailureKind::network);
            co_return provider_fail(fmt::format(
                "Network error contacting {}: {}. Check your internet connection and that the endpoint is reachable.",
                label_inside(label), std::get<0>(raced).error()), ProviderFailureKind::network);
        }

        HttpResponse response = std::move(*std::get<0>(raced));
        const int status = response.status();
        if (status >= 200 && status <= 299) co_return response;
        if (!retryable_status(status) || attempt >= retries) co_return response;

        std::string bytes;
        {
            auto body = co_await read_body_within(response, timing.body_limit_ms, label, stop);
            if (!body && body.error().stopped) co_return provider_stopped();
            if (body) bytes = std::move(*body);
        }
        Json parsed;
        if (auto p = parse_json(bytes)) parsed = std::move(*p);
        auto rebuilt = [&] {
            return HttpResponse::from_parts(status, response.version(), response.headers(), response.url(), bytes);
        };

        if (status == 429 && quota_kind(parsed) == "per-day") co_return rebuilt();

        std::optional<uint64_t> server_wait;
        if (auto value = response.header("retry-after")) server_wait = retry_after_wait(*value, clock());
        if (!server_wait) server_wait = retry_delay_wait(parsed);
        if (server_wait && *server_wait > kMaxServerWaitMs) co_return rebuilt();
        const uint64_t ms = server_wait ? *server_wait : backoff(attempt);
        log_event("providers", "{} answered {} (attempt {}); trying again in {} ms", label_inside(label), status,
                  attempt + 1, ms);
        if (co_await wait(ms) == WaitOutcome::stopped) co_return provider_stopped();
    }
}

}  // namespace

Task<ProviderResult<HttpResponse>> send_with_retry(const RequestBuilderFn& builder, uint64_t time_limit_ms,
                                                   std::string_view label, uint32_t retries, StopSignal& stop,
                                                   const RetryTiming& timing) {
    co_return co_await on_strand(send_with_retry_here(builder, time_limit_ms, label, retries, stop, timing));
}

Task<std::string> provider_error_message(HttpResponse response, StopSignal& stop, uint64_t body_limit_ms) {
    const int status = response.status();
    std::string bytes;
    if (auto body = co_await read_body_within(response, body_limit_ms, "", stop)) bytes = std::move(*body);
    const auto parsed = parse_json(bytes);
    const std::string detail = detail_of(bytes, parsed);
    std::string message = fmt::format("{} {}", status, http_reason_phrase(status));
    if (!detail.empty()) message += " — " + detail;
    message += hint_of(status, detail, parsed ? *parsed : Json());
    co_return message;
}

}  // namespace velmora
