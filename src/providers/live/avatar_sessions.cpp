#include "providers/live/avatar_sessions.hpp"

namespace velmora {

void AvatarSessions::register_avatar_session(const std::string& id, std::shared_ptr<AvatarChannel> sender) {
    std::lock_guard lock(mutex_);
    sessions_[id] = std::move(sender);
}

std::shared_ptr<AvatarChannel> AvatarSessions::remove_avatar_session(const std::string& id) {
    std::lock_guard lock(mutex_);
    const auto it = sessions_.find(id);
    if (it == sessions_.end()) return nullptr;
    auto sender = std::move(it->second);
    sessions_.erase(it);
    return sender;
}

Result<std::shared_ptr<AvatarChannel>> AvatarSessions::find_avatar_session(const std::string& id) const {
    std::lock_guard lock(mutex_);
    const auto it = sessions_.find(id);
    if (it == sessions_.end()) return fail(kAvatarSessionEndedText);
    return it->second;
}

size_t AvatarSessions::size() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

uint64_t AvatarSessions::page_generation() const {
    std::lock_guard lock(mutex_);
    return page_generation_;
}

std::vector<std::shared_ptr<AvatarChannel>> AvatarSessions::end_page_sessions() {
    std::vector<std::shared_ptr<AvatarChannel>> out;
    std::lock_guard lock(mutex_);
    ++page_generation_;
    for (auto& [id, sender] : sessions_) out.push_back(std::move(sender));
    sessions_.clear();
    return out;
}

bool AvatarSessions::register_page_session(const std::string& id, std::shared_ptr<AvatarChannel> sender,
                                           uint64_t generation) {
    std::lock_guard lock(mutex_);
    if (generation != page_generation_) return false;
    sessions_[id] = std::move(sender);
    return true;
}

void stop_page_sessions(AvatarSessions& sessions) {
    // A session that ended meanwhile has closed its channel; nothing is lost by the failed push.
    for (auto& sender : sessions.end_page_sessions()) sender->push(AvatarStop{});
}

Result<void> require_sidebar(const std::string& label) {
    if (label != "sidebar") return fail(kAvatarSidebarOnlyText);
    return {};
}

}  // namespace velmora
