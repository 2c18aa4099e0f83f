#include "providers/sse_texts.hpp"

#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "platform/async/strand.hpp"
#include "providers/chat_stream_event.hpp"
#include "providers/retry.hpp"

namespace velmora {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

Task<void> sleep_ms(uint64_t ms) { co_await sleep_for(std::chrono::milliseconds(ms)); }

Task<Result<void>> read_events_here(HttpResponse response, const SseTextHandler& handler, StopSignal& stop,
                                    uint64_t idle_limit_ms, std::string_view label, const StreamLimits& limits) {
    SseDecoder decoder;
    for (;;) {
        // A piece already queued is taken at once; only a reader that caught up with the
        // network waits, against the idle limit and the stop.
        auto ready = response.try_next_chunk();
        if (ready && stop.fired()) co_return Result<void>();
        if (!ready) {
            auto raced = co_await (response.next_chunk() || sleep_ms(idle_limit_ms) || stop.wait());
            if (raced.index() == 2) co_return Result<void>();
            if (raced.index() == 1)
                co_return fail(fmt::format(
                    "{} stopped sending in the middle of its answer and did not respond for {}s, so the answer is "
                    "incomplete. Try again, or pick a different/faster model.",
                    label_subject(label), (idle_limit_ms + 500) / 1000));
            ready.emplace(std::move(std::get<0>(raced)));
        }
        auto& chunk = *ready;
        if (!chunk) {
            if (chunk.error() == kConnectionCutText)
                co_return fail(fmt::format("The connection to {} was cut before the answer was complete. Try again.",
                                           label_inside(label)));
            co_return fail(fmt::format("The connection to {} broke off in the middle of its answer ({}). Try again.",
                                       label_inside(label), chunk.error()));
        }
        if (!*chunk) co_return Result<void>();
        decoder.feed(std::move(**chunk));
        while (auto data = decoder.next_event()) {
            if (*data == "[DONE]") co_return Result<void>();
            SseStep step = handler(*data);
            if (step.stop) co_return fail(std::move(step.message));
        }
        if (decoder.unfinished_bytes() > limits.event_bytes)
            co_return fail(fmt::format("An event from {} grew past {} without ending, so the stream was ended there. "
                                       "Try again.",
                                       label_inside(label), size_text(limits.event_bytes)));
    }
}

}  // namespace

Task<Result<void>> read_sse_texts(HttpResponse response, const SseTextHandler& handler, StopSignal& stop,
                                  uint64_t idle_limit_ms, std::string_view label, const StreamLimits& limits) {
    if (stop.fired()) co_return Result<void>();
    co_return co_await on_strand(read_events_here(std::move(response), handler, stop, idle_limit_ms, label, limits));
}

Task<ProviderResult<void>> read_provider_stream(HttpResponse response, const SseTextHandler& handler,
                                                StopSignal& stop, uint64_t idle_limit_ms, std::string_view label,
                                                const StreamLimits& limits) {
    auto read = co_await read_sse_texts(std::move(response), handler, stop, idle_limit_ms, label, limits);
    if (stop.fired()) co_return provider_stopped();
    if (!read) co_return provider_fail(std::move(read.error()));
    co_return ProviderResult<void>{};
}

SseTextHandler openai_stream_text_handler(OpenAiStreamState& state) {
    return [&state](std::string_view data) {
        auto payload = read_chat_stream_event(data);
        return payload ? openai_stream_event(state, *payload) : SseStep::next();
    };
}

}  // namespace velmora
