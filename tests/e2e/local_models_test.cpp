// Local models in the real program, with the stand-in llama-server on PATH: the catalogue from a
// fake cloud whose model address is https on this computer ("localhost"), the download with its
// progress in the Models section, Start, a chat with provider "local" answered by the server, the server killed
// and the error shown, and settings.local saying not running after a restart; the program killed
// leaves no server behind. With VELMORA_TEST_LLAMA_SERVER and VELMORA_TEST_GGUF, the same start
// and chat against a real llama-server.
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "panel_program.hpp"
#include "test_paths.hpp"
#include "util/sha256.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeChunk;
using testing::FakeReply;

std::string model_bytes(size_t n) {
    std::string s(n, '\0');
    std::mt19937 gen(11);
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

Json catalogue_entry(const std::string& id, const std::string& url, const std::string& bytes) {
    return Json{{"id", id},     {"name", "E2E model"}, {"desc", "A model for the tests."}, {"size", bytes.size()},
                {"minRamGb", 1}, {"url", url},         {"sha256", sha256_hex(bytes)}};
}

std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool gone(pid_t pid, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!std::filesystem::exists("/proc/" + std::to_string(pid))) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

class LocalModels : public testing::PanelProgram {
protected:
    // The server the program finds as "llama-server" on PATH: the stand-in, or the named one.
    void put_on_path(const std::string& server) {
        std::filesystem::create_symlink(server, bin / "llama-server");
        const char* path = std::getenv("PATH");
        program_env["PATH"] = bin.path().string() + ":" + (path ? path : "/usr/bin:/bin");
        program_env["LLAMA_ARG_THREADS"] = "1";
    }
    // A downloaded model and a catalogue file naming it, as a download leaves them.
    void install_model(const std::string& id, const std::string& bytes) {
        const auto data = home.path() / ".local/share/com.tarnwicksystems.zezovoverar";
        std::filesystem::create_directories(data / "models");
        std::ofstream(data / "models" / (id + ".gguf"), std::ios::binary) << bytes;
        std::ofstream(data / "models" / (id + ".ok"), std::ios::binary) << sha256_hex(bytes);
        const Json catalogue{{"version", 1},
                             {"models", Json::array({catalogue_entry(id, "https://127.0.0.1/x.gguf", bytes)})}};
        std::ofstream(data / "local-models-manifest.json") << dump_json(catalogue);
    }
    void show_models() {
        eval("options", "location.hash = '#models'; return true;");
        ASSERT_TRUE(wait_until("options", "return document.body.dataset.section === 'models';"));
    }
    void click_action(const std::string& model, const std::string& action) {
        const std::string selector = "#models-list [data-model='" + model + "'] [data-action='" + action + "']";
        ASSERT_TRUE(wait_until("options", "return !!document.querySelector(\"" + selector + "\");"));
        EXPECT_EQ(eval("options", "document.querySelector(\"" + selector + "\").click(); return true;"), true);
    }
    std::string model_state(const std::string& model) {
        return text_of("options", "#models-list [data-model='" + model + "'] .model-state");
    }
    ::testing::AssertionResult wait_model_state(const std::string& model, const std::string& want,
                                                std::chrono::milliseconds t = 30s) {
        return wait_until("options",
                          "const e = document.querySelector(\"#models-list [data-model='" + model +
                              "'] .model-state\"); return !!e && e.textContent === " + dump_json(Json(want)) + ";",
                          t);
    }
    Json settings_local() { return eval("sidebar", "return ((await chrome.storage.local.get('settings')).settings || {}).local || null;"); }
    pid_t server_pid() { return std::stoi(read_text(program->data_dir() / "llama-server.pid")); }
    // The provider "local" chosen as the Models section says, with the model name left empty as
    // the Providers form leaves it: the call names the running model.
    void chat_with_local(const std::string& expected_reply) {
        eval("sidebar", "const s = (await chrome.storage.local.get('settings')).settings || {};"
                        "s.provider = 'local'; s.permissionMode = 'ask';"
                        "s.models = Object.assign({}, s.models, { local: '' });"
                        "await chrome.storage.local.set({ settings: s }); return true;");
        send("Hello");
        if (expected_reply.empty())
            ASSERT_TRUE(wait_until("sidebar", "const m = [...document.querySelectorAll('#messages .msg.assistant')].pop();"
                                              "return !!m && m.textContent.trim().length > 0 && !m.classList.contains('error');",
                                   60s));
        else
            ASSERT_TRUE(wait_for_text("sidebar", "#messages .msg.assistant", expected_reply))
                << eval("sidebar", "return document.getElementById('messages').innerText;") << "\n"
                << dump_json(eval("sidebar", "return (await chrome.storage.local.get('settings')).settings;"));
    }


    testing::TempDir bin;
};

TEST_F(LocalModels, DownloadStartChatAndAServerThatDies) {
    put_on_path(VELMORA_FAKE_LLAMA_SERVER);
    // The test authority names hosts, not addresses: the file is fetched from "localhost".
    const auto cert = testing::make_test_certificate("localhost");
    const auto ca = home.path() / "test-ca.pem";
    std::ofstream(ca) << cert.cert_pem;
    program_env["VELMORA_TEST_CA_FILE"] = ca.string();
    testing::FakeProvider files("127.0.0.1", cert);
    const std::string bytes = model_bytes(1u << 20);
    FakeReply file;
    for (size_t at = 0; at < bytes.size(); at += 32 * 1024) file.chunks.push_back({20ms, bytes.substr(at, 32 * 1024)});
    files.always(file);
    const Json catalogue{{"version", 1},
                         {"models", Json::array({catalogue_entry(
                                        "e2e-model", "https://localhost:" + std::to_string(files.port()) + "/models/e2e.gguf",
                                        bytes)})}};
    fake.respond([catalogue](const testing::CapturedRequest& r) {
        if (r.path() == "/api/desktop/local-models") return FakeReply::json(200, catalogue);
        return testing::title_reply();
    });
    ASSERT_NO_FATAL_FAILURE(start());
    eval("sidebar", "const s = (await chrome.storage.local.get('settings')).settings || {};"
                    "s.cloud = { baseUrl: " + dump_json(Json(fake.url("/"))) + " };"
                    "await chrome.storage.local.set({ settings: s }); return true;");
    ASSERT_NO_FATAL_FAILURE(open_options());
    ASSERT_NO_FATAL_FAILURE(show_models());
    ASSERT_TRUE(wait_model_state("bonsai-8b", "Not downloaded"));
    eval("options", "document.getElementById('models-refresh').click(); return true;");
    ASSERT_TRUE(wait_model_state("e2e-model", "Not downloaded"));

    click_action("e2e-model", "download");
    ASSERT_TRUE(wait_until("options", "const p = document.querySelector(\"#models-list [data-model='e2e-model'] progress\");"
                                      "return !!p && p.value > 0;"));
    ASSERT_NO_FATAL_FAILURE(snapshot_options("models-downloading"));
    ASSERT_TRUE(wait_model_state("e2e-model", "Downloaded", 60s));

    click_action("e2e-model", "start");
    ASSERT_TRUE(wait_model_state("e2e-model", "Running"));
    const Json local = settings_local();
    EXPECT_EQ(local["running"], true);
    EXPECT_EQ(local["apiKey"].get<std::string>().size(), 64u);
    ASSERT_NO_FATAL_FAILURE(snapshot_options("models-running"));
    ASSERT_NO_FATAL_FAILURE(chat_with_local("Hello from the local model."));

    const pid_t pid = server_pid();
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(wait_until("options", "const e = document.getElementById('models-error');"
                                      "return !e.hidden && e.textContent === "
                                      "'The local model stopped unexpectedly (it was ended by signal 9). Start it again to go on using it.';"));
    EXPECT_TRUE(gone(pid));
    ASSERT_NO_FATAL_FAILURE(snapshot_options("models-error"));

    ASSERT_NO_FATAL_FAILURE(restart());
    const Json after = settings_local();
    EXPECT_EQ(after["running"], false);
    EXPECT_EQ(after["port"], 0);
    EXPECT_EQ(after["apiKey"], "");
}

// Nothing answers on a closed loopback port: the refresh and the download both fail there, and
// the Models section says what failed in words.
TEST_F(LocalModels, AFailedRefreshAndAFailedDownloadSayWhatFailed) {
    uint16_t closed = 0;
    {
        testing::FakeProvider gone;
        closed = gone.port();
    }
    const auto data = home.path() / ".local/share/com.tarnwicksystems.zezovoverar";
    std::filesystem::create_directories(data);
    const Json catalogue{{"version", 1},
                         {"models", Json::array({catalogue_entry("unreachable",
                                                                 "https://127.0.0.1:" + std::to_string(closed) + "/m.gguf",
                                                                 "bytes")})}};
    std::ofstream(data / "local-models-manifest.json") << dump_json(catalogue);
    ASSERT_NO_FATAL_FAILURE(start());
    eval("sidebar", "const s = (await chrome.storage.local.get('settings')).settings || {};"
                    "s.provider = 'local'; s.cloud = { baseUrl: 'http://127.0.0.1:" + std::to_string(closed) + "' };"
                    "await chrome.storage.local.set({ settings: s }); return true;");
    ASSERT_NO_FATAL_FAILURE(open_options());
    ASSERT_NO_FATAL_FAILURE(show_models());
    ASSERT_TRUE(wait_model_state("unreachable", "Not downloaded"));

    eval("options", "document.getElementById('models-refresh').click(); return true;");
    ASSERT_TRUE(wait_for_text("options", "#models-status",
                              "Could not reach AI Velmora to refresh the model list: the server could not be reached "
                              "(the connection was refused)."));
    EXPECT_EQ(model_state("unreachable"), "Not downloaded") << "the list it had stays";

    click_action("unreachable", "download");
    ASSERT_TRUE(wait_model_state("unreachable", "Download stopped"));
    ASSERT_TRUE(wait_for_text("options", "#models-error", "The download stopped: the model's host could not be reached."));
    ASSERT_NO_FATAL_FAILURE(snapshot_options("models-download-failed"));

    eval("options", "location.hash = '#providers'; return true;");
    ASSERT_TRUE(wait_until("options", "return document.body.dataset.section === 'providers';"));
    // The name may stay empty: the call then names the model started under Models.
    EXPECT_EQ(eval("options", "return document.getElementById('model').placeholder;"), "The model started under Models");
    ASSERT_NO_FATAL_FAILURE(snapshot_options("providers-local"));
}

TEST_F(LocalModels, TheProgramKilledLeavesNoServer) {
    put_on_path(VELMORA_FAKE_LLAMA_SERVER);
    install_model("kept", "model bytes");
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(wait_until("sidebar", "const p = await window.__VELMORA__.invoke('local_start', { modelId: 'kept' });"
                                      "return p.state === 'starting' || p.state === 'running';"));
    ASSERT_TRUE(wait_until("sidebar", "return (await window.__VELMORA__.invoke('local_status')).state === 'running';"));
    const pid_t pid = server_pid();
    ASSERT_TRUE(program->send_signal(SIGKILL).has_value());
    ASSERT_TRUE(program->wait_exit(10s).has_value());
    EXPECT_TRUE(gone(pid)) << "the server outlived the program";
}

TEST_F(LocalModels, ARealServerStartsAndAnswers) {
    const char* server = std::getenv("VELMORA_TEST_LLAMA_SERVER");
    const char* gguf = std::getenv("VELMORA_TEST_GGUF");
    if (!server || !*server || !gguf || !*gguf) GTEST_SKIP() << "set VELMORA_TEST_LLAMA_SERVER and VELMORA_TEST_GGUF";
    put_on_path(server);
    install_model("real", read_text(gguf));
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(wait_until("sidebar", "const p = await window.__VELMORA__.invoke('local_start', { modelId: 'real' });"
                                      "return p.state === 'starting' || p.state === 'running';"));
    ASSERT_TRUE(wait_until("sidebar", "return (await window.__VELMORA__.invoke('local_status')).state === 'running';", 60s));
    ASSERT_NO_FATAL_FAILURE(chat_with_local(""));
}

}  // namespace
}  // namespace velmora
