#include "support/ui_loop.hpp"

namespace velmora::testing {

UiLoop::UiLoop(UiQueueLimits limits) : queue_(context_.get, limits) {}

UiLoop::~UiLoop() = default;

void UiLoop::drain() {
    while (g_main_context_iteration(context_.get, FALSE)) {
    }
}

bool UiLoop::run_until(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        // Wakes at least every few milliseconds so a result set by another thread is seen.
        GSource* tick = g_timeout_source_new(5);
        g_source_set_callback(tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(tick, context_.get);
        g_main_context_iteration(context_.get, TRUE);
        g_source_destroy(tick);
        g_source_unref(tick);
    }
    return true;
}

}  // namespace velmora::testing
