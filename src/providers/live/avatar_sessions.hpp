#pragma once
// The registry of live voice sessions: session id -> the sending end of that session task's
// command channel. Registered empty at set-up; a session task adds itself when it starts and
// removes itself when it ends.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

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
// Bounded (see AvatarSessionLimits): a slow service loses the oldest audio, never a text or a stop.
using AvatarChannel = BoundedQueue<AvatarCommand>;

inline constexpr const char* kAvatarSidebarOnlyText = "Avatar voice is only available in the Chat sidebar.";
inline constexpr const char* kAvatarSessionEndedText = "That avatar voice session has ended.";
inline constexpr const char* kAvatarAudioInvalidText = "The microphone audio chunk was invalid.";
inline constexpr const char* kAvatarBusyText =
    "Gemini Live is not keeping up with the conversation. Wait a moment, then send the text again.";

// Puts a command on a session's channel: audio makes room by dropping the oldest audio, a text
// is refused when only texts fill the channel, a stop is always taken. Fails with the ended or
// the busy sentence.
Result<void> send_avatar_command(AvatarChannel& channel, AvatarCommand command);

class AvatarSessions {
public:
    void register_avatar_session(const std::string& id, std::shared_ptr<AvatarChannel> sender);
    // Removes the entry and hands back its sender; nothing for an unknown id.
    std::shared_ptr<AvatarChannel> remove_avatar_session(const std::string& id);
    // A copy of the sender, taken under the lock, or the ended-session text.
    Result<std::shared_ptr<AvatarChannel>> find_avatar_session(const std::string& id) const;
    size_t size() const;

    // Every session belongs to the side panel's page. When that page goes (reloaded, navigated
    // away, its web process gone) no page can reach or stop its sessions any more: they are
    // taken out and handed back to be stopped, and a start still under way for that page
    // registers nothing.
    uint64_t page_generation() const;
    std::vector<std::shared_ptr<AvatarChannel>> end_page_sessions();
    // register_avatar_session, but only while the page that asked is still the one shown.
    bool register_page_session(const std::string& id, std::shared_ptr<AvatarChannel> sender, uint64_t generation);

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<AvatarChannel>> sessions_;
    uint64_t page_generation_ = 0;
};

// The side panel's page went away: its sessions stop as if it had stopped them. Never blocks.
void stop_page_sessions(AvatarSessions& sessions);

// Succeeds only for the side panel's web view.
Result<void> require_sidebar(const std::string& label);

}  // namespace velmora
