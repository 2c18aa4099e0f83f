// The store across a real quit and restart: the file is written at exit, secrets go to the
// session's keychain and come back on the next start. With a keychain that refuses or never
// answers, no secret is lost silently and start-up does not wait for it; on a full disk the
// pages say that changes are not being saved.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "shell/store/secret_vault.hpp"
#include "shell/store/store_file.hpp"
#include "support/fake_secret_service.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "test_paths.hpp"

namespace velmora {
namespace {

using testing::FakeSecretService;
using testing::Program;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Logout, shutdown and Ctrl+C: a change made just before the signal is on disk, and the program
// ends with status 0 as from its own Quit.
TEST(StoreAcrossRestarts, AValueWrittenJustBeforeATerminationSignalIsSaved) {
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        Program program;
        auto started = program.start();
        ASSERT_TRUE(started.has_value()) << started.error();
        auto set = program.eval("sidebar",
                                "await window.__VELMORA__.invoke('storage_set', {area: 'local', items: "
                                "{lastWords: 'signal " + std::to_string(signal_number) + "'}}); return true;");
        ASSERT_TRUE(set.has_value()) << set.error();
        ASSERT_TRUE(program.send_signal(signal_number).has_value());
        auto code = program.wait_exit(std::chrono::seconds(15));
        ASSERT_TRUE(code.has_value()) << code.error() << program.output();
        EXPECT_EQ(*code, 0) << "signal " << signal_number;
        const Json saved = parse_json(testing::read_text_file(program.data_dir() / kStoreFileName)).value();
        EXPECT_EQ(saved["lastWords"], "signal " + std::to_string(signal_number)) << program.output();
    }
}

TEST(StoreAcrossRestarts, ValuesAndSecretsSurviveAQuitRightAfterTheChange) {
    testing::TempDir home;
    Program::Options options;
    options.home = home.path();
    {
        Program program(options);
        auto started = program.start();
        ASSERT_TRUE(started.has_value()) << started.error();
        auto set = program.eval("sidebar",
                                "await window.__VELMORA__.invoke('storage_set', {area: 'local', items: "
                                "{greeting: 'hello', settings: {keys: {openai: 'sk-e2e'}}}}); return true;");
        ASSERT_TRUE(set.has_value()) << set.error();
        auto code = program.quit();  // at once: the writer's quiet time has not passed
        ASSERT_TRUE(code.has_value()) << code.error();

        const Json saved = parse_json(testing::read_text_file(program.data_dir() / kStoreFileName)).value();
        EXPECT_EQ(saved["greeting"], "hello");
        EXPECT_EQ(saved["settings"]["keys"]["openai"], std::string(kVaultMarker)) << program.output();
    }
    Program again(options);
    auto started = again.start();
    ASSERT_TRUE(started.has_value()) << started.error();
    // The shell keeps keys of its own in the area too (the tab session), so ask for these two.
    auto got = again.eval("sidebar",
                          "return await window.__VELMORA__.invoke('storage_get', {area: 'local', "
                          "keys: ['greeting', 'settings']});");
    ASSERT_TRUE(got.has_value()) << got.error();
    // The brain's start-up completes the settings with their defaults; the key itself is kept.
    EXPECT_EQ((*got)["greeting"], "hello");
    EXPECT_EQ((*got)["settings"]["keys"]["openai"], "sk-e2e");
}

// The program on a desktop whose keychain is the fake service on a bus of its own.
struct StoreWithAFaultyKeychain : ::testing::Test {
    testing::TempDir home;
    std::unique_ptr<FakeSecretService> keychain;
    std::unique_ptr<Program> program;

    void start(FakeSecretService::Mode mode, const Json& stored) {
        keychain = std::make_unique<FakeSecretService>(mode, home / "keychain-bus");
        auto bus = keychain->start();
        ASSERT_TRUE(bus.has_value()) << bus.error();
        Program::Options options;
        options.home = home.path();
        options.env["DBUS_SESSION_BUS_ADDRESS"] = keychain->address();
        program = std::make_unique<Program>(options);
        testing::write_text_file(program->data_dir() / kStoreFileName, dump_json(stored));
        auto started = program->start();
        ASSERT_TRUE(started.has_value()) << started.error();
    }
    Json saved() const { return parse_json(testing::read_text_file(program->data_dir() / kStoreFileName)).value(); }
    // What a trusted page's keychain notice shows: its text and the secrets it names.
    Json notice(const std::string& label) {
        auto r = program->eval(label, "const n = document.getElementById('keychain-notice');"
                                      "return {hidden: n.hidden, text: n.textContent, unsaved: n.dataset.unsaved || '',"
                                      " unread: n.dataset.unread || ''};");
        EXPECT_TRUE(r.has_value()) << label << ": " << r.error();
        return r ? *r : Json();
    }
};

TEST_F(StoreWithAFaultyKeychain, RefusedSecretsAreNeverLostSilently) {
    start(FakeSecretService::Mode::refusing,
          Json{{"cloudSession", {{"token", "t-old"}}}, {"settings", {{"keys", {{"anthropic", "sk-old"}}}}}});
    // The plain secrets of the older file stay there: the keychain never took them.
    EXPECT_EQ(saved()["cloudSession"]["token"], "t-old") << program->output();
    EXPECT_EQ(saved()["settings"]["keys"]["anthropic"], "sk-old");

    // A new key the keychain refuses lives for this run, and both pages say so.
    auto set = program->eval("sidebar", R"(
        const api = window.__VELMORA__;
        const settings = (await api.invoke('storage_get', {area: 'local', keys: ['settings']})).settings;
        settings.keys.openai = 'sk-new';
        await api.invoke('storage_set', {area: 'local', items: {settings}});
        return true;)");
    ASSERT_TRUE(set.has_value()) << set.error();
    ASSERT_TRUE(program->wait_until("sidebar", "return document.getElementById('keychain-notice').dataset.unsaved === "
                                               "'settings.keys.openai';").has_value())
        << program->output();
    const Json sidebar = notice("sidebar");
    EXPECT_EQ(sidebar["hidden"], false);
    EXPECT_TRUE(sidebar["text"].get<std::string>().starts_with("Secrets cannot be saved on this desktop")) << sidebar;
    ASSERT_TRUE(program->request(Json{{"op", "tray-menu"}, {"id", "settings"}}).has_value());
    ASSERT_TRUE(program->wait_until("options", "return document.readyState === 'complete' && "
                                               "document.getElementById('keychain-notice').dataset.unsaved === "
                                               "'settings.keys.openai';", 20s).has_value());
    EXPECT_EQ(notice("options")["text"], sidebar["text"]);
    auto got = program->eval("sidebar", "return (await window.__VELMORA__.invoke('storage_get', "
                                        "{area: 'local', keys: ['settings']})).settings.keys.openai;");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, "sk-new");

    auto code = program->quit();
    ASSERT_TRUE(code.has_value()) << code.error();
    EXPECT_EQ(*code, 0);
    const Json file = saved();
    EXPECT_EQ(file["cloudSession"]["token"], "t-old");
    EXPECT_EQ(file["settings"]["keys"]["anthropic"], "sk-old");
    EXPECT_FALSE(file["settings"]["keys"].contains("openai")) << file;
    const std::string log = program->output();
    EXPECT_NE(log.find("[store] settings.keys.openai kept out of the store file: OS keychain unavailable"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("sk-new"), std::string::npos) << log;
    EXPECT_GT(keychain->calls(), 0);
}

TEST_F(StoreWithAFaultyKeychain, AKeychainThatNeverAnswersDoesNotHoldStartUp) {
    const std::string marker(kVaultMarker);
    const Json stored = {{"greeting", "hello"}, {"cloudSession", marker}, {"settings", {{"keys", {{"openai", marker}}}}}};
    // Program::start allows 20 s: far less than libsecret's own waits for a service that never
    // answers, far more than the program's limit.
    start(FakeSecretService::Mode::silent, stored);
    auto got = program->eval("sidebar", "return await window.__VELMORA__.invoke('storage_get', {area: 'local', "
                                        "keys: ['greeting', 'cloudSession', 'settings']});");
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ((*got)["greeting"], "hello");
    EXPECT_EQ((*got)["cloudSession"], "");
    EXPECT_EQ((*got)["settings"]["keys"]["openai"], "");
    ASSERT_TRUE(program->wait_until("sidebar", "return !document.getElementById('keychain-notice').hidden;").has_value());
    const Json shown = notice("sidebar");
    EXPECT_EQ(shown["unread"], "cloudSession,settings.keys.openai");
    EXPECT_TRUE(shown["text"].get<std::string>().starts_with("Saved secrets could not be read from the keychain")) << shown;
    EXPECT_NE(program->output().find("[store] the keychain did not answer within 5000 ms; starting without cloudSession, "
                                     "settings.keys.openai"),
              std::string::npos)
        << program->output();
    EXPECT_GT(keychain->calls(), 0);

    auto code = program->quit();
    ASSERT_TRUE(code.has_value()) << code.error() << program->output();
    EXPECT_EQ(*code, 0);
    // The markers stay, so the secrets come back once the keychain answers again.
    const Json file = saved();
    EXPECT_EQ(file["cloudSession"], marker);
    EXPECT_EQ(file["settings"]["keys"]["openai"], marker);
}

// A keychain that never answers once held every save, and the quit, for as long as libsecret
// waited on it. The file is saved without the secret the keychain has not stored, and the quit
// ends within its bound.
TEST_F(StoreWithAFaultyKeychain, AKeychainThatNeverAnswersHoldsUpNeitherSavingNorQuitting) {
    start(FakeSecretService::Mode::silent, Json{{"greeting", "hello"}});
    auto set = program->eval("sidebar", R"(
        const api = window.__VELMORA__;
        const settings = (await api.invoke('storage_get', {area: 'local', keys: ['settings']})).settings || {};
        settings.keys = Object.assign({}, settings.keys, {openai: 'sk-unanswered'});
        await api.invoke('storage_set', {area: 'local', items: {settings, greeting: 'saved'}});
        return true;)");
    ASSERT_TRUE(set.has_value()) << set.error();
    for (int i = 0; i < 400 && saved()["greeting"] != "saved"; ++i) std::this_thread::sleep_for(50ms);
    const Json file = saved();
    ASSERT_EQ(file["greeting"], "saved") << "the save waited on the keychain\n" << program->output();
    EXPECT_FALSE(file["settings"]["keys"].contains("openai")) << file;
    EXPECT_GT(keychain->calls(), 0);

    auto code = program->quit();
    ASSERT_TRUE(code.has_value()) << code.error() << program->output();
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(saved()["greeting"], "saved");
    const std::string log = program->output();
    EXPECT_NE(log.find("[store] settings.keys.openai kept out of the store file: the keychain did not store it within "
                       "2000 ms"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("sk-unanswered"), std::string::npos) << log;
}

// The program's data folder on a small disk of its own: a tmpfs mounted in a mount namespace of
// the program's own (unshare), which the test reaches through /proc/<pid>/root and fills with a
// file of its own, as another program would. Where such namespaces are not allowed, a folder is
// put in the place of the store's ".tmp" sibling instead: every save fails the same way until it
// is removed, as on a full disk, with its own reason.
struct StoreOnAFullDisk : ::testing::Test {
    testing::TempDir home;
    std::unique_ptr<Program> program;
    fs::path data;
    bool own_disk = false;

    static bool namespaces_allowed(const fs::path& dir) {
        const std::string probe = "unshare -rm sh -c 'mount -t tmpfs -o size=64k velmora-probe \"$0\"' '" +
                                  dir.string() + "' >/dev/null 2>&1";
        return std::system(probe.c_str()) == 0;
    }

    void start() {
        Program::Options options;
        options.home = home.path();
        data = Program(options).data_dir();
        fs::create_directories(data);
        own_disk = namespaces_allowed(data);
        if (own_disk) {
            options.wrapper = {"unshare", "-rm", "sh", "-c",
                               "mount -t tmpfs -o size=4m,mode=0700 velmora-data \"$0\" && exec \"$1\"", data.string()};
        }
        program = std::make_unique<Program>(options);
        auto started = program->start();
        ASSERT_TRUE(started.has_value()) << started.error();
    }
    // The data folder as the program sees it.
    fs::path disk() const { return own_disk ? fs::path("/proc/" + std::to_string(program->pid()) + "/root") / data.relative_path() : data; }
    std::string stored_text() const { return testing::read_text_file(disk() / kStoreFileName); }

    fs::path tmp_sibling() const { return disk() / (std::string(kStoreFileName) + ".tmp"); }
    // What the pages say while saves fail.
    std::string failure_notice() const {
        return own_disk ? "Changes cannot be saved: the disk is full."
                        : "Changes cannot be saved: a folder is in the place of the file.";
    }

    void fill_the_disk() {
        if (!own_disk) {
            fs::create_directories(tmp_sibling());
            return;
        }
        const int fd = ::open((disk() / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const std::string block(1 << 16, 'x');
        int err = 0;
        while (err == 0) {
            if (::write(fd, block.data(), block.size()) < 0) err = errno;
        }
        ::close(fd);
        ASSERT_EQ(err, ENOSPC) << std::strerror(err);
    }
    void free_the_disk() {
        if (own_disk) fs::remove(disk() / "filler");
        else fs::remove_all(tmp_sibling());
    }

    // A change of the settings as the pages make one.
    void set_max_steps(int steps) {
        auto set = program->eval("sidebar", "const settings = (await chrome.storage.local.get('settings')).settings || {};"
                                            "settings.maxSteps = " + std::to_string(steps) + ";"
                                            "await chrome.storage.local.set({settings}); return true;");
        ASSERT_TRUE(set.has_value()) << set.error();
    }
    // Waits until the page's save notice shows `text` ("": until it is hidden).
    void wait_for_notice(const std::string& label, const std::string& text) {
        const std::string body = "const n = document.getElementById('save-notice');"
                                 "return !!n && (n.hidden ? '' : n.textContent) === " + dump_json(Json(text)) + ";";
        ASSERT_TRUE(program->wait_until(label, body).has_value()) << label << " never showed \"" << text << "\"\n"
                                                                  << program->output();
    }
    void snapshot(const std::string& label, const std::string& name) {
        const fs::path dir = VELMORA_ARTIFACT_DIR;
        fs::create_directories(dir);
        auto shot = program->request(Json{{"op", "snapshot"}, {"label", label}, {"path", (dir / name).string()}});
        EXPECT_TRUE(shot.has_value()) << shot.error();
    }
};

TEST_F(StoreOnAFullDisk, ThePagesSayChangesCannotBeSavedUntilASaveWorks) {
    ASSERT_NO_FATAL_FAILURE(start());
    // The start-up's own writes are on disk first, so the failure below is the change's.
    for (int i = 0; i < 300 && stored_text().find("__installed") == std::string::npos; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_NE(stored_text().find("__installed"), std::string::npos) << program->output();

    ASSERT_NO_FATAL_FAILURE(fill_the_disk());
    ASSERT_NO_FATAL_FAILURE(set_max_steps(7));
    const std::string full = failure_notice();
    ASSERT_NO_FATAL_FAILURE(wait_for_notice("sidebar", full));
    EXPECT_NE(program->output().find("[store] write failed: "), std::string::npos) << program->output();
    // The file keeps the last save: the settings as start-up left them.
    EXPECT_EQ(parse_json(stored_text()).value()["settings"].value("maxSteps", 0), 40) << stored_text();

    // A page opened after the failure says so too.
    ASSERT_TRUE(program->request(Json{{"op", "tray-menu"}, {"id", "settings"}}).has_value());
    ASSERT_TRUE(program->wait_until("options", "return document.readyState === 'complete';", 20s).has_value());
    ASSERT_NO_FATAL_FAILURE(wait_for_notice("options", full));
    snapshot("main", "save-notice-sidepanel.png");
    snapshot("options", "save-notice-options.png");

    // With room again, the next save works and both notices go.
    free_the_disk();
    ASSERT_NO_FATAL_FAILURE(set_max_steps(8));
    ASSERT_NO_FATAL_FAILURE(wait_for_notice("sidebar", ""));
    ASSERT_NO_FATAL_FAILURE(wait_for_notice("options", ""));
    EXPECT_EQ(parse_json(stored_text()).value()["settings"].value("maxSteps", 0), 8) << stored_text();

    auto code = program->quit();
    ASSERT_TRUE(code.has_value()) << code.error() << program->output();
    EXPECT_EQ(*code, 0);
}

}  // namespace
}  // namespace velmora
