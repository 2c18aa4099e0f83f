// The engine's server process with the stand-in llama-server on PATH: its command line and
// environment, the port and key in settings.local, a chat answered only with that key, the exit
// and kill texts, a stop while starting, and no program at all.
#include "local_engine/engine_process.hpp"

#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/net/http_client.hpp"
#include "support/engine_fixture.hpp"
#include "support/run_task.hpp"
#include "test_paths.hpp"
#include "util/json.hpp"

namespace velmora {
namespace {

using testing::read_file;
using testing::write_file;

bool process_gone(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!std::filesystem::exists("/proc/" + std::to_string(pid))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The folder of the stand-in exists before the engine that searches it.
struct StandInFolder {
    testing::TempDir bin;
};

struct EngineProcessTest : StandInFolder, testing::EngineFixture {
    EngineProcessTest() : EngineFixture(options_with_path(bin.path())) {
        std::filesystem::create_symlink(VELMORA_FAKE_LLAMA_SERVER, bin / "llama-server");
        record = data / "record.json";
        ::setenv("FAKE_LLAMA_RECORD", record.c_str(), 1);
        ::unsetenv("FAKE_LLAMA_MODE");
        model = testing::test_model("m", "https://h/m.gguf", "model bytes");
        write_file(model_gguf_path(engine->models_dir, model), "model bytes");
        write_file(model_ok_path(engine->models_dir, model), ascii_lower(model.sha256));
        install({model});
    }
    ~EngineProcessTest() override {
        ::unsetenv("FAKE_LLAMA_RECORD");
        ::unsetenv("FAKE_LLAMA_MODE");
    }
    static EngineOptions options_with_path(const std::filesystem::path& dir) {
        EngineOptions o = testing::quick_engine_options();
        o.search_path = "relative:" + dir.string();
        return o;
    }
    void mode(const char* m) { ::setenv("FAKE_LLAMA_MODE", m, 1); }
    // What the stand-in recorded once it is there; null when it never came.
    Json recorded(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto r = parse_json(read_file(record)); r && r->is_object() && r->contains("pid")) return *r;
            if (std::chrono::steady_clock::now() > deadline) return Json();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::filesystem::path record;
    LocalModel model;
};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

TEST_F(EngineProcessTest, StartsWithTheKeyInTheEnvironmentAndAnswersOnlyThatKey) {
    const Json starting = local("local_start", {{"modelId", "m"}}).value();
    EXPECT_EQ(starting["state"], "starting");
    EXPECT_EQ(starting["port"], 0);
    const Json running = wait_state("running");
    const uint16_t port = running["port"].get<uint16_t>();
    const std::string key = running["apiKey"];
    ASSERT_NE(port, 0);

    const Json rec = recorded();
    const std::vector<std::string> expected = {"-m",
                                               model_gguf_path(engine->models_dir, model).string(),
                                               "--host",
                                               "127.0.0.1",
                                               "--port",
                                               std::to_string(port),
                                               "-c",
                                               "16384",
                                               "--cache-type-k",
                                               "q8_0",
                                               "--cache-type-v",
                                               "q8_0",
                                               "--parallel",
                                               "1",
                                               "--jinja",
                                               "--no-webui"};
    ASSERT_EQ(rec["argv"].size(), expected.size() + 1);
    EXPECT_EQ(rec["argv"][0], (bin / "llama-server").string());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(rec["argv"][i + 1], expected[i]) << i;
    for (const auto& a : rec["argv"]) EXPECT_EQ(a.get<std::string>().find(key), std::string::npos);
    EXPECT_NE(std::find(rec["env"].begin(), rec["env"].end(), Json("LLAMA_API_KEY")), rec["env"].end());
    EXPECT_EQ(rec["cwd"], bin.path().string());
    EXPECT_EQ(rec["stdin_null"], true);
    const pid_t pid = rec["pid"].get<pid_t>();
    EXPECT_EQ(read_file(engine->pid_path), std::to_string(pid));

    // A version-4 shaped key, in settings.local with the port.
    ASSERT_EQ(key.size(), 64u);
    for (char c : key) EXPECT_TRUE(is_hex(c));
    for (size_t at : {12u, 44u}) EXPECT_EQ(key[at], '4');
    for (size_t at : {16u, 48u}) EXPECT_NE(std::string("89ab").find(key[at]), std::string::npos);
    EXPECT_EQ(settings_local(), Json({{"modelId", "m"}, {"port", port}, {"running", true}, {"apiKey", key}}));

    auto client = HttpClient::create().value();
    auto chat = [&](const std::string& bearer) {
        HttpRequest req = HttpRequest::post_json("http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions",
                                                 Json({{"messages", Json::array()}}),
                                                 {{"Authorization", "Bearer " + bearer}});
        auto r = testing::run_task(runtime, client->send(std::move(req)));
        return r ? r->status() : -1;
    };
    EXPECT_EQ(chat(key), 200);
    EXPECT_EQ(chat(std::string(64, '0')), 401);

    // The running model started again: nothing happens.
    views.clear_records();
    const Json again = local("local_start", {{"modelId", "m"}}).value();
    EXPECT_EQ(again["state"], "running");
    EXPECT_EQ(again["apiKey"], key);
    EXPECT_TRUE(events("local-llm").empty());
    EXPECT_EQ(recorded()["pid"], pid);

    // Killed from outside: the error within a watcher period, no pid file, no zombie.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    const Json error = wait_state("error", std::chrono::seconds(5));
    EXPECT_EQ(error["error"], "the local engine stopped unexpectedly (signal: 9 (SIGKILL))");
    EXPECT_EQ(error["modelId"], "m");
    EXPECT_EQ(settings_local(), Json({{"modelId", "m"}, {"port", 0}, {"running", false}, {"apiKey", ""}}));
    EXPECT_FALSE(std::filesystem::exists(engine->pid_path));
    EXPECT_TRUE(process_gone(pid));
}

TEST_F(EngineProcessTest, ExitTextsCarryTheLastFortyLines) {
    struct Case {
        const char* mode;
        std::string message;
    };
    std::string last40;
    for (int i = 11; i <= 50; ++i) last40 += (i > 11 ? "\n" : "") + std::string("line ") + std::to_string(i);
    const std::string head = "the local engine exited (exit status: 1). Last output:\n";
    const std::vector<Case> cases = {
        {"exit-after-50", head + last40},
        {"long-line", head + "main: fake llama-server starting\n" + std::string(kEngineMaxLine, 'x')},
        {"invalid-utf8", head + "main: fake llama-server starting\nbad \xEF\xBF\xBD\xEF\xBF\xBD bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        mode(c.mode);
        ASSERT_TRUE(local("local_start", {{"modelId", "m"}}));
        const Json end = wait_state("error");
        EXPECT_EQ(end["error"], c.message);
        EXPECT_EQ(settings_local()["running"], false);
        EXPECT_FALSE(std::filesystem::exists(engine->pid_path));
        const pid_t pid = recorded()["pid"].get<pid_t>();
        EXPECT_TRUE(process_gone(pid));
        std::filesystem::remove(record);
    }
}

TEST_F(EngineProcessTest, AStopWhileStartingKillsTheServerAndTheStartChangesNothingLater) {
    mode("never-ready");
    EXPECT_EQ(local("local_start", {{"modelId", "m"}}).value()["state"], "starting");
    const Json rec = recorded();
    ASSERT_TRUE(rec.contains("pid")) << "the stand-in never started";
    const pid_t pid = rec["pid"].get<pid_t>();
    EXPECT_EQ(local("local_start", {{"modelId", "m"}}).error(), "Another download or start is already in progress.");
    EXPECT_EQ(local("local_stop").value()["state"], "idle");
    EXPECT_TRUE(process_gone(pid));
    // Nothing of the start may come after it has ended.
    ASSERT_TRUE(engine->tasks.wait_all(std::chrono::seconds(20))) << "the start never ended";
    EXPECT_EQ(local("local_status").value()["state"], "idle");
    EXPECT_FALSE(std::filesystem::exists(engine->pid_path));
    EXPECT_EQ(settings_local()["running"], false);
}

TEST_F(EngineProcessTest, NotDownloadedOrNoProgramAtAll) {
    std::filesystem::remove(model_ok_path(engine->models_dir, model));
    EXPECT_EQ(local("local_start", {{"modelId", "m"}}).error(), "Download this model first.");
    write_file(model_ok_path(engine->models_dir, model), ascii_lower(model.sha256));
    std::filesystem::remove(bin / "llama-server");
    write_file(engine->pid_path, "99");
    ASSERT_TRUE(local("local_start", {{"modelId", "m"}}));
    const Json end = wait_state("error");
    EXPECT_EQ(end["error"],
              "this build of the app does not include the local engine — install the desktop installer from the "
              "download page to use local models. On Linux, put llama-server (from llama.cpp) on the PATH or in a "
              "llama-runtime folder beside AI Velmora.");
    EXPECT_FALSE(std::filesystem::exists(engine->pid_path));
    // Not busy any more.
    EXPECT_EQ(local("local_delete", {{"modelId", "nope"}}).error(), "That model is not in the catalogue.");
}

TEST(EngineExecutable, FolderThenPathAndOnlyExecutableFiles) {
    testing::TempDir dir;
    const auto runtime_a = dir / "a";
    const auto runtime_b = dir / "b";
    const auto on_path = dir / "bin";
    write_file(runtime_a / "llama-runtime" / "llama-server.exe", "not executable");
    write_file(runtime_b / "llama-runtime" / "llama-server", "#!/bin/sh\n");
    write_file(on_path / "llama-server", "#!/bin/sh\n");
    std::filesystem::permissions(runtime_b / "llama-runtime" / "llama-server", std::filesystem::perms::owner_all);
    std::filesystem::permissions(on_path / "llama-server", std::filesystem::perms::owner_all);
    EXPECT_EQ(find_engine_executable({runtime_a, runtime_b}, on_path.string()),
              runtime_b / "llama-runtime" / "llama-server");
    EXPECT_EQ(find_engine_executable({runtime_a}, "bin:" + on_path.string()), on_path / "llama-server");
    EXPECT_EQ(find_engine_executable({runtime_a}, "bin"), std::nullopt);
}

TEST(EngineExitText, StandardWording) {
    EXPECT_EQ(exit_status_text(ExitStatus{1, 0, false}), "exit status: 1");
    EXPECT_EQ(exit_status_text(ExitStatus{0, 9, false}), "signal: 9 (SIGKILL)");
    EXPECT_EQ(exit_status_text(ExitStatus{0, 6, true}), "signal: 6 (SIGABRT) (core dumped)");
}

}  // namespace
}  // namespace velmora
