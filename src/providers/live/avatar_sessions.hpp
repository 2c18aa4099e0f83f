#pragma once
// The registry of live voice sessions: session id -> the sending end of that session task's
// command channel. Registered empty at set-up; a session task adds itself when it starts and
// removes itself when it ends.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "platform/async/channels.hpp"
#include "util/result.hpp"

namespace velmora {

struct AvatarAudio {
    std::string base64;  // the chunk as the page sent it
};
struct AvatarText {
    std::string text;
};
struct AvatarStop {};
using AvatarCommand = std::variant<AvatarAudio, AvatarText, AvatarStop>;
using AvatarChannel = AsyncQueue<AvatarCommand>;

inline constexpr const char* kAvatarSidebarOnlyText = "Avatar voice is only available in the Chat sidebar.";
inline constexpr const char* kAvatarSessionEndedText = "That avatar voice session has ended.";
inline constexpr const char* kAvatarAudioInvalidText = "The microphone audio chunk was invalid.";

class AvatarSessions {
public:
    void register_avatar_session(const std::string& id, std::shared_ptr<AvatarChannel> sender);
    // Removes the entry and hands back its sender; nothing for an unknown id.
    std::shared_ptr<AvatarChannel> remove_avatar_session(const std::string& id);
    // A copy of the sender, taken under the lock, or the ended-session text.
    Result<std::shared_ptr<AvatarChannel>> find_avatar_session(const std::string& id) const;
    size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<AvatarChannel>> sessions_;
};

// Succeeds only for the side panel's web view.
Result<void> require_sidebar(const std::string& label);

}  // namespace velmora
