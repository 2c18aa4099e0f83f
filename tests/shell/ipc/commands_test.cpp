// The command layer: refusal and decoding texts, threads, and replies.
#include "shell/ipc/commands.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "platform/async/channels.hpp"
#include "platform/desktop/clipboard.hpp"
#include "shell/desktop/desktop_commands.hpp"
#include "support/null_desktop.hpp"
#include "shell/events/event_commands.hpp"
#include "shell/store/store.hpp"
#include "support/shell_fixture.hpp"

namespace velmora {
namespace {

using A = ArgType;

// What the test commands saw; written on the threads the commands ran on.
std::atomic<std::thread::id> g_sync_thread;
std::atomic<std::thread::id> g_async_thread;
std::shared_ptr<StopSignal> g_gate;

Task<Result<Json>> transcribe_after_gate(std::shared_ptr<StopSignal> gate, std::shared_ptr<CommandCall> call) {
    g_async_thread = std::this_thread::get_id();
    co_await gate->wait();
    co_return Json("heard " + call->text("audio"));
}

// Real command names (the access check admits only those) with bodies made for the tests.
CommandTable test_table() {
    CommandTable t;
    t.add_sync("storage_get", {{"area", A::Text}, {"keys", A::Any}}, [](CommandCall& c) -> Result<Json> {
        g_sync_thread = std::this_thread::get_id();
        return Json{{"area", c.text("area")}, {"keys", c.arg("keys")}};
    });
    t.add_sync("storage_remove", {{"area", A::Text}, {"keys", A::TextArray}},
               [](CommandCall& c) -> Result<Json> { return Json(c.texts("keys")); });
    t.add_sync("tabs_back", {{"tabId", A::Unsigned, true}}, [](CommandCall& c) -> Result<Json> {
        const auto id = c.opt_unsigned("tabId");
        return id ? Json(*id) : Json("none");
    });
    t.add_sync("download_open", {{"path", A::Text}, {"reveal", A::Boolean}},
               [](CommandCall& c) -> Result<Json> { return Json(c.flag("reveal")); });
    t.add_sync("shell_run_command", {{"cmd", A::Text}},
               [](CommandCall&) -> Result<Json> { return fail("That command is not known."); });
    t.add_sync("history_query", {{"q", A::Text}}, [](CommandCall&) -> Result<Json> { throw std::runtime_error("boom"); });
    t.add_sync("page_bridge", {{"kind", A::Text}, {"payload", A::Any}},
               [](CommandCall& c) -> Result<Json> { return Json(c.origin.label); });
    t.add_async("transcribe_audio", {{"audio", A::Text}, {"mime", A::Text}},
                [](std::shared_ptr<CommandCall> call) { return transcribe_after_gate(g_gate, std::move(call)); });
    return t;
}

struct DispatchFixture : testing::ShellFixture {
    DispatchFixture() : ShellFixture(nullptr, test_table()) { g_gate = std::make_shared<StopSignal>(runtime.executor()); }
    ~DispatchFixture() override { g_gate.reset(); }

    std::string error_of(const std::string& label, const std::string& name, Json args) {
        auto r = call(label, name, std::move(args));
        return r ? "(succeeded: " + dump_json(*r) + ")" : r.error();
    }
};

TEST_F(DispatchFixture, DecodingFailuresNameTheArgumentTheCommandAndTheReason) {
    struct Case { const char* command; Json args; const char* want; };
    const std::vector<Case> cases = {
        {"storage_get", {{"area", "local"}},
         "invalid args `keys` for command `storage_get`: command storage_get missing required key keys"},
        {"storage_get", {{"keys", nullptr}},
         "invalid args `area` for command `storage_get`: command storage_get missing required key area"},
        {"storage_get", {{"area", nullptr}, {"keys", nullptr}},
         "invalid args `area` for command `storage_get`: invalid type: null, expected a string"},
        {"storage_remove", {{"area", "local"}, {"keys", "k"}},
         "invalid args `keys` for command `storage_remove`: invalid type: string, expected an array of strings"},
        {"storage_remove", {{"area", "local"}, {"keys", Json::array({"a", 5})}},
         "invalid args `keys` for command `storage_remove`: invalid type: integer, expected a string at index 1"},
        {"tabs_back", {{"tabId", -1}},
         "invalid args `tabId` for command `tabs_back`: invalid value: integer -1, expected a whole number of zero or more"},
        {"tabs_back", {{"tabId", 1.5}},
         "invalid args `tabId` for command `tabs_back`: invalid type: floating-point number, expected a whole number of zero or more"},
        {"download_open", {{"path", "/tmp/x"}, {"reveal", "yes"}},
         "invalid args `reveal` for command `download_open`: invalid type: string, expected a boolean"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of("main", c.command, c.args), c.want) << dump_json(c.args);
}

TEST_F(DispatchFixture, ArgumentsThatFitReachTheBody) {
    EXPECT_EQ(dump_json(*call("sidebar", "storage_get", {{"area", "local"}, {"keys", nullptr}})),
              R"({"area":"local","keys":null})")
        << "a required any-value argument may be null";
    EXPECT_EQ(*call("main", "tabs_back", {{"tabId", 7}}), Json(7));
    EXPECT_EQ(*call("main", "tabs_back", {{"tabId", nullptr}}), Json("none"));
    EXPECT_EQ(*call("main", "tabs_back", Json::object()), Json("none"));
    EXPECT_EQ(*call("main", "tabs_back", Json()), Json("none")) << "no argument object counts as {}";
    EXPECT_EQ(*call("options", "storage_remove", {{"area", "local"}, {"keys", Json::array()}}), Json::array());
}

TEST_F(DispatchFixture, FailuresReachThePageAsTheirPlainSentence) {
    EXPECT_EQ(error_of("main", "shell_run_command", {{"cmd", "x"}}), "That command is not known.");
    EXPECT_EQ(error_of("main", "history_query", {{"q", ""}}), "The command history_query failed unexpectedly.");
}

TEST_F(DispatchFixture, RefusalsComeBeforeLookupAndArguments) {
    // Granted but without a body: the page learns the command does not exist (yet).
    EXPECT_EQ(error_of("main", "tabs_create", {{"url", nullptr}, {"active", true}}), "Command tabs_create not found");
    // No grant at all, whatever the arguments: the access check answers first.
    EXPECT_EQ(error_of("main", "tabs_creat", Json::object()), "Command tabs_creat not allowed by ACL");
    EXPECT_EQ(error_of("sidebar", "tabs_send_message", Json("malformed")),
              "Command tabs_send_message not allowed by ACL");
    EXPECT_EQ(error_of("main", "plugin:http|fetch|x", Json::object()), "Command plugin:http|fetch|x not allowed by ACL");
    // Granted, but no platform plugin of that name is built here.
    EXPECT_EQ(error_of("main", "plugin:http|fetch", Json::object()), "plugin http not found");
    EXPECT_EQ(error_of("main", "Storage_get", {{"area", "local"}, {"keys", nullptr}}),
              "Command Storage_get not allowed by ACL");
}

TEST_F(DispatchFixture, TheOriginIsTheAddressTheViewShowsNotWhatThePageSays) {
    views.set_url("tab-2", "https://example.com/page");
    EXPECT_EQ(*call("tab-2", "page_bridge", {{"kind", "report"}, {"payload", nullptr}}), Json("tab-2"));
    EXPECT_EQ(error_of("tab-2", "storage_get", {{"area", "local"}, {"keys", nullptr}, {"url", "ql://localhost/"}}),
              "Command storage_get not allowed by ACL");
    // The shell page navigated away from the program's pages loses its rights at once.
    views.set_url("main", "https://example.com/");
    EXPECT_EQ(error_of("main", "storage_get", {{"area", "local"}, {"keys", nullptr}}),
              "Command storage_get not allowed by ACL");
    EXPECT_EQ(error_of("nonexistent", "storage_get", {{"area", "local"}, {"keys", nullptr}}),
              "Command storage_get not allowed by ACL");
}

TEST_F(DispatchFixture, SyncCommandsRunOnTheUiThreadAsyncOnesOnTheRuntime) {
    ASSERT_TRUE(call("main", "storage_get", {{"area", "local"}, {"keys", nullptr}}).has_value());
    EXPECT_EQ(g_sync_thread.load(), std::this_thread::get_id());

    // A call made from another thread is carried onto the UI thread.
    std::shared_ptr<testing::ReplySlot> slot;
    std::thread([&] { slot = start_call("main", "storage_get", {{"area", "x"}, {"keys", nullptr}}); }).join();
    g_sync_thread = std::thread::id{};
    ASSERT_TRUE(loop.run_until([&] { return slot->done(); }));
    EXPECT_EQ(g_sync_thread.load(), std::this_thread::get_id());

    g_gate->fire();
    ASSERT_EQ(*call("sidebar", "transcribe_audio", {{"audio", "abc"}, {"mime", "audio/webm"}}), Json("heard abc"));
    EXPECT_NE(g_async_thread.load(), std::this_thread::get_id());
}

TEST_F(DispatchFixture, AnAsyncCommandDoesNotHoldUpASyncOne) {
    auto slow = start_call("sidebar", "transcribe_audio", {{"audio", "abc"}, {"mime", "audio/webm"}});
    EXPECT_FALSE(slow->done()) << "dispatch returns before an async command ends";

    const auto quick = call("main", "storage_get", {{"area", "local"}, {"keys", "k"}});
    ASSERT_TRUE(quick.has_value());
    EXPECT_FALSE(slow->done()) << "the sync reply came while the async command still waited";

    g_gate->fire();
    ASSERT_TRUE(loop.run_until([&] { return slow->done(); }));
    EXPECT_EQ(**slow->result, Json("heard abc"));
}

TEST_F(DispatchFixture, ViewsAreTouchedOnlyOnTheUiThread) {
    g_gate->fire();
    std::shared_ptr<testing::ReplySlot> from_thread;
    std::thread([&] { from_thread = start_call("sidebar", "transcribe_audio", {{"audio", "a"}, {"mime", "m"}}); }).join();
    auto here = start_call("sidebar", "transcribe_audio", {{"audio", "b"}, {"mime", "m"}});
    ASSERT_TRUE(loop.run_until([&] { return from_thread->done() && here->done(); }));
    EXPECT_EQ(views.off_thread_calls(), 0u);
}

asio::io_context& store_io() {
    static asio::io_context io;
    return io;
}

// The event and desktop commands as the program registers them.
struct RegisteredCommands : testing::ShellFixture {
    testing::NullDesktop desktop;
    Store store{store_io().get_executor(), StoreArea{}, StoreArea{}};
    Clipboard clipboard{loop.ui()};
    RegisteredCommands() {
        add_event_commands(commands);
        add_desktop_commands(commands, desktop, store, clipboard);
    }
};

TEST_F(RegisteredCommands, BuiltCommandsAnswer) {
    EXPECT_EQ(*call("main", "app_get_platform"), Json("linux"));
    EXPECT_TRUE(call("sidebar", "bus_subscribe")->is_null());
    const auto r = call("sidebar", "port_connect", {{"portId", "p"}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "invalid args `name` for command `port_connect`: command port_connect missing required key name");
    const auto post = call("sidebar", "port_post", {{"portId", "p"}});
    ASSERT_FALSE(post.has_value());
    EXPECT_EQ(post.error(), "invalid args `message` for command `port_post`: command port_post missing required key message");
}

}  // namespace
}  // namespace velmora
