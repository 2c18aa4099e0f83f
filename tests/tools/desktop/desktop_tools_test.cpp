#include "tools/desktop/desktop_tools.hpp"

#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

#include "support/run_task.hpp"
#include "support/ui_loop.hpp"
#include "tools/desktop/tool_arguments.hpp"

namespace velmora {
namespace {

using testing::run_task;

struct DesktopTools : ::testing::Test {
    Runtime rt{2, 1};
    testing::UiLoop loop;
    Clipboard clipboard{loop.ui()};
    ToolRegistry registry;
    DesktopTools() { add_desktop_tools(registry, rt, clipboard); }

    ToolOutput call(std::string_view name, Json args = Json::object()) {
        const ToolExecutor* tool = registry.find(name);
        EXPECT_NE(tool, nullptr) << name;
        if (!tool) return {};
        return run_task(rt, (*tool)(std::move(args), Json::object()));
    }
};

TEST_F(DesktopTools, RegistersAllFifteenTools) {
    for (const char* name : {"run_command", "read_disk_file", "write_disk_file", "list_directory", "launch_app",
                             "focus_window", "list_windows", "manage_window", "system_move_mouse", "system_click",
                             "system_type", "system_press_keys", "screenshot_desktop", "read_clipboard", "set_clipboard"})
        EXPECT_NE(registry.find(name), nullptr) << name;
}

TEST_F(DesktopTools, DesktopControlToolsAnswerWithTheirFixedTextsOnly) {
    struct Case {
        const char* name;
        Json args;
        const char* want;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"system_press_keys", {{"keys", "^c"}}, "System keyboard control is only implemented on Windows."},
             {"system_type", {{"text", "hello"}}, "System keyboard control is only implemented on Windows."},
             {"system_click", {{"x", 1}, {"y", 2}}, "System mouse control is only implemented on Windows."},
             {"system_move_mouse", {{"x", 1}, {"y", 2}}, "System mouse control is only implemented on Windows."},
             {"manage_window", {{"action", "kill"}, {"pid", 1}}, "Window management is only implemented on Windows."},
             {"list_windows", Json::object(), "Window listing is only implemented on Windows."},
             {"focus_window", {{"title", "x"}}, "Window focus is only implemented on Windows."},
             {"screenshot_desktop", Json::object(), "Full-screen capture is only implemented on Windows."},
         }) {
        const ToolOutput out = call(c.name, c.args);
        EXPECT_EQ(out.text, c.want) << c.name;
        EXPECT_FALSE(out.image.has_value()) << c.name;
    }
}

TEST_F(DesktopTools, RegisteredBodiesReachTheirWork) {
    EXPECT_EQ(call("run_command", {{"command", "echo hi"}}).text, "exit code: 0\nhi\n");
    EXPECT_EQ(call("read_disk_file", {{"path", ""}}).text, "No path provided.");
    EXPECT_EQ(call("launch_app").text, "No target provided.");
}

// A NUL ends a C string: the program would run another command, in another folder, than the
// one the person was asked about.
TEST_F(DesktopTools, CommandsAndProgramsHoldingANulAreRefused) {
    const std::string nul(1, '\0');
    struct Case { const char* name; Json args; const char* want; };
    for (const auto& c : std::initializer_list<Case>{
             {"run_command", {{"command", "echo hi" + nul + "; rm -rf x"}}, "The command contains a NUL character."},
             {"run_command", {{"command", "pwd"}, {"cwd", "/tmp" + nul + "/elsewhere"}}, "The path contains a NUL character."},
             {"launch_app", {{"target", "/bin/true" + nul + "x"}}, "The path contains a NUL character."},
             {"launch_app", {{"target", "/bin/true"}, {"args", {"a" + nul + "b"}}}, "The command contains a NUL character."},
         })
        EXPECT_EQ(call(c.name, c.args).text, c.want) << c.name;
}

TEST(DesktopToolArguments, ReadLikeTheModelsJavaScript) {
    const Json args = {{"zero", 0}, {"no", false}, {"empty", ""}, {"null", nullptr}, {"n", 7}, {"f", 3.5},
                       {"yes", true}, {"list", {1, nullptr, "a", {2, 3}, 0, false}}, {"obj", Json::object()},
                       {"big", 18446744073709551615ull}, {"neg", -1}, {"text", "3000"}};
    struct Case {
        const char* key;
        const char* text;
    };
    for (auto c : std::initializer_list<Case>{{"zero", ""}, {"no", ""}, {"empty", ""}, {"null", ""}, {"missing", ""},
                                              {"n", "7"}, {"f", "3.5"}, {"yes", "true"}, {"list", "1,,a,2,3,0,false"},
                                              {"obj", "[object Object]"}})
        EXPECT_EQ(desktop_tools::text_argument(args, c.key), c.text) << c.key;
    EXPECT_EQ(desktop_tools::text_list_argument(args, "list"), (std::vector<std::string>{"1", "", "a", "2,3", "", ""}));
    EXPECT_TRUE(desktop_tools::text_list_argument(args, "text").empty());
    EXPECT_EQ(desktop_tools::count_argument(args, "n"), 7u);
    EXPECT_EQ(desktop_tools::count_argument(args, "zero"), 0u);
    EXPECT_EQ(desktop_tools::count_argument(args, "big"), 18446744073709551615ull);
    for (const char* key : {"f", "neg", "text", "null", "missing", "yes"})
        EXPECT_EQ(desktop_tools::count_argument(args, key), std::nullopt) << key;
}

}  // namespace
}  // namespace velmora
