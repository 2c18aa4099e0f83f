#include "brain/turn/provider_errors.hpp"

#include <initializer_list>

#include "util/text.hpp"

namespace velmora {
namespace {

bool code_ends_at(std::string_view text) {
    if (text.size() == 3) return true;
    const char next = text[3];
    // A non-ASCII byte opens a UTF-8 character, which is never an ASCII letter, digit or "_".
    return !is_ascii_alnum(next) && next != '_';
}

bool contains_any(std::string_view lower, std::initializer_list<std::string_view> needles) {
    for (std::string_view n : needles)
        if (lower.find(n) != std::string_view::npos) return true;
    return false;
}

}  // namespace

bool starts_with_status(std::string_view text, std::string_view code) {
    if (code.size() != 3 || text.size() < 3) return false;
    return text.substr(0, 3) == code && code_ends_at(text);
}

bool starts_with_5xx(std::string_view text) {
    if (text.size() < 3) return false;
    return text[0] == '5' && is_ascii_digit(text[1]) && is_ascii_digit(text[2]) && code_ends_at(text);
}

ProviderErrorClass classify_provider_error_text(std::string_view message) {
    return classify_provider_error_text(ProviderFailureKind::none, message);
}

ProviderErrorClass classify_provider_error_text(ProviderFailureKind kind, std::string_view message) {
    // The status at the start of a sentence made where no kind was known stands for the kind.
    const ProviderFailureKind status = failure_kind_or_status(kind, message);
    // The words go first or alongside the status as before: the cloud's own sentences and a
    // quota told inside a 429 are known only by them.
    const std::string lower = unicode_lower(message);
    if (contains_any(lower, {"no api key"})) return {"no-key", "open-settings"};
    if (contains_any(lower, {"sign in to ai velmora", "not signed in to ai velmora", "ai velmora session expired"}))
        return {"auth", "open-settings"};
    if (status == ProviderFailureKind::quota ||
        contains_any(lower, {"payment required", "credit balance", "insufficient credit", "balance is insufficient"}))
        return {"billing", "open-billing"};
    if (status == ProviderFailureKind::auth ||
        contains_any(lower, {"api key not valid", "invalid x-api-key", "check that your api key"}))
        return {"auth", "open-settings"};
    if (contains_any(lower, {"daily/free-tier quota", "quota is used up"})) return {"quota", "open-settings"};
    if (status == ProviderFailureKind::rate_limited || contains_any(lower, {"rate limit"}))
        return {"rate-limit", ""};
    if (status == ProviderFailureKind::server || contains_any(lower, {"temporary error", "overloaded", "did not respond"}))
        return {"server", ""};
    // A time-out is told "did not respond" and sorted as the server's above, so the network kind
    // cannot stand for the words here.
    if (contains_any(lower, {"network error", "failed to fetch", "connection"})) return {"network", ""};
    if (contains_any(lower, {"cannot read this browser page", "cannot act on this browser page", "block extensions"}))
        return {"page-restricted", ""};
    return {"generic", ""};
}

Json provider_error_event(std::string_view message) { return provider_error_event(ProviderFailureKind::none, message); }

Json provider_error_event(ProviderFailureKind kind, std::string_view message) {
    ProviderErrorClass c = classify_provider_error_text(kind, message);
    Json event = Json::object();
    event["type"] = "error";
    event["error"] = c.category == "billing" ? std::string(kOutOfCreditsText) : utf8_lossy(message);
    event["category"] = std::move(c.category);
    event["action"] = std::move(c.action);
    return event;
}

void classify_provider_error(const BrainEventSink& emit, std::string_view message) {
    if (emit) emit(provider_error_event(message));
}

void classify_provider_error(const BrainEventSink& emit, const ProviderFailure& failure) {
    if (emit) emit(provider_error_event(failure.kind, failure_text(failure)));
}

}  // namespace velmora
