#include "platform/async/ui_queue.hpp"

#include <vector>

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

UiQueue::UiQueue(GMainContext* context, UiQueueLimits limits) : limits_(limits), ui_thread_(std::this_thread::get_id()) {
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

void UiQueue::push_locked(Item item) {
    const bool was_empty = items_.empty();
    items_.push_back(std::move(item));
    // Safe from any thread; taking it under our lock keeps the ready time in step with the queue.
    if (was_empty) g_source_set_ready_time(source_, 0);
}

void UiQueue::post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    push_locked(Item{std::move(fn), nullptr, 0});
}

void UiQueue::post_bounded(std::unique_ptr<BoundedUiWork> work) {
    if (!work) return;
    // Freed after the lock is released: what they hold can be large.
    std::vector<std::unique_ptr<BoundedUiWork>> gone;
    size_t dropped_now = 0;
    bool first_drop = false;
    {
        std::lock_guard lock(mutex_);
        for (auto it = items_.begin(); it != items_.end();) {
            if (!it->work) {
                ++it;
                continue;
            }
            const bool emptied = work->absorb(*it->work);
            bounded_bytes_ -= it->bytes;
            if (emptied) {
                gone.push_back(std::move(it->work));
                --bounded_;
                it = items_.erase(it);
                continue;
            }
            it->bytes = it->work->bytes();
            bounded_bytes_ += it->bytes;
            ++it;
        }
        const size_t bytes = work->bytes();
        push_locked(Item{nullptr, std::move(work), bytes});
        ++bounded_;
        bounded_bytes_ += bytes;
        // The newest always stays, however large: it is the one the consumer needs most.
        for (auto it = items_.begin();
             (bounded_ > limits_.items || bounded_bytes_ > limits_.bytes) && bounded_ > 1 && it != items_.end();) {
            if (!it->work) {
                ++it;
                continue;
            }
            bounded_bytes_ -= it->bytes;
            --bounded_;
            gone.push_back(std::move(it->work));
            it = items_.erase(it);
            ++dropped_now;
        }
        if (dropped_now && !dropping_) dropping_ = first_drop = true;
    }
    if (first_drop)
        log_event("ui", "the UI thread is behind: dropping the oldest waiting events past {} or {} bytes", limits_.items,
                  limits_.bytes);
}

bool UiQueue::on_ui_thread() const {
    std::lock_guard lock(mutex_);
    return std::this_thread::get_id() == ui_thread_;
}

size_t UiQueue::pending() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

size_t UiQueue::pending_bounded() const {
    std::lock_guard lock(mutex_);
    return bounded_;
}

size_t UiQueue::pending_bounded_bytes() const {
    std::lock_guard lock(mutex_);
    return bounded_bytes_;
}

gboolean UiQueue::dispatch(GSource* source, GSourceFunc, gpointer) {
    reinterpret_cast<Source*>(source)->owner->drain();
    return G_SOURCE_CONTINUE;
}

void UiQueue::drain() {
    std::deque<Item> batch;
    {
        std::lock_guard lock(mutex_);
        ui_thread_ = std::this_thread::get_id();
        batch.swap(items_);
        bounded_ = 0;
        bounded_bytes_ = 0;
        dropping_ = false;
        g_source_set_ready_time(source_, -1);
    }
    // Anything posted while this batch runs goes into the next one, after it.
    for (auto& item : batch) {
        try {
            if (item.work) {
                item.work->run();
                item.work.reset();  // what it held goes now, not with the whole batch
            } else {
                item.fn();
            }
        } catch (const std::exception& e) {
            log_event("ui", "a UI call failed: {}", e.what());
        }
    }
}

}  // namespace velmora
