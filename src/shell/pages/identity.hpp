#pragma once
// The sign-in window of the pages' web authentication flow: it shows a provider's authorisation
// page in a window of its own, watches every navigation of that window and captures the first
// one that goes to the redirect address, without ever loading it. The captured address (with
// the code or token in its query) is the answer.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async/runtime.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace velmora {

class WebShell;
class UiQueue;

// The loopback address the pages' extension API hands out as its redirect URL.
inline constexpr std::string_view kDefaultRedirectPrefix = "http://localhost:8765/quillet/oauth2";
inline constexpr std::chrono::milliseconds kSignInTimeout = std::chrono::minutes(10);

inline constexpr std::string_view kSignInClosed = "The sign-in window was closed.";
inline constexpr std::string_view kSignInTimedOut = "Sign-in timed out.";
inline constexpr std::string_view kSignInOpenFailed = "Failed to open the sign-in page: ";

// The redirect prefix to watch for: the page's redirectUri, or the default one when it gives
// none. An empty text counts as none: as a prefix it would capture the very first navigation.
std::string sign_in_redirect_prefix(const std::optional<std::string>& redirect_uri);

// Whether a navigation goes to the redirect: a byte-wise, case-sensitive prefix test on the
// address as the engine normalised it.
bool is_sign_in_redirect(std::string_view prefix, std::string_view url);

// The one sign-in window. UI thread only.
class SignInWindows {
public:
    struct Request {
        std::string url;
        bool visible = true;
        // Asked for every navigation; false refuses it.
        std::function<bool(const std::string& url)> navigation;
        std::function<void()> destroyed;
    };
    virtual ~SignInWindows() = default;
    // Closes the sign-in window if there is one (its sign-in then ends as closed).
    virtual void close_current() = 0;
    // Builds the window; the answer names it for close().
    virtual Result<uint64_t> open(Request request) = 0;
    // Closes that window if it is still there; a later sign-in's window is left alone.
    virtual void close(uint64_t window) = 0;
};

// On the webview shell: the window "oauth", "Sign in", 540 by 720, without the page API.
std::unique_ptr<SignInWindows> shell_sign_in_windows(WebShell& shell);

// The whole sign-in; answers {"url": address, "error": null} or {"url": null, "error": text}
// and never fails otherwise. Runs as a task of the runtime; the windows are used through `ui`.
Task<Json> identity_launch(UiQueue& ui, SignInWindows& windows, std::string url, bool interactive,
                           std::optional<std::string> redirect_uri, std::chrono::milliseconds timeout = kSignInTimeout);

}  // namespace velmora
