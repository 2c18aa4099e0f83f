// The platform commands on the shell's road: the access check with its scopes, the split of a
// "plugin:" key, what is not built, the opener's scope and the pages' HTTP fetch against a
// server on 127.0.0.1.
#include "shell/platform_commands/platform_commands.hpp"

#include <string>

#include <gtest/gtest.h>

#include "platform/desktop/clipboard.hpp"
#include "shell/platform_commands/http_fetch.hpp"
#include "shell/platform_commands/window_commands.hpp"
#include "support/browser_fakes.hpp"
#include "support/loopback_http.hpp"
#include "support/raw_http_server.hpp"
#include "support/shell_fixture.hpp"
#include "util/base64.hpp"

namespace velmora {
namespace {

using testing::LoopbackHttp;
using testing::LoopbackReply;

class RecordingWindows : public WindowControls {
public:
    std::optional<bool> is_fullscreen(const std::string& window) override {
        calls.push_back("is_fullscreen " + window);
        return false;
    }
    bool set_fullscreen(const std::string& window, bool on) override {
        calls.push_back("set_fullscreen " + window + (on ? " on" : " off"));
        return true;
    }
    bool set_focus(const std::string& window) override {
        calls.push_back("set_focus " + window);
        return true;
    }
    std::vector<std::string> calls;
};

std::string error_of(const Result<Json>& r) { return r ? "(passed: " + dump_json(*r) + ")" : r.error(); }

struct PlatformCommandsTest : testing::ShellFixture {
    PlatformCommandsTest() {
        auto client = HttpClient::create();
        EXPECT_TRUE(client.has_value());
        fetch = std::make_unique<HttpFetch>(*client, runtime.executor(), FetchLimits{.max_body = 4000, .piece = 1024,
                                                                                     .max_redirects = 3,
                                                                                     .idle = std::chrono::seconds(5)});
        add_platform_commands(ctx.platform, PlatformServices{opener, clipboard, windows, *fetch});
        views.set_url("tab-0", "https://example.com/page");
    }
    testing::FakeOpener opener;
    Clipboard clipboard{loop.ui()};
    RecordingWindows windows;
    std::unique_ptr<HttpFetch> fetch;
};

TEST_F(PlatformCommandsTest, KeysAreCheckedWholeThenSplitAndWhatIsNotBuiltIsNotFound) {
    struct Case { const char* view; const char* key; const char* error; };
    for (auto [view, key, error] : std::initializer_list<Case>{
             {"main", "plugin:event|listen", "plugin event not found"},
             {"main", "plugin:window|is_maximized", "Command is_maximized not found"},
             {"main", "plugin:window|set_focus|x", "Command plugin:window|set_focus|x not allowed by ACL"},
             {"main", "plugin:foo", "Command plugin:foo not allowed by ACL"},
             {"options", "plugin:window|close", "Command plugin:window|close not allowed by ACL"},
             {"tab-0", "plugin:opener|open_url", "Command plugin:opener|open_url not allowed by ACL"},
             {"sidebar", "plugin:opener|open_path", "Command plugin:opener|open_path not allowed by ACL"},
             {"options", "plugin:dialog|open", "Command plugin:dialog|open not allowed by ACL"},
             {"main", "plugin:notification|notify", "Command plugin:notification|notify not allowed by ACL"},
             {"main", "plugin:global-shortcut|register", "Command plugin:global-shortcut|register not allowed by ACL"},
         }) {
        EXPECT_EQ(error_of(call(view, key, Json{{"url", "https://example.com/"}})), error) << key << " from " << view;
    }
    EXPECT_TRUE(opener.calls.empty());
}

TEST_F(PlatformCommandsTest, WindowCommandsActOnTheCallersWindow) {
    EXPECT_TRUE(call("options", "plugin:window|set_focus").has_value());
    EXPECT_EQ(call("sidebar", "plugin:window|is_fullscreen").value_or(Json()), Json(false));
    EXPECT_TRUE(call("main", "plugin:window|set_fullscreen", Json{{"value", true}}).has_value());
    EXPECT_EQ(windows.calls, (std::vector<std::string>{"set_focus options", "is_fullscreen main", "set_fullscreen main on"}));
    EXPECT_EQ(call("main", "plugin:app|version").value_or(Json()), Json("1.3.0"));
    EXPECT_EQ(call("options", "plugin:app|name").value_or(Json()), Json("AI Velmora"));
}

TEST_F(PlatformCommandsTest, TheOpenerOpensOnlyMailTelephoneAndWebAddressesWithTheDefaultProgram) {
    struct Case { Json args; const char* error; };
    for (const auto& [args, error] : std::initializer_list<Case>{
             {Json{{"url", "mailto:someone@example.com"}}, nullptr},
             {Json{{"url", "tel:+441234567"}}, nullptr},
             {Json{{"url", "https://example.com/a/b?c=d#e"}}, nullptr},
             {Json{{"url", "http://127.0.0.1:8080/"}}, nullptr},
             {Json{{"url", "file:///etc/passwd"}}, "Not allowed to open url file:///etc/passwd"},
             {Json{{"url", "data:text/html,<b>x</b>"}}, "Not allowed to open url data:text/html,<b>x</b>"},
             {Json{{"url", "javascript:alert(1)"}}, "Not allowed to open url javascript:alert(1)"},
             {Json{{"url", "HTTPS://example.com/"}}, "Not allowed to open url HTTPS://example.com/"},
             {Json{{"url", "https://example.com/"}, {"with", "firefox"}},
              "Not allowed to open url https://example.com/ with firefox"},
         }) {
        const size_t before = opener.calls.size();
        const auto r = call("sidebar", "plugin:opener|open_url", args);
        if (!error) {
            EXPECT_TRUE(r.has_value()) << dump_json(args) << ": " << error_of(r);
            ASSERT_EQ(opener.calls.size(), before + 1) << dump_json(args);
            EXPECT_EQ(opener.calls.back(), "uri " + args["url"].get<std::string>());
        } else {
            EXPECT_EQ(error_of(r), error);
            EXPECT_EQ(opener.calls.size(), before) << dump_json(args);
        }
    }
    EXPECT_TRUE(call("main", "plugin:opener|reveal_item_in_dir", Json{{"path", "/tmp/x.txt"}}).has_value());
    EXPECT_EQ(opener.calls.back(), "show /tmp/x.txt");
}

TEST_F(PlatformCommandsTest, FetchAdmitsWebAddressesOnAnyPortAndRefusesOtherSchemes) {
    struct Case { const char* url; bool admitted; };
    for (auto [url, admitted] : std::initializer_list<Case>{
             {"http://127.0.0.1:8081/some/path?q=1&r=2#part", true},
             {"https://any.example.org/", true},
             {"http://user@example.com:65000", true},
             {"ftp://example.com/file", false},
             {"file:///etc/passwd", false},
             {"data:text/plain,x", false},
             {"ql://localhost/app/options.html", false},
         }) {
        const auto r = call("options", "plugin:http|fetch", Json{{"url", url}});
        if (admitted) EXPECT_TRUE(r.has_value() && r->is_number_unsigned()) << url << ": " << error_of(r);
        else EXPECT_EQ(error_of(r), std::string("url not allowed on the configured scope: ") + url);
    }
}

TEST_F(PlatformCommandsTest, AFetchGivesStatusHeadersAndTheBodyInPieces) {
    const std::string body(2500, 'x');
    LoopbackHttp server([&](const std::string& target) -> LoopbackReply {
        if (target == "/moved") return LoopbackReply::redirect("/data");
        if (target == "/away") return LoopbackReply::redirect("ftp://example.com/x");
        if (target == "/loop") return LoopbackReply::redirect("/loop");
        if (target == "/big") return {200, {}, std::string(5000, 'y')};
        return {201, {{"x-answer", "42"}}, body};
    });
    const auto rid = call("options", "plugin:http|fetch", Json{{"url", server.url("/moved")}, {"method", "GET"}});
    ASSERT_TRUE(rid.has_value()) << rid.error();
    const auto head = call("options", "plugin:http|fetch_send", Json{{"rid", *rid}});
    ASSERT_TRUE(head.has_value()) << head.error();
    EXPECT_EQ((*head)["status"], 201);
    EXPECT_EQ((*head)["statusText"], "Created");
    EXPECT_EQ((*head)["url"], server.url("/data"));
    EXPECT_NE(dump_json((*head)["headers"]).find(R"(["x-answer","42"])"), std::string::npos) << dump_json(*head);
    // Another view cannot use this page's request.
    EXPECT_EQ(error_of(call("sidebar", "plugin:http|fetch_read_body", Json{{"rid", *rid}})), "No such request.");
    std::string read;
    int pieces = 0;
    for (;;) {
        const auto piece = call("options", "plugin:http|fetch_read_body", Json{{"rid", *rid}});
        ASSERT_TRUE(piece.has_value()) << piece.error();
        if ((*piece)["done"] == true) break;
        const auto bytes = base64_decode((*piece)["data"].get<std::string>());
        ASSERT_TRUE(bytes);
        EXPECT_LE(bytes->size(), 1024u);
        read += *bytes;
        ASSERT_LT(++pieces, 10);
    }
    EXPECT_EQ(read, body);
    EXPECT_EQ(pieces, 3);
    EXPECT_EQ(error_of(call("options", "plugin:http|fetch_read_body", Json{{"rid", *rid}})), "No such request.");

    const auto send = [&](const std::string& path) {
        const auto id = call("options", "plugin:http|fetch", Json{{"url", server.url(path)}});
        EXPECT_TRUE(id.has_value());
        return call("options", "plugin:http|fetch_send", Json{{"rid", id.value_or(Json(0))}});
    };
    EXPECT_EQ(error_of(send("/away")), "url not allowed on the configured scope: ftp://example.com/x");
    EXPECT_EQ(error_of(send("/loop")), "The server sent the request on more than 3 times.");
    const auto big = call("options", "plugin:http|fetch", Json{{"url", server.url("/big")}});
    ASSERT_TRUE(big.has_value());
    ASSERT_TRUE(call("options", "plugin:http|fetch_send", Json{{"rid", *big}}).has_value());
    Result<Json> last = Json();
    for (int i = 0; i < 10 && last; ++i) last = call("options", "plugin:http|fetch_read_body", Json{{"rid", *big}});
    EXPECT_EQ(error_of(last), "The answer grew past 4000 bytes, so it was stopped.");
    EXPECT_EQ(fetch->open_requests(), 0u);
}

TEST_F(PlatformCommandsTest, ARequestBodyHasTheRepliesBoundAndArrivesWholeWithinIt) {
    testing::RawHttpServer server([](const testing::RawRequest&) { return testing::raw_reply(200, "ok"); });
    struct Case {
        size_t bytes;
        const char* error;  // none when it is sent
    };
    for (const auto& c : std::initializer_list<Case>{
             {4001, "The request body is larger than 4000 bytes, so it was not sent."},
             {4000, nullptr},
             {0, nullptr},
         }) {
        std::string body;
        for (size_t i = 0; i < c.bytes; ++i) body += static_cast<char>('a' + i % 26);
        const size_t seen = server.requests().size();
        const auto rid = call("options", "plugin:http|fetch",
                              Json{{"url", server.url("/up")}, {"method", "PUT"}, {"body", base64_encode(body)}});
        if (c.error) {
            EXPECT_EQ(error_of(rid), c.error);
            EXPECT_EQ(server.requests().size(), seen) << "nothing was sent";
            continue;
        }
        ASSERT_TRUE(rid.has_value()) << rid.error();
        const auto head = call("options", "plugin:http|fetch_send", Json{{"rid", *rid}});
        ASSERT_TRUE(head.has_value()) << head.error();
        EXPECT_EQ((*head)["status"], 200);
        ASSERT_EQ(server.requests().size(), seen + 1);
        EXPECT_EQ(server.requests().back().body, body) << c.bytes;
        EXPECT_TRUE(call("options", "plugin:http|fetch_cancel", Json{{"rid", *rid}}).has_value());
    }
    // The bound the pages get is the replies' own.
    EXPECT_EQ(FetchLimits{}.max_body, HttpResponse::kDefaultBodyLimit);
}

TEST_F(PlatformCommandsTest, ARequestEndsWithItsPageOrWhenCancelled) {
    EXPECT_EQ(error_of(call("options", "plugin:http|fetch_send", Json{{"rid", 999}})), "No such request.");
    const auto rid = call("options", "plugin:http|fetch", Json{{"url", "http://127.0.0.1:1/"}});
    ASSERT_TRUE(rid.has_value());
    fetch->drop_page("options");
    EXPECT_EQ(error_of(call("options", "plugin:http|fetch_send", Json{{"rid", *rid}})), "No such request.");
    const auto other = call("options", "plugin:http|fetch", Json{{"url", "http://127.0.0.1:1/"}});
    ASSERT_TRUE(other.has_value());
    EXPECT_TRUE(call("options", "plugin:http|fetch_cancel", Json{{"rid", *other}}).has_value());
    EXPECT_EQ(error_of(call("options", "plugin:http|fetch_cancel", Json{{"rid", *other}})), "No such request.");
    EXPECT_EQ(fetch->open_requests(), 0u);
}

}  // namespace
}  // namespace velmora
