#pragma once
// The pages' ways into the linked account: the workspace description, a new meeting, and the
// address of a web console page the user opens already signed in (a one-time web login).
#include <optional>
#include <string>

#include "platform/async/runtime.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace velmora {

class CloudAccount;

// The cloud's workspace object with "origin" set to the address the request went to.
Task<Result<Json>> cloud_workspace(CloudAccount& account);
// Creates an instant meeting titled `title` (trimmed; "Meeting" when missing or blank).
Task<Result<Json>> cloud_meeting_create(CloudAccount& account, std::optional<std::string> title);
// The console page `path` ("/app" unless it begins with a single "/") behind a one-time login,
// or the plain page address when no login can be had. Never fails.
Task<std::string> cloud_console_url(CloudAccount& account, std::string path);
// The one-time login that opens `page` on the cloud that issued the session, or why there is none.
Task<Result<std::string>> web_login_url(CloudAccount& account, std::string page);

}  // namespace velmora
