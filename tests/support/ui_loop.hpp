#pragma once
// A private GLib main context standing in for the GTK thread: the thread that creates the loop
// and drives it is the UI thread of the test.
#include <chrono>
#include <functional>

#include <glib.h>

#include "platform/async/ui_queue.hpp"

namespace velmora::testing {

class UiLoop {
public:
    explicit UiLoop(UiQueueLimits limits = {});
    ~UiLoop();
    UiLoop(const UiLoop&) = delete;
    UiLoop& operator=(const UiLoop&) = delete;

    UiQueue& ui() { return queue_; }
    GMainContext* context() { return context_.get; }

    // Runs what is posted now (and what that posts) until nothing is ready.
    void drain();
    // Runs the loop until done() holds. The deadline only keeps a broken test from hanging;
    // returns false when it passed.
    bool run_until(const std::function<bool()>& done,
                   std::chrono::milliseconds deadline = std::chrono::milliseconds(20000));

private:
    // Declared before the queue so that it outlives the queue's source.
    struct Context {
        GMainContext* get = g_main_context_new();
        ~Context() { g_main_context_unref(get); }
    } context_;
    UiQueue queue_;
};

}  // namespace velmora::testing
