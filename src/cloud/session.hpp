#pragma once
// The cloud session as the rest of the cloud code reads it: whether an address names this
// computer or a private network, and the store writes of the cloud's own keys.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace velmora {

struct AppState;

// What every cloud call says while no session is stored (the model call knows it as a sign-in
// problem by these words).
inline constexpr std::string_view kCloudSignInText = "Sign in to AI Velmora to use the cloud models.";

// The longest texts the link and the session take from the cloud's answers, in bytes. Real
// tokens are a few hundred bytes to a few KiB; a longer one would be carried in the session, the
// keychain and every request, so a broken or hostile cloud could make the program hold megabytes.
inline constexpr size_t kCloudTokenLimit = 16 * 1024;  // access and refresh tokens
inline constexpr size_t kLinkPollTokenLimit = 1024;    // goes in the path of every poll
inline constexpr size_t kCloudIdLimit = 64;            // a device id (a UUID is 36)
inline constexpr size_t kLinkCodeLimit = 64;           // the code the person confirms
inline constexpr size_t kLinkAddressLimit = 2048;      // where the person approves the link

// One text member of a cloud answer and its bound.
struct CloudTextBound {
    std::string_view member;
    std::string_view what;  // for the sentence: "an access token"
    size_t limit;
};

// The sentence refusing the first text member of `answer` longer than its bound: "AI Velmora
// sent an access token longer than 16 KiB, " followed by `consequence`. None when each is within
// its bound (or is not a text: reading the answer judges that).
std::optional<std::string> oversized_cloud_text(const Json& answer, std::span<const CloudTextBound> bounds,
                                                std::string_view consequence);

// Whether the URL's host is this computer ("localhost", "127.0.0.1", "::1", "[::1]", a ".local"
// name) or an address of a private IPv4 network (10/8, 172.16/12, 192.168/16). Only the host is
// looked at; the port and path are cut off first.
bool is_local_host(std::string_view url);

// Writes one key of the "local" area, or removes keys, and announces the change like the
// pages' own writes (the store watcher sees it too).
void cloud_store_set(AppState& app, std::string_view key, Json value);
void cloud_store_remove(AppState& app, std::vector<std::string> keys);

// Removes "cloudSession"; the store watcher then re-applies remote control.
void cloud_session_clear(AppState& app);

}  // namespace velmora
