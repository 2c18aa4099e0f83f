#include "shell/pages/identity.hpp"

#include <future>

#include <gtest/gtest.h>

#include "platform/async/ui_queue.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

TEST(SignInRedirect, EmptyOrMissingRedirectFallsBackToTheDefault) {
    EXPECT_EQ(sign_in_redirect_prefix(std::nullopt), kDefaultRedirectPrefix);
    EXPECT_EQ(sign_in_redirect_prefix(std::string()), kDefaultRedirectPrefix);
    EXPECT_EQ(sign_in_redirect_prefix(std::string("http://127.0.0.1:9/cb")), "http://127.0.0.1:9/cb");
}

TEST(SignInRedirect, IsAPlainCaseSensitivePrefixOfTheNormalisedAddress) {
    const std::string p(kDefaultRedirectPrefix);
    struct Case { std::string prefix, url; bool want; };
    for (const auto& c : std::vector<Case>{
             {p, p, true},
             {p, p + "?code=4/0Ab&state=x", true},
             {p, p + "/extra", true},
             {p, "http://localhost:8765/Quillet/oauth2?code=1", false},
             {p, "http://localhost:8765/quillet/oauth", false},
             {p, "https://accounts.example/o/oauth2/auth?redirect_uri=" + p, false},
             {"http://LOCALHOST:8765/cb", "http://localhost:8765/cb?code=1", false},
             {"", "https://accounts.example/", false},
         })
        EXPECT_EQ(is_sign_in_redirect(c.prefix, c.url), c.want) << c.prefix << " | " << c.url;
}

// Stands in for the window: the test plays the engine's navigations and the user's close.
struct FakeWindows : SignInWindows {
    std::optional<Request> current;
    uint64_t current_id = 0;
    uint64_t next = 1;
    std::vector<uint64_t> closed;
    std::string refuse;

    void destroy() {
        if (!current) return;
        auto d = std::move(current->destroyed);
        current.reset();
        current_id = 0;
        if (d) d();
    }
    void close_current() override { destroy(); }
    Result<uint64_t> open(Request r) override {
        if (!refuse.empty()) return fail(refuse);
        current = std::move(r);
        current_id = next++;
        return current_id;
    }
    void close(uint64_t id) override {
        closed.push_back(id);
        if (id == current_id) destroy();
    }
};

struct SignIn : ::testing::Test {
    GMainContext* context = g_main_context_new();
    std::unique_ptr<UiQueue> ui = std::make_unique<UiQueue>(context);
    Runtime rt{1};
    FakeWindows windows;

    ~SignIn() override {
        rt.shutdown();
        ui.reset();
        g_main_context_unref(context);
    }

    std::future<Json> start(std::string url, bool interactive, std::optional<std::string> redirect,
                            std::chrono::milliseconds timeout = 10s) {
        auto done = std::make_shared<std::promise<Json>>();
        auto fut = done->get_future();
        asio::co_spawn(asio::make_strand(rt.context()), identity_launch(*ui, windows, std::move(url), interactive, std::move(redirect), timeout),
                       [done](std::exception_ptr e, Json v) {
                           if (e) done->set_exception(e);
                           else done->set_value(std::move(v));
                       });
        return fut;
    }
    template <class Pred>
    void iterate_until(Pred ready) {
        while (!ready()) g_main_context_iteration(context, FALSE), std::this_thread::sleep_for(1ms);
    }
    Json finish(std::future<Json>& f) {
        iterate_until([&] { return f.wait_for(0s) == std::future_status::ready; });
        return f.get();
    }
    void wait_for_window() {
        iterate_until([&] { return windows.current.has_value(); });
    }
};

TEST_F(SignIn, CapturesTheFirstRedirectWithoutLoadingItAndClosesTheWindow) {
    auto f = start("https://accounts.example/auth?x=1", true, std::string("http://127.0.0.1:4321/cb"));
    wait_for_window();
    EXPECT_EQ(windows.current->url, "https://accounts.example/auth?x=1");
    EXPECT_TRUE(windows.current->visible);
    const uint64_t id = windows.current_id;
    EXPECT_TRUE(windows.current->navigation("https://accounts.example/consent"));
    EXPECT_FALSE(windows.current->navigation("http://127.0.0.1:4321/cb?code=abc&state=s1"));
    EXPECT_FALSE(windows.current->navigation("http://127.0.0.1:4321/cb?code=second"));
    const Json r = finish(f);
    EXPECT_EQ(dump_json(r), R"({"url":"http://127.0.0.1:4321/cb?code=abc&state=s1","error":null})");
    EXPECT_EQ(windows.closed, std::vector<uint64_t>{id});
    EXPECT_FALSE(windows.current.has_value());
}

TEST_F(SignIn, ClosingTheWindowEndsTheSignIn) {
    auto f = start("https://accounts.example/auth", true, std::nullopt);
    wait_for_window();
    windows.destroy();
    EXPECT_EQ(dump_json(finish(f)), R"({"url":null,"error":"The sign-in window was closed."})");
}

TEST_F(SignIn, ASecondSignInSupersedesTheFirstAndKeepsItsOwnWindow) {
    auto first = start("https://accounts.example/one", true, std::nullopt);
    wait_for_window();
    const uint64_t first_id = windows.current_id;
    auto second = start("https://accounts.example/two", true, std::nullopt);
    EXPECT_EQ(dump_json(finish(first)), R"({"url":null,"error":"The sign-in window was closed."})");
    iterate_until([&] { return windows.current && windows.current_id != first_id; });
    // The first call's clean-up must not close the second call's window.
    EXPECT_EQ(windows.current->url, "https://accounts.example/two");
    EXPECT_FALSE(windows.current->navigation(std::string(kDefaultRedirectPrefix) + "?code=2"));
    EXPECT_EQ(dump_json(finish(second)),
              R"({"url":"http://localhost:8765/quillet/oauth2?code=2","error":null})");
}

TEST_F(SignIn, AnEmptyRedirectNeverCapturesAnArbitraryNavigation) {
    auto f = start("https://accounts.example/auth", false, std::string());
    wait_for_window();
    EXPECT_FALSE(windows.current->visible);
    EXPECT_TRUE(windows.current->navigation("https://accounts.example/auth"));
    EXPECT_TRUE(windows.current->navigation("https://accounts.example/next"));
    EXPECT_FALSE(windows.current->navigation(std::string(kDefaultRedirectPrefix) + "#token=t"));
    EXPECT_EQ(dump_json(finish(f)), R"({"url":"http://localhost:8765/quillet/oauth2#token=t","error":null})");
}

TEST_F(SignIn, TimesOutAndClosesTheWindow) {
    auto f = start("https://accounts.example/auth", false, std::nullopt, 30ms);
    EXPECT_EQ(dump_json(finish(f)), R"({"url":null,"error":"Sign-in timed out."})");
    EXPECT_EQ(windows.closed.size(), 1u);
    EXPECT_FALSE(windows.current.has_value());
}

TEST_F(SignIn, AnAddressThatCannotBeOpenedIsReportedInTheResult) {
    auto f = start("not an absolute address", true, std::nullopt);
    const Json r = finish(f);
    EXPECT_TRUE(r["url"].is_null());
    EXPECT_TRUE(r["error"].get<std::string>().starts_with("Failed to open the sign-in page: ")) << r["error"];
    EXPECT_GT(r["error"].get<std::string>().size(), kSignInOpenFailed.size());
    EXPECT_EQ(windows.next, 1u);  // no window was built

    windows.refuse = "a window with label `oauth` already exists";
    auto g = start("https://accounts.example/auth", true, std::nullopt);
    EXPECT_EQ(dump_json(finish(g)),
              R"({"url":null,"error":"Failed to open the sign-in page: a window with label `oauth` already exists"})");
}

}  // namespace
}  // namespace velmora
