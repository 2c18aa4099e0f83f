// What a turn keeps of a large tool answer, on the program's own tool road (catalogue, rules,
// system-action gate, the real disk-file tool, a real MCP server) with the store in a real file:
// the conversation holds what the model was given, the cut said inside it, and nothing more.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "brain/brain.hpp"
#include "brain/turn/agent_turn.hpp"
#include "brain/turn/step_helpers.hpp"
#include "cloud/cloud_state.hpp"
#include "platform/desktop/clipboard.hpp"
#include "platform/net/http_client.hpp"
#include "shell/app_state.hpp"
#include "shell/store/store_file.hpp"
#include "support/fake_brain_services.hpp"
#include "support/fake_provider.hpp"
#include "support/fake_secret_vault.hpp"
#include "support/fake_view_host.hpp"
#include "support/temp_dir.hpp"
#include "support/ui_loop.hpp"
#include "test_paths.hpp"
#include "tools/agent/agent_tools.hpp"
#include "tools/desktop/desktop_tools.hpp"
#include "tools/mcp/mcp_manager.hpp"
#include "tools/tool_executor.hpp"
#include "util/text.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;

Json tool_chunk(const std::string& name, const Json& args) {
    return {{"choices", Json::array({{{"delta", {{"tool_calls", Json::array({{{"index", 0},
                                                                              {"id", "call_1"},
                                                                              {"function", {{"name", name}, {"arguments", dump_json(args)}}}}})}}}}})}};
}
Json text_chunk(const char* text) { return {{"choices", Json::array({{{"delta", {{"content", text}}}}})}}; }

// /proc/self/status in kB: "VmHWM" (the peak) or "VmRSS" (now).
size_t status_kb(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0) return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
    return 0;
}

// Starts the peak over from what is resident now, so it measures what follows alone.
bool reset_peak() {
    const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, "5", 1) == 1;
    ::close(fd);
    return ok;
}

// A file of `bytes` bytes of text lines, written a piece at a time.
void write_text_file(const std::filesystem::path& path, size_t bytes) {
    std::string line = "a line of text in a large file that the model asked to read, number 0000\n";
    std::string piece;
    while (piece.size() + line.size() <= (size_t{1} << 20)) piece += line;
    std::ofstream out(path, std::ios::binary);
    size_t written = 0;
    while (written < bytes) {
        const size_t n = std::min(piece.size(), bytes - written);
        out.write(piece.data(), static_cast<std::streamsize>(n));
        written += n;
    }
}

class ToolResultStore : public ::testing::Test {
protected:
    ToolResultStore() {
        views.add_standard_views();
        views.set_ui_thread(std::this_thread::get_id());
        manager = McpManager::create(runtime.executor(), http, children, mcp_timings());
        BrainServices s;
        s.bridge = std::make_shared<testing::FakeBridge>(log);
        s.remote = std::make_shared<testing::FakeRemoteControl>(log);
        s.workflows = std::make_shared<testing::FakeWorkflowTriggers>(log);
        s.mcp = manager;
        s.tools = std::make_shared<ProgramAgentTools>();
        brain = std::make_shared<Brain>(state, runtime, std::move(s), http);
        brain->cloud->cloud_mirror.with([&](std::shared_ptr<CloudMirror>& m) { m = mirror; });
        auto registry = std::make_shared<ToolRegistry>();
        add_desktop_tools(*registry, runtime, clipboard);
        registry->set_mcp_route(manager->tool_route(60s));
        set_tool_registry(*brain, registry);
    }

    ~ToolResultStore() override {
        manager->shut_down();
        brain->tasks.cancel_all();
        brain->tasks.wait_all(5s);
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (brain.use_count() > 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        opened.writer->stop();
    }

    static McpTimings mcp_timings() {
        McpTimings t;
        t.initialize = t.initialized_notice = t.list_tools = t.token_request = 20s;
        return t;
    }

    template <class T>
    T run_task(Task<T> task) {
        return asio::co_spawn(asio::make_strand(runtime.context()), std::move(task), asio::use_future).get();
    }

    void write_settings(Json extra = Json::object()) {
        Json items{{"conversations", Json::array({{{"id", "c_1"}, {"title", "Files"}}})},
                   {"activeConversationId", "c_1"},
                   {"settings",
                    {{"provider", "custom"},
                     {"custom", {{"baseUrl", fake.url("/v1/")}, {"apiKey", "k"}}},
                     {"models", {{"custom", "test/model"}}},
                     {"osAutomation", "auto"}}}};
        for (auto& [k, v] : extra.items()) items[k] = v;
        store->store_write_area("local", items);
    }

    // The size of the store file once everything changed so far is in it.
    uintmax_t saved_size() {
        store_flush(*store);
        return std::filesystem::file_size(dir.path() / kStoreFileName);
    }

    void run_turn(const std::string& text) {
        ASSERT_TRUE(try_begin_busy(*brain));
        run_task(run_agent_loop(brain, text, Json::array(), {}));
    }

    // The tool message the model was sent, and the tool results the store file holds.
    std::string sent_tool_content() const {
        for (const auto& request : fake.requests()) {
            const Json body = request.json();
            if (!body.contains("messages")) continue;
            for (const Json& m : body["messages"])
                if (m.value("role", "") == "tool") return m["content"].get<std::string>();
        }
        return "(no tool message)";
    }
    Json stored_tool_results() {
        store_flush(*store);
        std::ifstream in(dir.path() / kStoreFileName);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const Json file = parse_json(text).value();
        for (const Json& m : file["conv:c_1"])
            if (m["role"] == "tool") return m["results"];
        return Json::array();
    }

    testing::CallLog log;
    Runtime runtime{3};
    testing::UiLoop loop;
    testing::FakeViewHost views;
    testing::TempDir dir;
    OpenedStore opened = open_store(runtime.executor(), StoreOpenOptions{dir.path(), std::nullopt,
                                                                         std::make_shared<testing::FakeSecretVault>()});
    std::shared_ptr<Store> store = opened.store;
    AppState state{dir.path(), store, loop.ui(), views};
    std::shared_ptr<HttpClient> http = HttpClient::create().value();
    ChildRegistry children;
    Clipboard clipboard{loop.ui()};
    testing::FakeProvider fake;
    std::shared_ptr<testing::RecordingMirror> mirror = std::make_shared<testing::RecordingMirror>();
    std::shared_ptr<McpManager> manager;
    std::shared_ptr<Brain> brain;
};

TEST_F(ToolResultStore, AHundredMegabyteFileReadKeepsWhatTheModelWasGivenAndLittleMemory) {
    const auto file = dir.path() / "big.txt";
    write_text_file(file, size_t{100} << 20);
    write_settings();
    fake.reply(FakeReply::sse_data({tool_chunk("read_disk_file", {{"path", file.string()}, {"maxBytes", 100 << 20}})}));
    fake.reply(FakeReply::sse_data({text_chunk("Read it.")}));
    const uintmax_t before = saved_size();

    const bool measured = reset_peak();
    const size_t resident = status_kb("VmRSS");
    run_turn("Read the big file");
    const size_t peak = status_kb("VmHWM");

    const Json results = stored_tool_results();
    ASSERT_EQ(results.size(), 1u) << dump_json(results).substr(0, 2000);
    const std::string stored = results[0]["content"].get<std::string>();
    EXPECT_TRUE(stored == sent_tool_content()) << "the conversation holds exactly what the model was given ("
                                                << stored.size() << " bytes stored, " << sent_tool_content().size()
                                                << " sent: " << sent_tool_content().substr(0, 300) << " | " << stored.substr(0, 300);
    EXPECT_LE(utf8_length(stored), kToolResultChars);
    EXPECT_TRUE(stored.starts_with(file.string() + " (104857600 bytes)\n----\na line of text")) << stored.substr(0, 200);
    EXPECT_NE(stored.find(" more chars truncated)"), std::string::npos) << "the cut is said";
    const auto shown = mirror->of_type("tool_result");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(shown[0]["result"] == stored) << "the panel is shown what is stored";

    EXPECT_LT(saved_size() - before, uintmax_t{1} << 20) << "bytes the store file grew by";
    if (!measured) GTEST_SKIP() << "the peak could not be reset here";
    RecordProperty("peak_growth_kb", std::to_string(peak - std::min(peak, resident)));
    EXPECT_LT(peak - std::min(peak, resident), size_t{300} << 10) << "kB more at the turn's peak";
}

TEST_F(ToolResultStore, ALargeMcpResultIsStoredAsTheModelWasGivenIt) {
    Json server = Json::object();
    server["id"] = "a";
    server["name"] = "Server a";
    server["enabled"] = true;
    server["command"] = VELMORA_FAKE_MCP_SERVER;
    server["args"] = Json::array({"--tool", "huge"});
    write_settings({{"mcpServers", Json::array({server})}});
    run_task(manager->sync_mcp_servers(brain));
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!brain->tool_registry.copy()->mcp_route()->has_tool("mcp__a__huge") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(brain->tool_registry.copy()->mcp_route()->has_tool("mcp__a__huge"));
    fake.reply(FakeReply::sse_data({tool_chunk("mcp__a__huge", {{"bytes", 5000000}})}));
    fake.reply(FakeReply::sse_data({text_chunk("Done.")}));
    const uintmax_t before = saved_size();
    run_turn("Call the server");

    const Json results = stored_tool_results();
    ASSERT_EQ(results.size(), 1u);
    const std::string stored = results[0]["content"].get<std::string>();
    EXPECT_TRUE(stored == sent_tool_content()) << stored.size() << " bytes stored";
    EXPECT_LE(utf8_length(stored), kToolResultChars);
    EXPECT_TRUE(stored.starts_with("xxxx"));
    EXPECT_TRUE(stored.ends_with(" more chars truncated)")) << stored.substr(stored.size() > 100 ? stored.size() - 100 : 0);
    EXPECT_LT(saved_size() - before, uintmax_t{100} << 10);
}

}  // namespace
}  // namespace velmora
