// Stop in the side panel while the agent runs a shell command: the command and everything it
// started are killed, the turn ends at once, and the command's card says it was stopped.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "e2e/panel_program.hpp"
#include "support/process_probe.hpp"

namespace velmora {
namespace {

using namespace testing;  // the panel programs' helpers
using namespace std::chrono_literals;

class StopPanel : public PanelProgram {};

TEST_F(StopPanel, StopDuringALongCommandKillsItAndEndsTheTurn) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string pid_file = (home.path() / "command.pid").string();
    // Nothing asks first, so the command runs as soon as the model calls it.
    eval("sidebar", "await chrome.storage.local.set({ settings: " +
                        dump_json(Json{{"provider", "custom"},
                                       {"custom", {{"baseUrl", fake.url("/v1")}}},
                                       {"models", {{"custom", kModel}}},
                                       {"permissionMode", "auto"},
                                       {"osAutomation", "auto"}}) +
                        " }); return true;");
    const std::string command = "echo $$ > '" + pid_file + ".tmp' && mv '" + pid_file + ".tmp' '" + pid_file + "' && sleep 20";
    fake.reply(streamed_tool_call("call_sleep", "run_command", Json{{"command", command}}));
    fake.reply(streamed_text("Not reached."));
    send("Wait a while");

    auto pid = [&]() -> pid_t {
        std::ifstream in(pid_file);
        pid_t p = 0;
        return in >> p ? p : 0;
    };
    for (int i = 0; i < 1200 && pid() == 0; ++i) std::this_thread::sleep_for(25ms);
    ASSERT_GT(pid(), 0) << "the command never started\n" << program->output();
    ASSERT_TRUE(wait_until("sidebar", "return !document.getElementById('stop').hidden;"));

    eval("sidebar", "document.getElementById('stop').click(); return true;");
    ASSERT_TRUE(wait_until("sidebar", "return document.getElementById('stop').hidden && "
                                      "document.getElementById('send').textContent === 'Send';", 10s))
        << "the turn did not end at the stop";
    EXPECT_TRUE(group_ends(pid(), 5s)) << "the command outlived the stop";
    ASSERT_TRUE(wait_for_text("sidebar", "#messages .tool-card .state", "Stopped"));
    EXPECT_EQ(streamed_requests(fake).size(), 1u) << "no model call after the stop";
}

}  // namespace
}  // namespace velmora
