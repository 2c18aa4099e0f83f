#include "platform/async/ui_queue.hpp"

#include "platform/log.hpp"

namespace velmora {

struct UiQueue::Source {
    GSource base;
    UiQueue* owner;
};

namespace {

GSourceFuncs ui_source_funcs = {
    nullptr,  // prepare: the ready time says when to run
    nullptr,  // check
    nullptr,  // dispatch, set in the constructor
    nullptr,  // finalize
    nullptr,
    nullptr,
};

}  // namespace

UiQueue::UiQueue(GMainContext* context) : ui_thread_(std::this_thread::get_id()) {
    ui_source_funcs.dispatch = &UiQueue::dispatch;
    source_ = g_source_new(&ui_source_funcs, sizeof(Source));
    reinterpret_cast<Source*>(source_)->owner = this;
    g_source_set_priority(source_, G_PRIORITY_DEFAULT);
    g_source_set_name(source_, "velmora-ui-queue");
    g_source_set_ready_time(source_, -1);
    g_source_attach(source_, context);
}

UiQueue::~UiQueue() {
    g_source_destroy(source_);
    g_source_unref(source_);
}

void UiQueue::post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    const bool was_empty = items_.empty();
    items_.push_back(std::move(fn));
    // Safe from any thread; taking it under our lock keeps the ready time in step with the queue.
    if (was_empty) g_source_set_ready_time(source_, 0);
}

bool UiQueue::on_ui_thread() const {
    std::lock_guard lock(mutex_);
    return std::this_thread::get_id() == ui_thread_;
}

size_t UiQueue::pending() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

gboolean UiQueue::dispatch(GSource* source, GSourceFunc, gpointer) {
    reinterpret_cast<Source*>(source)->owner->drain();
    return G_SOURCE_CONTINUE;
}

void UiQueue::drain() {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(mutex_);
        ui_thread_ = std::this_thread::get_id();
        batch.swap(items_);
        g_source_set_ready_time(source_, -1);
    }
    // Anything posted while this batch runs goes into the next one, after it.
    for (auto& fn : batch) {
        try {
            fn();
        } catch (const std::exception& e) {
            log_event("ui", "a UI call failed: {}", e.what());
        }
    }
}

}  // namespace velmora
