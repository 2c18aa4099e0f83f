#pragma once
// Sorting of the user-facing text of a failed model call into a category and a page action, so
// the side panel can offer the right way out ("open-settings", "open-billing" or none).
#include <string>
#include <string_view>

#include "brain/event_sink.hpp"
#include "providers/retry.hpp"
#include "util/json.hpp"

namespace velmora {

// Shown instead of the provider's own text when the account cannot pay for the request.
inline constexpr std::string_view kOutOfCreditsText =
    "Out of AI Velmora credits \u2014 your balance can\u2019t cover this request. Top up to keep going.";

struct ProviderErrorClass {
    std::string category;  // "no-key", "auth", "billing", "quota", "rate-limit", "server", ...
    std::string action;    // "open-settings", "open-billing" or ""
};

// True when the text begins with the three-character code and either ends there or goes on with a
// character that is not an ASCII letter, digit or "_" (so "402 Payment" and "402é" match, "4020"
// does not).
bool starts_with_status(std::string_view text, std::string_view code);
// The same for any code "5" followed by two ASCII digits.
bool starts_with_5xx(std::string_view text);

// For a text that did not come from a provider call; a status at its start counts as the kind.
ProviderErrorClass classify_provider_error_text(std::string_view message);
// For a provider's failure: its kind stands for the status the text would start with, and the
// words are read as for a plain text. With the kind `none` the same as the text-only form.
ProviderErrorClass classify_provider_error_text(ProviderFailureKind kind, std::string_view message);

// {"type": "error", "error", "category", "action"}; for billing "error" is kOutOfCreditsText,
// otherwise the message exactly as given.
Json provider_error_event(std::string_view message);
Json provider_error_event(ProviderFailureKind kind, std::string_view message);

// Sends provider_error_event(message) through `emit`. Never fails.
void classify_provider_error(const BrainEventSink& emit, std::string_view message);
// The same for a failed provider call, by its kind and failure_text.
void classify_provider_error(const BrainEventSink& emit, const ProviderFailure& failure);

}  // namespace velmora
