#pragma once
// Sending a provider request with retries, and the sentences a failed call is shown with.
//
// Every provider request goes through send_with_retry: a fresh request per attempt, a time
// limit for each attempt's status line and headers, bounded retries for transport failures and
// for 429/500/502/503/504, the server's own waits (retry-after, Google's retryDelay) or an
// exponential back-off, and a stop signal that ends the call within the current wait. The
// message texts are matched by the fallback choice and the error categories, so their wording
// is part of the interface.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/async/channels.hpp"
#include "platform/async/runtime.hpp"
#include "platform/net/http_client.hpp"
#include "providers/reply.hpp"
#include "util/json.hpp"

namespace velmora {

// The kind a final status outside 2xx stands for; `none` for the others (400, 451, ...).
ProviderFailureKind failure_kind_of_status(int status);
// The kind when one was set; else the kind of the status a sentence starts with ("429 Too Many
// Requests: …", the status standing alone), as sentences made where no kind was known read.
ProviderFailureKind failure_kind_or_status(ProviderFailureKind kind, std::string_view message);

// The failure of a provider call: the stop marker, or a sentence for the user, with its kind.
struct ProviderFailure {
    bool stopped = false;
    std::string message;
    ProviderFailureKind kind = ProviderFailureKind::none;

    static ProviderFailure stop() { return {true, {}, ProviderFailureKind::stopped}; }
    static ProviderFailure text(std::string message, ProviderFailureKind kind = ProviderFailureKind::none) {
        return {false, std::move(message), kind};
    }
};

template <class T>
using ProviderResult = tl::expected<T, ProviderFailure>;

inline tl::unexpected<ProviderFailure> provider_fail(std::string message,
                                                     ProviderFailureKind kind = ProviderFailureKind::none) {
    return tl::unexpected<ProviderFailure>(ProviderFailure::text(std::move(message), kind));
}
inline tl::unexpected<ProviderFailure> provider_stopped() {
    return tl::unexpected<ProviderFailure>(ProviderFailure::stop());
}

// "Stopped." for the stop marker, the message otherwise.
std::string failure_text(const ProviderFailure& failure);

// One attempt's request: the client to send it with and the request itself.
struct OutgoingRequest {
    std::shared_ptr<HttpClient> client;
    HttpRequest request;
};
// Called once per attempt; must give an identical fresh request every time.
using RequestBuilderFn = std::function<OutgoingRequest()>;

enum class WaitOutcome { elapsed, stopped };

// The clock and waits of send_with_retry. Empty members take the real ones; tests put in
// recorders so that no test sleeps through a back-off.
struct RetryTiming {
    std::function<uint64_t(uint32_t attempt)> backoff;                 // retry_backoff
    std::function<Task<WaitOutcome>(uint64_t ms, StopSignal&)> wait;   // retry_wait
    std::function<uint64_t()> clock_ms;                                // now_ms, for HTTP dates
    // How long the body of a retryable status may take to arrive before it counts as empty.
    uint64_t body_limit_ms = 60000;
};

// Sends until a response is final (see the rules above) and returns it with its body unread
// (or, after a retry decision, already read and held). Fails with the stop marker or with the
// time-out and network sentences.
Task<ProviderResult<HttpResponse>> send_with_retry(const RequestBuilderFn& builder, uint64_t time_limit_ms,
                                                   std::string_view label, uint32_t retries, StopSignal& stop,
                                                   const RetryTiming& timing = {});

// Reads the body of a response whose status is outside 2xx and turns it into the one-line
// message: status, reason phrase, " — " and the provider's detail, then a hint. The body gets
// body_limit_ms to arrive; one that does not counts as empty. The run's stop signal ends the
// reading at once (the body then counts as empty too): the caller tests the signal afterwards.
Task<std::string> provider_error_message(HttpResponse response, StopSignal& stop, uint64_t body_limit_ms = 60000);

// The sentence for a request whose headers may not be sent (a value holding CR, LF or NUL):
// such a value is a key pasted with a line break, so the way out is in the settings, and the
// request is never sent or retried. Nothing when every header can be sent.
std::optional<std::string> unsendable_header_message(const HttpHeaders& headers, std::string_view label);

// "per-day", "per-minute" or nothing, from Google's QuotaFailure details.
std::optional<std::string> quota_kind(const Json& body);

// 800 ms doubled per attempt with up to a quarter of jitter, at most 20000 ms.
uint64_t retry_backoff(uint32_t attempt);

// Sleeps for ms unless the stop signal fires first.
Task<WaitOutcome> retry_wait(uint64_t ms, StopSignal& stop);

// The wait a retry-after value asks for (seconds or an HTTP date), or nothing when it reads as
// neither.
std::optional<uint64_t> retry_after_wait(std::string_view value, uint64_t now_ms);
// The wait Google's error.details[].retryDelay asks for, or nothing.
std::optional<uint64_t> retry_delay_wait(const Json& body);

// Reads the whole body within limit_ms; fails with the sentence naming the label when the time
// runs out, with the stop marker when the signal fires, or with the client's message.
Task<ProviderResult<std::string>> read_body_within(HttpResponse& response, uint64_t limit_ms, std::string_view label,
                                                   StopSignal& stop);

// Reads a 2xx body within limit_ms, decodes it from its charset and parses it as JSON; a body
// that is not JSON fails with the decoder's description.
Task<ProviderResult<Json>> read_json_reply(HttpResponse& response, uint64_t limit_ms, std::string_view label,
                                           StopSignal& stop);

// The label as the subject of a sentence: as the caller wrote it, "The API" when empty.
std::string label_subject(std::string_view label);
// The label inside a sentence: as the caller wrote it, "the API" when empty.
std::string label_inside(std::string_view label);

}  // namespace velmora
