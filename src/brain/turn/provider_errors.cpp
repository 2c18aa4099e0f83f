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
    const std::string lower = unicode_lower(message);
    if (contains_any(lower, {"no api key"})) return {"no-key", "open-settings"};
    if (contains_any(lower, {"sign in to ai velmora", "not signed in to ai velmora", "ai velmora session expired"}))
        return {"auth", "open-settings"};
    if (starts_with_status(message, "402") ||
        contains_any(lower, {"payment required", "credit balance", "insufficient credit", "balance is insufficient"}))
        return {"billing", "open-billing"};
    if (starts_with_status(message, "401") || starts_with_status(message, "403") ||
        contains_any(lower, {"api key not valid", "invalid x-api-key", "check that your api key"}))
        return {"auth", "open-settings"};
    if (contains_any(lower, {"daily/free-tier quota", "quota is used up"})) return {"quota", "open-settings"};
    if (starts_with_status(message, "429") || contains_any(lower, {"rate limit"})) return {"rate-limit", ""};
    if (starts_with_5xx(message) || contains_any(lower, {"temporary error", "overloaded", "did not respond"}))
        return {"server", ""};
    if (contains_any(lower, {"network error", "failed to fetch", "connection"})) return {"network", ""};
    if (contains_any(lower, {"cannot read this browser page", "cannot act on this browser page", "block extensions"}))
        return {"page-restricted", ""};
    return {"generic", ""};
}

Json provider_error_event(std::string_view message) {
    ProviderErrorClass c = classify_provider_error_text(message);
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

}  // namespace velmora
