#pragma once
// The ql://localhost/go route: opens a page of the user's web console in the account cloud,
// already signed in, through a one-time web login, and sends the tab there at once.
#include <memory>
#include <string>
#include <string_view>

#include "platform/async/runtime.hpp"
#include "platform/web/scheme.hpp"
#include "shell/pages/cloud_session.hpp"

namespace velmora {

class UiQueue;

inline constexpr std::string_view kConsoleRootPath = "/app";

// The console path named by the query's "path" parameter, or "/app" when it is missing or not a
// plain path on the console's own host (protocol-relative "//host", "/\host", and the same
// hidden behind percent-encoding or control characters).
std::string go_target_path(std::string_view query);

// The page that sends the tab on to `address` (by refresh and by script, the script replacing
// the history entry of /go).
SchemeResponse go_redirect_page(std::string_view address);

// The whole answer to one /go query; never fails: without a cloud link, or when the web login
// fails, the tab goes to the plain console address.
Task<SchemeResponse> go_redirect_response(std::string query, std::shared_ptr<CloudSession> cloud);

// Answers a /go request from a task of the runtime, so the UI thread is not held while the cloud
// answers; the responder is used (and dropped) on the UI thread.
void serve_go_redirect(Runtime& runtime, UiQueue& ui, std::string query, std::shared_ptr<CloudSession> cloud,
                       SchemeResponder responder);

// One-time login addresses handed to tabs. They are credentials until used and fail or sign in
// again when replayed, so browsing history and saved tab sessions must leave them out.
bool is_one_time_login_url(std::string_view url);
void remember_one_time_login_url(std::string_view url);

}  // namespace velmora
