// The system-action gate: which "osAutomation" values run, ask or refuse (only the exact texts
// count), the labels the user is asked with, the tools whose fixed answer is never asked about,
// and approve-always, which changes "osAutomation" and nothing else of the stored settings.
#include "tools/system_gate.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/tool_call_fixture.hpp"
#include "tools/tool_executor.hpp"

namespace velmora {
namespace {

using testing::ToolCallFixture;

constexpr const char* kOff =
    "System control is turned off. Enable it in Settings → Behavior → System control to allow this.";
constexpr const char* kNotApproved = "The user did not approve this system action. Ask how to proceed.";

enum class Outcome { runs, asks, off };

struct GateFixture : ToolCallFixture {
    GateFixture() { add_tool("run_command", {"ran", std::nullopt}); }

    // Runs run_command under the stored osAutomation value; a question is refused.
    std::pair<Outcome, std::string> run_under(const std::optional<Json>& value) {
        mirror->clear();
        Json settings = Json::object();
        if (value) settings["osAutomation"] = *value;
        write_local({{"settings", settings}});
        auto call = start(execute_tool(brain, "run_command", Json{{"command", "ls"}}));
        // Either the tool answers, or a question appears that the test refuses.
        for (;;) {
            if (call.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) break;
            const auto pending = pending_confirmation_list(*brain);
            if (!pending.empty()) resolve_confirmation(*brain, pending[0].id, false, false);
        }
        const std::string text = call.get().text;
        if (!mirror->of_type("confirm").empty()) return {Outcome::asks, text};
        if (text == kOff) return {Outcome::off, text};
        return {Outcome::runs, text};
    }
};

TEST_F(GateFixture, OnlyTheExactModesRunOrRefuseWithoutAskingEverythingElseAsks) {
    struct Case {
        std::optional<Json> value;
        Outcome want;
    };
    const std::vector<Case> cases = {
        {std::nullopt, Outcome::asks}, {Json(nullptr), Outcome::asks}, {Json(false), Outcome::asks},
        {Json(0), Outcome::asks},      {Json(""), Outcome::asks},      {Json("ask"), Outcome::asks},
        {Json("auto"), Outcome::runs}, {Json(true), Outcome::runs},    {Json(1), Outcome::runs},
        {Json("off"), Outcome::off},
        // Fail closed: another spelling or any other text asks.
        {Json("Off"), Outcome::asks},  {Json("ASK"), Outcome::asks},   {Json("Auto"), Outcome::asks},
        {Json("always"), Outcome::asks},
    };
    for (const auto& c : cases) {
        const auto [outcome, text] = run_under(c.value);
        const std::string shown = c.value ? dump_json(*c.value) : "missing";
        EXPECT_EQ(static_cast<int>(outcome), static_cast<int>(c.want)) << shown << ": " << text;
        if (outcome == Outcome::asks) {
            EXPECT_EQ(text, kNotApproved) << shown;
        } else if (outcome == Outcome::runs) {
            EXPECT_EQ(text, "ran") << shown;
        } else {
            EXPECT_TRUE(mirror->events().empty()) << shown;
        }
    }
    EXPECT_EQ(calls->list().size(), 3u) << "the body ran only where the mode let it";
}

TEST_F(GateFixture, TheQuestionShowsTheActionWithHostSystem) {
    write_local({{"settings", {{"osAutomation", "ask"}}}});
    auto call = start(execute_tool(brain, "run_command", Json{{"command", "ls -la"}}));
    const auto pending = wait_for_pending(1);
    resolve_confirmation(*brain, pending[0].id, true, false);
    EXPECT_EQ(call.get().text, "ran");
    const auto asked = mirror->of_type("confirm");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(dump_json(asked[0]["action"]),
              dump_json(Json{{"name", "run_command"}, {"args", {{"command", "ls -la"}}}, {"label", "Run: ls -la"}}));
    EXPECT_EQ(asked[0]["host"], "system");

    // Approved once only: the next call asks again.
    auto again = start(execute_tool(brain, "run_command", Json{{"command", "ls"}}));
    const auto next = wait_for_pending(1);
    resolve_confirmation(*brain, next[0].id, true, false);
    EXPECT_EQ(again.get().text, "ran");
}

TEST_F(GateFixture, ApproveAlwaysWritesOnlyOsAutomationIntoTheStoredSettings) {
    // Values resolving would change (a clamped number, a float that reads back as an integer, an
    // unknown key): they must come back exactly as stored.
    const Json stored = {{"theme", "dark"}, {"maxTokens", 999999}, {"ratio", 1.0}, {"custom", {{"z", 1}, {"a", 2}}}};
    write_local({{"settings", stored}, {"other", "kept"}});
    auto call = start(execute_tool(brain, "run_command", Json{{"command", "make"}}));
    const auto pending = wait_for_pending(1);
    resolve_confirmation(*brain, pending[0].id, true, true);
    EXPECT_EQ(call.get().text, "ran");

    Json want = stored;
    want["osAutomation"] = "auto";
    EXPECT_EQ(dump_json(store->store_get("settings")), dump_json(want));
    EXPECT_EQ(dump_json(store->store_get("other")), "\"kept\"");

    // From now on gated calls run without a question.
    mirror->clear();
    EXPECT_EQ(run_task(execute_tool(brain, "run_command", Json{{"command", "make"}})).text, "ran");
    EXPECT_TRUE(mirror->of_type("confirm").empty());
}

TEST_F(GateFixture, ApproveAlwaysWithNoStoredSettingsStoresOnlyTheMode) {
    auto call = start(execute_tool(brain, "run_command", Json{{"command", "make"}}));
    const auto pending = wait_for_pending(1);
    resolve_confirmation(*brain, pending[0].id, true, true);
    EXPECT_EQ(call.get().text, "ran");
    EXPECT_EQ(dump_json(store->store_get("settings")), R"({"osAutomation":"auto"})");
}

TEST_F(GateFixture, AStopWhileTheGateAsksRefusesAndTheToolDoesNothing) {
    ASSERT_TRUE(try_begin_busy(*brain));
    auto call = start(execute_tool(brain, "run_command", Json{{"command", "rm -rf build"}}));
    wait_for_pending(1);
    request_stop(*brain);
    EXPECT_EQ(call.get().text, kNotApproved);
    EXPECT_TRUE(calls->list().empty());
    end_run(*brain);
}

TEST_F(GateFixture, ToolsWithAFixedAnswerAreNeverAskedAboutButStillObeyOff) {
    const std::vector<std::string> fixed = {"focus_window", "list_windows",      "manage_window", "system_move_mouse",
                                            "system_click", "system_type",       "system_press_keys",
                                            "screenshot_desktop"};
    for (const auto& name : fixed) add_tool(name, {"only elsewhere", std::nullopt});
    add_tool("read_clipboard", {"clip", std::nullopt});

    write_local({{"settings", {{"osAutomation", "ask"}}}});
    for (const auto& name : fixed) {
        auto call = start(execute_tool(brain, name, Json::object()));
        if (call.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << name << " waits for an answer";
            request_stop(*brain);
        }
        EXPECT_EQ(call.get().text, "only elsewhere") << name;
    }
    EXPECT_TRUE(mirror->of_type("confirm").empty());

    // A tool whose answer depends on approval still asks.
    auto clip = start(execute_tool(brain, "read_clipboard", Json::object()));
    const auto pending = wait_for_pending(1);
    resolve_confirmation(*brain, pending[0].id, false, false);
    EXPECT_EQ(clip.get().text, kNotApproved);

    write_local({{"settings", {{"osAutomation", "off"}}}});
    for (const auto& name : fixed) EXPECT_EQ(run_task(execute_tool(brain, name, Json::object())).text, kOff) << name;
    EXPECT_EQ(run_task(execute_tool(brain, "read_clipboard", Json::object())).text, kOff);
}

TEST(SystemActionLabels, NameWhatTheUserIsAskedAbout) {
    const std::string long_command(200, 'x');
    const std::string long_text = std::string(59, 'a') + "ééé";
    struct Case {
        const char* tool;
        Json args;
        std::string label;
    };
    const std::vector<Case> cases = {
        {"run_command", {{"command", long_command}}, "Run: " + std::string(80, 'x')},
        {"run_command", Json::object(), "Run: "},
        {"system_type", {{"text", long_text}}, "Type: " + std::string(59, 'a') + "é"},
        {"read_disk_file", Json::object(), "Read file: undefined"},
        {"write_disk_file", {{"path", "/tmp/a"}}, "Write file: /tmp/a"},
        {"list_directory", Json::object(), "List: ~"},
        {"list_directory", {{"path", "/etc"}}, "List: /etc"},
        {"launch_app", {{"target", "gedit"}}, "Launch: gedit"},
        {"focus_window", {{"title", "Mail"}}, "Focus window: Mail"},
        {"list_windows", Json::object(), "List open app windows"},
        {"manage_window", {{"pid", 42}}, "focus window: PID 42"},
        {"manage_window", Json::object(), "focus window: PID undefined"},
        {"manage_window", {{"action", "close"}, {"title", "Mail"}, {"pid", 42}}, "close window: Mail"},
        {"system_move_mouse", {{"x", 10}, {"y", 2.5}}, "Move mouse (10,2.5)"},
        {"system_click", Json::object(), "System click left"},
        {"system_click", {{"button", "right"}}, "System click right"},
        {"system_press_keys", {{"keys", {"ctrl", "c"}}}, "Keys: ctrl,c"},
        {"screenshot_desktop", Json::object(), "Capture desktop screen"},
        {"read_clipboard", Json::object(), "Read clipboard"},
        {"set_clipboard", {{"text", "x"}}, "Set clipboard"},
    };
    for (const auto& c : cases) {
        const auto action = system_action_for(c.tool, c.args);
        ASSERT_TRUE(action.has_value()) << c.tool;
        EXPECT_EQ(action->record["label"], c.label) << c.tool << " " << dump_json(c.args);
        EXPECT_EQ(dump_json(action->record["args"]), dump_json(c.args));
    }
    // A write through a link names the file that will change; a plain path is shown as it is.
    testing::TempDir dir;
    std::filesystem::create_directory(dir.path() / "real");
    std::filesystem::create_symlink(dir.path() / "real", dir.path() / "link");
    std::filesystem::create_symlink(dir.path() / "real" / "target.txt", dir.path() / "file-link");
    struct LinkCase { std::filesystem::path path; std::string shown; };
    for (const auto& [path, shown] : std::initializer_list<LinkCase>{
             {dir.path() / "link" / "new.txt", " (a link to " + (std::filesystem::canonical(dir.path()) / "real" / "new.txt").string() + ")"},
             {dir.path() / "file-link", " (a link to " + (std::filesystem::canonical(dir.path()) / "real" / "target.txt").string() + ")"},
             {std::filesystem::canonical(dir.path()) / "real" / "plain.txt", ""},
         }) {
        const auto action = system_action_for("write_disk_file", Json{{"path", path.string()}});
        EXPECT_EQ(action->record["label"], "Write file: " + path.string() + shown) << path;
    }
    for (const char* ungated : {"click", "navigate", "read_page", "upload_image", "save_to_memory", "Run_command"})
        EXPECT_FALSE(system_action_for(ungated, Json::object()).has_value()) << ungated;
}

}  // namespace
}  // namespace velmora
