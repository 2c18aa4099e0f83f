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

Result<void> send_avatar_command(AvatarChannel& channel, AvatarCommand command) {
    Pushed pushed = Pushed::closed;
    if (auto* audio = std::get_if<AvatarAudio>(&command)) {
        const size_t bytes = audio->base64.size();
        pushed = channel.try_push(std::move(command), WhenFull::drop_oldest, bytes);
    } else if (auto* text = std::get_if<AvatarText>(&command)) {
        const size_t bytes = text->text.size();
        pushed = channel.try_push(std::move(command), WhenFull::wait, bytes);
    } else {
        pushed = channel.try_push(std::move(command), WhenFull::admit);
    }
    if (pushed == Pushed::closed) return fail(kAvatarSessionEndedText);
    if (pushed == Pushed::refused) return fail(kAvatarBusyText);
    return {};
}

void stop_page_sessions(AvatarSessions& sessions) {
    // A session that ended meanwhile has closed its channel; nothing is lost by the failed push.
    for (auto& sender : sessions.end_page_sessions()) (void)send_avatar_command(*sender, AvatarStop{});
}

Result<void> require_sidebar(const std::string& label) {
    if (label != "sidebar") return fail(kAvatarSidebarOnlyText);
    return {};
}

}  // namespace velmora
