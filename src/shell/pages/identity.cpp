#include "shell/pages/identity.hpp"

#include <mutex>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/async/channels.hpp"
#include "platform/async/ui_queue.hpp"
#include "platform/web/web_shell.hpp"
#include "util/url.hpp"

namespace velmora {

namespace {

constexpr const char* kSignInLabel = "oauth";

// The answer of one sign-in: the captured address, or the failure text. The navigation handler
// and the window's destroyed handler both hold it; whichever comes first answers.
struct ReplySlot {
    std::mutex mutex;
    std::optional<OneShotSender<Result<std::string>>> sender;

    void answer(Result<std::string> value) {
        std::optional<OneShotSender<Result<std::string>>> taken;
        {
            std::lock_guard lock(mutex);
            taken.swap(sender);
        }
        if (taken) taken->send(std::move(value));
    }
};

// A sign-in page is a web address with an authority; what the reader cannot read never gets a window.
Result<void> check_absolute_url(const std::string& url) {
    if (auto read = Url::read(url, {.any_scheme = true, .spaces = true}); !read) return fail(std::move(read.error()));
    return {};
}

Json outcome(std::optional<std::string> url, std::optional<std::string> error) {
    Json r = Json::object();
    r["url"] = url ? Json(*url) : Json(nullptr);
    r["error"] = error ? Json(*error) : Json(nullptr);
    return r;
}

class ShellSignInWindows : public SignInWindows {
public:
    explicit ShellSignInWindows(WebShell& shell) : shell_(shell) {}

    void close_current() override {
        if (shell_.has_window(kSignInLabel)) shell_.close_window(kSignInLabel);
    }

    Result<uint64_t> open(Request request) override {
        const uint64_t id = next_++;
        WindowSpec spec;
        spec.label = kSignInLabel;
        spec.title = "Sign in";
        spec.width = 540;
        spec.height = 720;
        spec.visible = request.visible;
        spec.view.url = request.url;
        spec.view.navigation_filter = std::move(request.navigation);
        // A provider's page: it gets no way to call the program.
        spec.view.page_api_in_page_world = false;
        spec.on_destroyed = [this, id, destroyed = std::move(request.destroyed)] {
            if (current_ == id) current_ = 0;
            if (destroyed) destroyed();
        };
        if (auto built = shell_.create_window(spec); !built) return fail(built.error());
        current_ = id;
        return id;
    }

    void close(uint64_t window) override {
        if (window != 0 && current_ == window && shell_.has_window(kSignInLabel)) shell_.close_window(kSignInLabel);
    }

private:
    WebShell& shell_;
    uint64_t current_ = 0;
    uint64_t next_ = 1;
};

}  // namespace

std::string sign_in_redirect_prefix(const std::optional<std::string>& redirect_uri) {
    if (redirect_uri && !redirect_uri->empty()) return *redirect_uri;
    return std::string(kDefaultRedirectPrefix);
}

bool is_sign_in_redirect(std::string_view prefix, std::string_view url) {
    return !prefix.empty() && url.starts_with(prefix);
}

std::unique_ptr<SignInWindows> shell_sign_in_windows(WebShell& shell) { return std::make_unique<ShellSignInWindows>(shell); }

Task<Json> identity_launch(UiQueue& ui, SignInWindows& windows, std::string url, bool interactive,
                           std::optional<std::string> redirect_uri, std::chrono::milliseconds timeout) {
    using namespace boost::asio::experimental::awaitable_operators;
    const std::string prefix = sign_in_redirect_prefix(redirect_uri);
    auto executor = co_await asio::this_coro::executor;
    auto [sender, receiver] = make_oneshot<Result<std::string>>(executor);
    auto slot = std::make_shared<ReplySlot>();
    slot->sender.emplace(std::move(sender));

    // The lambda runs on the UI thread while this coroutine waits for it, so it may use the
    // frame's locals by reference.
    const Result<uint64_t> opened = co_await ui.call([&]() -> Result<uint64_t> {
        // One sign-in at a time: the one still waiting ends as closed.
        windows.close_current();
        if (auto valid = check_absolute_url(url); !valid) return fail(valid.error());
        SignInWindows::Request request;
        request.url = url;
        request.visible = interactive;
        request.navigation = [slot, prefix](const std::string& address) {
            if (!is_sign_in_redirect(prefix, address)) return true;
            slot->answer(address);
            return false;  // the redirect target is never loaded
        };
        request.destroyed = [slot] { slot->answer(fail(std::string(kSignInClosed))); };
        return windows.open(std::move(request));
    });
    if (!opened) co_return outcome(std::nullopt, std::string(kSignInOpenFailed) + opened.error());
    const uint64_t window = *opened;

    Json result;
    auto first = co_await (receiver.get() || sleep_for(timeout));
    if (first.index() == 0) {
        auto& reply = std::get<0>(first);
        if (!reply) result = outcome(std::nullopt, std::string(kSignInClosed));
        else if (*reply) result = outcome(std::move(**reply), std::nullopt);
        else result = outcome(std::nullopt, reply->error());
    } else {
        result = outcome(std::nullopt, std::string(kSignInTimedOut));
    }
    // Only this sign-in's window: a later sign-in may have replaced it already.
    co_await ui.call([&windows, window] { windows.close(window); });
    co_return result;
}

}  // namespace velmora
