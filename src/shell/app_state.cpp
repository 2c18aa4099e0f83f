#include "shell/app_state.hpp"

#include <utility>

namespace velmora {

std::string PageRequests::next_id() { return "c" + std::to_string(next_.fetch_add(1)); }

void PageRequests::insert(const std::string& id, PendingPageRequest request) {
    std::optional<PendingPageRequest> displaced;
    {
        std::lock_guard lock(mutex_);
        auto [it, inserted] = pending_.try_emplace(id, std::move(request));
        if (!inserted) {
            displaced = std::move(it->second);
            it->second = std::move(request);
        }
    }
    // Dropped outside the lock: dropping a sender wakes its waiter.
}

std::optional<PendingPageRequest> PageRequests::take_answer(const std::string& id, std::string_view label) {
    std::lock_guard lock(mutex_);
    const auto it = pending_.find(id);
    if (it == pending_.end() || it->second.label != label) return std::nullopt;
    PendingPageRequest request = std::move(it->second);
    pending_.erase(it);
    return request;
}

void PageRequests::remove(const std::string& id) {
    std::optional<PendingPageRequest> removed;
    std::lock_guard lock(mutex_);
    const auto it = pending_.find(id);
    if (it == pending_.end()) return;
    removed = std::move(it->second);
    pending_.erase(it);
}

}  // namespace velmora
