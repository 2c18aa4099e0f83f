#pragma once
// The cloud session as the rest of the cloud code reads it: whether an address names this
// computer or a private network, and the store writes of the cloud's own keys.
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace velmora {

struct AppState;

// What every cloud call says while no session is stored (the model call knows it as a sign-in
// problem by these words).
inline constexpr std::string_view kCloudSignInText = "Sign in to AI Velmora to use the cloud models.";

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
