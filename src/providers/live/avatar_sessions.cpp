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

Result<void> require_sidebar(const std::string& label) {
    if (label != "sidebar") return fail(kAvatarSidebarOnlyText);
    return {};
}

}  // namespace velmora
