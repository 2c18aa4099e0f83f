#include "shell/store/store_file.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <functional>
#include <future>
#include <iostream>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "shell/store/write_failure.hpp"
#include "support/fake_secret_vault.hpp"
#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_view_literals;
using testing::FakeSecretVault;
using testing::read_text_file;
using testing::SmallDisk;
using testing::TempDir;
using testing::write_text_file;

Json js(std::string_view text) { return parse_json(text).value(); }

const std::string kMarker(kVaultMarker);

struct StoreFileTest : ::testing::Test {
    asio::io_context io;
    TempDir tmp;
    fs::path folder = tmp / "data" / "com.tarnwicksystems.zezovoverar";
    fs::path file = folder / kStoreFileName;
    std::shared_ptr<FakeSecretVault> vault = std::make_shared<FakeSecretVault>();

    OpenedStore open(std::chrono::milliseconds debounce = 10s, std::optional<fs::path> config_home = std::nullopt) {
        return open_store(io.get_executor(), StoreOpenOptions{folder, std::move(config_home), vault, debounce});
    }
    OpenedStore open_with(const StoreWriterTimes& times) {
        return open_store(io.get_executor(), StoreOpenOptions{folder, std::nullopt, vault, times.quiet, kKeychainReadLimit,
                                                               times.bound, times.retry_first, times.retry_longest});
    }

    std::vector<fs::path> set_aside_files() const {
        std::vector<fs::path> found;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec))
            if (e.path().filename().string().starts_with(std::string(kStoreFileName) + ".corrupt-")) found.push_back(e.path());
        return found;
    }
};

// ---- loading and recovery ------------------------------------------------------------------

TEST_F(StoreFileTest, NoFileStartsEmptyQuietlyAndTheFirstChangeCreatesIt) {
    ::testing::internal::CaptureStderr();
    auto opened = open(5ms);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(dump_json(opened.store->store_get_items("local", nullptr)), "{}");
    EXPECT_FALSE(fs::exists(file));

    opened.store->store_write_area("local", js(R"({"a":1})"));
    ASSERT_TRUE(opened.writer->wait_for_flushes(1, 10s));
    EXPECT_EQ(read_text_file(file), R"({"a":1})");
    EXPECT_FALSE(fs::exists(fs::path(file) += ".tmp"));

    opened.store->store_clear_area("local");
    ASSERT_TRUE(opened.writer->wait_for_flushes(2, 10s));
    EXPECT_EQ(read_text_file(file), "{}");
}

TEST_F(StoreFileTest, FileRoundTripsCompactlyInItsOrder) {
    const std::string text = R"({"zeta":1,"alpha":{"y":[1,2.5,"é"],"x":null},"mid":"a\"b","f":1.0})";
    write_text_file(file, text);
    auto opened = open();
    EXPECT_EQ(dump_json(opened.store->store_get_items("local", nullptr)), text);
    store_flush(*opened.store);
    EXPECT_EQ(read_text_file(file), text);
}

TEST_F(StoreFileTest, UnusableFileIsSetAsideNeverOverwritten) {
    struct Case { const char* name; std::string content; const char* log; };
    const std::vector<Case> cases = {
        {"not JSON", "{\"a\":1,", "[store] failed to load, starting fresh: "},
        {"array", "[1,2]", "[store] failed to load, starting fresh: the file holds a JSON array instead of an object"},
        {"text", "\"hello\"", "[store] failed to load, starting fresh: the file holds a JSON text instead of an object"},
        {"number", "42", "[store] failed to load, starting fresh: the file holds a JSON number instead of an object"},
        {"null", "null", "[store] failed to load, starting fresh: the file holds a JSON null instead of an object"},
        {"invalid UTF-8", "{\"a\":\"\xff\xfe\"}", "[store] read error, starting fresh: "},
        {"empty", "", "[store] failed to load, starting fresh: "},
    };
    for (const auto& c : cases) {
        fs::remove_all(folder);
        write_text_file(file, c.content);
        ::testing::internal::CaptureStderr();
        auto opened = open();
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(log.starts_with(c.log)) << c.name << ": " << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << c.name << ": " << log;
        EXPECT_EQ(dump_json(opened.store->store_get_items("local", nullptr)), "{}") << c.name;

        opened.store->store_write_area("local", js(R"({"fresh":true})"));
        store_flush(*opened.store);
        EXPECT_EQ(read_text_file(file), R"({"fresh":true})") << c.name;
        const auto aside = set_aside_files();
        ASSERT_EQ(aside.size(), 1u) << c.name;
        EXPECT_EQ(read_text_file(aside[0]), c.content) << c.name;
        const std::string suffix = aside[0].filename().string().substr(kStoreFileName.size() + 9);
        EXPECT_FALSE(suffix.empty());
        EXPECT_TRUE(std::all_of(suffix.begin(), suffix.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
            << suffix;
    }
}

TEST_F(StoreFileTest, UnreadableStorePathIsSetAsideAndStartsFresh) {
    fs::create_directories(file);  // a folder where the file should be
    ::testing::internal::CaptureStderr();
    auto opened = open();
    EXPECT_TRUE(::testing::internal::GetCapturedStderr().starts_with("[store] read error, starting fresh: "));
    EXPECT_EQ(set_aside_files().size(), 1u);
    opened.store->store_write_area("local", js(R"({"a":1})"));
    store_flush(*opened.store);
    EXPECT_EQ(read_text_file(file), R"({"a":1})");
}

TEST_F(StoreFileTest, SavedFileFollowsEveryChangeExactly) {
    // Values whose text is easy to get wrong: escapes, control characters, non-ASCII, broken
    // UTF-8, integers of both signs and sizes, floating point that must stay floating point.
    const std::vector<Json> values = {
        "plain", "quote \" backslash \\ slash /", std::string("nul \0 and \x01 \x1f \x7f"sv), "tab\tnew\nline\r\b\f",
        "é ü 中文 😀", std::string("broken \xff\xc3 utf-8"), 0, -1, 42, std::numeric_limits<int64_t>::min(),
        std::numeric_limits<uint64_t>::max(), 1.0, -0.0, 0.1, 1e300, 2.5e-8, std::nan(""), true, false, nullptr,
        Json::array(), Json::object(), js(R"({"b":[1,{"c":"d"}],"a":{}})"),
    };
    auto opened = open();
    Store& store = *opened.store;
    std::mt19937 rng(12345);
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    for (int step = 0; step < 150; ++step) {
        const std::string key = "k" + std::to_string(pick(12));
        switch (pick(10)) {
            case 0: store.store_remove_items("local", {key}); break;
            case 1:
                if (pick(8) == 0) store.store_clear_area("local");
                break;
            case 2:
                store.store_update("local", key, [&](std::optional<Json> v) {
                    Json list = v && v->is_array() ? std::move(*v) : Json::array();
                    list.push_back(values[pick(values.size())]);
                    return std::optional<Json>(std::move(list));
                });
                break;
            case 3: store.store_set_key(key, values[pick(values.size())]); break;
            default: store.store_write_area("local", Json{{key, values[pick(values.size())]}}); break;
        }
        if (pick(3) == 0) {
            store_flush(store);
            ASSERT_EQ(read_text_file(file), dump_json(store.store_get_items("local", nullptr))) << "step " << step;
        }
    }
}

// ---- migration ------------------------------------------------------------------------------

TEST_F(StoreFileTest, EarlierStoresMigrateInTheirOrder) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> config_files;  // path under config home, content
        std::string legacy;                                             // quillet-store.json in the folder
        std::string existing;                                           // a store file already there
        std::string want;                                               // what the store holds
        std::string log;                                                // "@" stands for the config home
    };
    const std::vector<Case> cases = {
        {"nothing anywhere", {}, "", "", "{}", ""},
        {"folders in order",
         {{"Quillet/quillet-store.json", R"({"from":"quillet"})"},
          {"ai-velmora-os-desktop/ai-velmora-os-store.json", R"({"from":"desktop"})"}},
         "", "", R"({"from":"quillet"})", "[store] migrated Electron store from @/Quillet/quillet-store.json\n"},
        {"new name before old name in one folder",
         {{"AI Velmora OS/quillet-store.json", R"({"from":"old name"})"},
          {"AI Velmora OS/ai-velmora-os-store.json", R"({"from":"new name"})"}},
         R"({"from":"legacy"})", "", R"({"from":"new name"})",
         "[store] migrated Electron store from @/AI Velmora OS/ai-velmora-os-store.json\n"},
        {"legacy file in the folder", {}, R"({"from":"legacy"})", "", R"({"from":"legacy"})",
         "[store] migrated legacy store file to ai-velmora-os-store.json\n"},
        {"existing store wins",
         {{"Quillet/quillet-store.json", R"({"from":"quillet"})"}}, R"({"from":"legacy"})", R"({"from":"current"})",
         R"({"from":"current"})", ""},
        {"failed copy stops the search, then the legacy file moves",
         {{"AI Velmora OS/ai-velmora-os-store.json/", ""}, {"Quillet/quillet-store.json", R"({"from":"quillet"})"}},
         R"({"from":"legacy"})", "", R"({"from":"legacy"})",
         "[store] Electron store migration failed: @\n[store] migrated legacy store file to ai-velmora-os-store.json\n"},
    };
    for (const auto& c : cases) {
        TempDir config;
        fs::remove_all(folder);
        fs::create_directories(folder);
        for (const auto& [path, content] : c.config_files) {
            if (path.ends_with("/")) fs::create_directories(config / path);  // a folder: cannot be copied
            else write_text_file(config / path, content);
        }
        if (!c.legacy.empty()) write_text_file(folder / "quillet-store.json", c.legacy);
        if (!c.existing.empty()) write_text_file(file, c.existing);

        ::testing::internal::CaptureStderr();
        auto opened = open(10s, config.path());
        std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(dump_json(opened.store->store_get_items("local", nullptr)), c.want) << c.name;

        std::string want_log = c.log;
        if (auto at = want_log.find("failed: @"); at != std::string::npos) {
            // The reason names the folder that could not be read; compare up to it.
            EXPECT_TRUE(log.starts_with(want_log.substr(0, at + 8) + config.path().string())) << c.name << log;
            log = log.substr(log.find('\n') + 1);
            want_log = want_log.substr(want_log.find('\n') + 1);
        }
        for (auto at = want_log.find('@'); at != std::string::npos; at = want_log.find('@'))
            want_log.replace(at, 1, config.path().string());
        EXPECT_EQ(log, want_log) << c.name;
        // A copied store stays where it was; a legacy file moves.
        for (const auto& [path, content] : c.config_files) {
            if (path.ends_with("/")) continue;
            EXPECT_EQ(read_text_file(config / path), content) << c.name;
        }
        if (c.want == c.legacy && c.existing.empty()) {
            EXPECT_FALSE(fs::exists(folder / "quillet-store.json")) << c.name;
        }
    }
}

// ---- the writer -----------------------------------------------------------------------------

TEST_F(StoreFileTest, TwentyQuickWritesCostOneSaveOfTheLastState) {
    auto opened = open(300ms);
    for (int i = 1; i <= 20; ++i) opened.store->store_write_area("local", Json{{"n", i}});
    ASSERT_TRUE(opened.writer->wait_for_flushes(1, 10s));
    opened.writer->stop();  // would write again if a change were still pending
    EXPECT_EQ(opened.writer->flushes(), 1u);
    EXPECT_EQ(read_text_file(file), R"({"n":20})");
}

TEST_F(StoreFileTest, UnchangedWritesCauseNoSave) {
    write_text_file(file, R"({"settings":{"theme":"dark"}})");
    auto opened = open(1ms);
    opened.store->store_write_area("local", js(R"({"settings":{"theme":"dark"}})"));
    opened.store->store_set_key("settings", js(R"({"theme":"dark"})"));
    opened.store->store_write_area("session", js(R"({"x":1})"));
    opened.writer->stop();
    EXPECT_EQ(opened.writer->flushes(), 0u);
}

TEST_F(StoreFileTest, ExitFlushWritesTheLastStateBeforeTheWriterWould) {
    auto opened = open(10s);
    opened.store->store_write_area("local", js(R"({"a":1})"));
    opened.store->store_set_key("__session", js(R"({"tabs":[]})"));
    store_flush(*opened.store);
    EXPECT_EQ(read_text_file(file), R"({"a":1,"__session":{"tabs":[]}})");
    EXPECT_EQ(opened.writer->flushes(), 0u);
}

// What the pages read of the last save: the "session" value of a failed save, {} after one that worked.
Json save_notice_of(Store& store) { return store.store_get_items("session", std::string(kSaveFailureKey)); }

struct RecordingEvents : StorageEventSink {
    void emit_storage_changed(const std::string& area, ChangeSet changes) override {
        std::lock_guard lock(mutex);
        calls.push_back(Json{{"area", area}, {"changes", *changes}});
    }
    Json taken() {
        std::lock_guard lock(mutex);
        return calls;
    }
    std::mutex mutex;
    Json calls = Json::array();
};

TEST_F(StoreFileTest, AFailedSaveKeepsTheOldFileAndTellsThePagesWhyUntilASaveWorks) {
    // Per case: what stands in the way of the ".tmp" sibling, and the reason the pages show.
    struct Case { const char* name; std::function<void(const fs::path&)> block; const char* reason; };
    const std::initializer_list<Case> cases{
        {"a full disk", [](const fs::path& tmp) { fs::create_symlink("/dev/full", tmp); }, "the disk is full"},
        {"a folder in the way", [](const fs::path& tmp) { fs::create_directories(tmp); },
         "a folder is in the place of the file"},
    };
    for (const auto& c : cases) {
        fs::remove_all(folder);
        // No try again of the writer's own: each save here is a change's.
        auto opened = open_with({.quiet = 1ms, .retry_first = 10min, .retry_longest = 10min});
        auto events = std::make_shared<RecordingEvents>();
        opened.writer->set_events(events);
        opened.store->store_write_area("local", js(R"({"a":1})"));
        ASSERT_TRUE(opened.writer->wait_for_flushes(1, 10s)) << c.name;
        ASSERT_EQ(read_text_file(file), R"({"a":1})") << c.name;
        EXPECT_EQ(dump_json(save_notice_of(*opened.store)), "{}") << c.name;

        const fs::path tmp_path = fs::path(file) += ".tmp";
        c.block(tmp_path);
        ::testing::internal::CaptureStderr();
        opened.store->store_write_area("local", js(R"({"a":2})"));
        ASSERT_TRUE(opened.writer->wait_for_flushes(2, 10s)) << c.name;
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(log.starts_with("[store] write failed: " + tmp_path.string() + ": ")) << c.name << ": " << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << c.name << ": " << log;
        EXPECT_EQ(read_text_file(file), R"({"a":1})") << c.name;
        // The reason in plain words, for this page and for any page opened later.
        const Json failure = {{"reason", c.reason}};
        EXPECT_EQ(dump_json(save_notice_of(*opened.store)), dump_json(Json{{"__saveFailure", failure}})) << c.name;
        EXPECT_EQ(dump_json(events->taken()),
                  dump_json(Json::array({{{"area", "session"}, {"changes", {{"__saveFailure", {{"newValue", failure}}}}}}})))
            << c.name;

        std::error_code ec;
        fs::remove(tmp_path, ec);
        opened.store->store_write_area("local", js(R"({"a":3})"));
        ASSERT_TRUE(opened.writer->wait_for_flushes(3, 10s)) << c.name;
        EXPECT_EQ(read_text_file(file), R"({"a":3})") << c.name;
        EXPECT_EQ(dump_json(save_notice_of(*opened.store)), "{}") << c.name;
        ASSERT_EQ(events->taken().size(), 2u) << c.name;
        EXPECT_EQ(dump_json(events->taken()[1]),
                  dump_json(Json{{"area", "session"}, {"changes", {{"__saveFailure", {{"oldValue", failure}}}}}}))
            << c.name;
        opened.writer->stop();
    }
}

// Polls `done` until it holds or `limit` passes: for what another thread brings about.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A store whose saves fail until the test lets them work again: on a small disk of its own that
// the test fills, where this machine allows a mount namespace; elsewhere with a folder in the
// place of the ".tmp" sibling, which fails every save the same way until it is removed. The road
// taken is printed and recorded with the test's result.
struct StoreOnAFailingDisk : StoreFileTest {
    std::unique_ptr<SmallDisk> disk;
    std::string reason;  // what the pages' notice says

    void SetUp() override {
        auto mounted = SmallDisk::mount(tmp / "disk", 256 * 1024);
        std::string road;
        if (mounted) {
            disk = std::move(*mounted);
            folder = disk->path() / "data";
            file = folder / kStoreFileName;
            reason = "the disk is full";
            road = "a full disk: a small tmpfs of the test's own";
        } else {
            reason = "a folder is in the place of the file";
            road = "a folder in the way of the save (" + mounted.error() + ")";
        }
        RecordProperty("road", road);
        std::cout << "[ road     ] " << road << std::endl;
    }
    fs::path tmp_sibling() const { return fs::path(file) += ".tmp"; }
    void block() {
        if (!disk) {
            fs::create_directories(tmp_sibling());
            return;
        }
        auto filled = disk->fill();
        ASSERT_TRUE(filled.has_value()) << filled.error();
    }
    void unblock() {
        if (disk) disk->free();
        else fs::remove_all(tmp_sibling());
    }
};

TEST_F(StoreOnAFailingDisk, AFailedSaveIsTriedAgainUntilItWorksWithoutAnyFurtherChange) {
    auto opened = open_with({.quiet = 5ms, .retry_first = 20ms, .retry_longest = 100ms});
    auto events = std::make_shared<RecordingEvents>();
    opened.writer->set_events(events);
    opened.store->store_write_area("local", js(R"({"a":1})"));
    ASSERT_TRUE(opened.writer->wait_for_flushes(1, 10s));
    ASSERT_EQ(read_text_file(file), R"({"a":1})");

    ASSERT_NO_FATAL_FAILURE(block());
    ::testing::internal::CaptureStderr();
    opened.store->store_write_area("local", js(R"({"a":2})"));
    // The change's save and two tries after it, all failed.
    const bool tried = opened.writer->wait_for_flushes(4, 10s);
    const Json failure = {{"reason", reason}};
    const Json notice = save_notice_of(*opened.store);
    unblock();
    // Room again, and no change: the next try writes the file and the notice goes.
    const bool saved = eventually([&] { return read_text_file(file) == R"({"a":2})"; });
    const bool cleared = eventually([&] { return dump_json(save_notice_of(*opened.store)) == "{}"; });
    opened.writer->stop();
    const std::string log = ::testing::internal::GetCapturedStderr();

    EXPECT_TRUE(tried) << opened.writer->flushes();
    EXPECT_EQ(dump_json(notice), dump_json(Json{{"__saveFailure", failure}}));
    EXPECT_TRUE(saved) << read_text_file(file);
    EXPECT_TRUE(cleared) << dump_json(save_notice_of(*opened.store));
    // The pages heard of the failure once and of its end once.
    EXPECT_EQ(dump_json(events->taken()),
              dump_json(Json::array({{{"area", "session"}, {"changes", {{"__saveFailure", {{"newValue", failure}}}}}},
                                     {{"area", "session"}, {"changes", {{"__saveFailure", {{"oldValue", failure}}}}}}})));
    // One line for the failure however often it was tried, one for the save that worked.
    size_t failed_lines = 0;
    for (size_t at = log.find("[store] write failed: "); at != std::string::npos; at = log.find("[store] write failed: ", at + 1))
        ++failed_lines;
    EXPECT_EQ(failed_lines, 1u) << log;
    EXPECT_NE(log.find("[store] saved " + file.string() + " again after "), std::string::npos) << log;
}

TEST_F(StoreOnAFailingDisk, AQuitWhileSavesFailTriesOnceMoreAndSaysWhatIsLost) {
    // Per case: whether there is room again just before the quit.
    struct Case { const char* name; bool room_again; };
    for (auto [name, room_again] : std::initializer_list<Case>{{"room again", true}, {"still failing", false}}) {
        fs::remove_all(folder);
        // The writer never tries again of its own here: only the quit's save can write the file.
        auto opened = open_with({.quiet = 5ms, .retry_first = 10min, .retry_longest = 10min});
        opened.store->store_write_area("local", js(R"({"a":1,"gone":1,"same":1})"));
        ASSERT_TRUE(opened.writer->wait_for_flushes(1, 10s)) << name;
        ASSERT_EQ(read_text_file(file), R"({"a":1,"gone":1,"same":1})") << name;

        ASSERT_NO_FATAL_FAILURE(block()) << name;
        ::testing::internal::CaptureStderr();
        opened.store->store_write_area("local", js(R"({"a":2,"conv:c_1":{"title":"t"},"cloudSession":{"token":"tok-secret"}})"));
        opened.store->store_remove_items("local", {"gone"});
        const bool failed = eventually([&] { return save_notice_of(*opened.store).contains("__saveFailure"); });
        // As the exit does it: the writer stops, the last changes are made, the last save runs.
        opened.writer->stop();
        opened.store->store_set_key("__session", js(R"({"tabs":[]})"));
        if (room_again) unblock();
        store_flush(*opened.store);
        const std::string log = ::testing::internal::GetCapturedStderr();

        EXPECT_TRUE(failed) << name;
        const std::string lost_line = "[store] could not save before quitting (" + reason +
                                      "); lost: 5 keys of the \"local\" area changed since the last good save: "
                                      "__session, a, cloudSession, conv:c_1, gone\n";
        if (room_again) {
            const Json saved = parse_json(read_text_file(file)).value_or(Json::object());
            EXPECT_EQ(saved.value("a", 0), 2) << name;
            EXPECT_TRUE(saved.contains("__session")) << name << ": " << saved;
            EXPECT_FALSE(saved.contains("gone")) << name << ": " << saved;
            EXPECT_EQ(log.find("could not save before quitting"), std::string::npos) << name << ": " << log;
        } else {
            EXPECT_EQ(read_text_file(file), R"({"a":1,"gone":1,"same":1})") << name;
            EXPECT_NE(log.find(lost_line), std::string::npos) << name << ": " << log;
            EXPECT_EQ(log.find("tok-secret"), std::string::npos) << name << ": " << log;
        }
        unblock();
    }
}

TEST(SaveRetry, WaitsGrowFromTheFirstToTheLongest) {
    const StoreWriterTimes times;  // the real ones
    struct Case { std::chrono::milliseconds last, next; };
    for (auto [last, next] : std::initializer_list<Case>{
             {0ms, 1s}, {1s, 2s}, {2s, 4s}, {8s, 16s}, {16s, 30s}, {30s, 30s}})
        EXPECT_EQ(next_save_retry_wait(last, times).count(), next.count()) << last.count();
}

// Each time the file is replaced, which change it holds ("n") and when it was seen; watched
// through inotify, with a read every few milliseconds besides, on a thread of its own.
class FileWatch {
public:
    using Clock = std::chrono::steady_clock;
    struct Seen { Clock::time_point at; int64_t n; };

    explicit FileWatch(fs::path file) : file_(std::move(file)) {
        fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (fd_ >= 0) ::inotify_add_watch(fd_, file_.parent_path().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
        thread_ = std::thread([this] { run(); });
    }
    ~FileWatch() { stop(); }
    void stop() {
        if (!thread_.joinable()) return;
        done_ = true;
        thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    int64_t last() {
        std::lock_guard lock(mutex_);
        return seen_.empty() ? 0 : seen_.back().n;
    }

private:
    void run() {
        while (!done_) {
            pollfd p{fd_, POLLIN, 0};
            if (fd_ >= 0 && ::poll(&p, 1, 3) > 0) {
                char events[4096];
                while (::read(fd_, events, sizeof events) > 0) {
                }
            } else if (fd_ < 0) {
                std::this_thread::sleep_for(1ms);
            }
            const auto at = Clock::now();
            auto parsed = parse_json(read_text_file(file_));
            if (!parsed || !parsed->is_object() || !parsed->contains("n")) continue;
            const int64_t n = (*parsed)["n"].get<int64_t>();
            std::lock_guard lock(mutex_);
            if (seen_.empty() || seen_.back().n < n) seen_.push_back({at, n});
        }
    }

    fs::path file_;
    int fd_ = -1;
    std::atomic<bool> done_{false};
    std::mutex mutex_;
    std::vector<Seen> seen_;
    std::thread thread_;
};

TEST_F(StoreFileTest, UnderASteadyStreamOfChangesEachReachesTheFileWithinTheBound) {
    // The real waits: 120 ms of quiet, which a change every 80 ms never leaves, and the bound.
    // A writer that waits for quiet keeps the first change off the disk for the whole stream
    // (about 5 s); the slack on the bound is for a thread or an fsync held up on a busy machine.
    const StoreWriterTimes times;
    constexpr auto kSlack = 1500ms;
    auto opened = open_with(times);
    fs::create_directories(folder);
    FileWatch watch(file);
    constexpr int kChanges = 60;
    std::vector<FileWatch::Clock::time_point> acknowledged;
    const auto start = FileWatch::Clock::now();
    for (int n = 1; n <= kChanges; ++n) {
        std::this_thread::sleep_until(start + n * 80ms);
        opened.store->store_write_area("local", Json{{"n", n}, {"text", std::string(2000, 'x')}});
        acknowledged.push_back(FileWatch::Clock::now());
    }
    const bool all = eventually([&] { return watch.last() == kChanges; });
    watch.stop();
    ASSERT_TRUE(all) << watch.last();
    const auto seen = watch.seen();
    for (int n = 1; n <= kChanges; ++n) {
        auto first = std::find_if(seen.begin(), seen.end(), [n](const FileWatch::Seen& s) { return s.n >= n; });
        ASSERT_NE(first, seen.end()) << n;
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(first->at - acknowledged[n - 1]);
        EXPECT_LE(waited.count(), (times.bound + kSlack).count()) << "change " << n << " reached the file " << waited.count() << " ms after it was made";
    }
}

TEST_F(StoreFileTest, AFolderRemovedUnderTheStoreIsMadeAgain) {
    auto opened = open(1ms);
    opened.store->store_write_area("local", js(R"({"a":1})"));
    ASSERT_TRUE(opened.writer->wait_for_flushes(1, 10s));
    fs::remove_all(folder);
    opened.store->store_write_area("local", js(R"({"a":2})"));
    ASSERT_TRUE(opened.writer->wait_for_flushes(2, 10s));
    EXPECT_EQ(read_text_file(file), R"({"a":2})");
    EXPECT_EQ(dump_json(save_notice_of(*opened.store)), "{}");
}

TEST(WriteFailureReason, SaysWhyInPlainWords) {
    struct Case { int error; const char* reason; };
    for (auto [error, reason] : std::initializer_list<Case>{{ENOSPC, "the disk is full"},
                                                            {EDQUOT, "your disk quota is used up"},
                                                            {EACCES, "permission denied"},
                                                            {EPERM, "permission denied"},
                                                            {EROFS, "the disk is read-only"},
                                                            {EIO, "the disk reported an error"},
                                                            {ENOENT, "the data folder is missing"},
                                                            {EXDEV, "the disk refused the write"},
                                                            {0, "the disk refused the write"}})
        EXPECT_EQ(write_failure_reason(error), reason) << error;
}

// ---- secrets --------------------------------------------------------------------------------

TEST(SecretRules, WhatNeedsTheKeychain) {
    struct Case { const char* value; bool vault; };
    for (auto [value, vault] : std::initializer_list<Case>{
             {"null", false}, {R"("")", false}, {R"("\u0000kc\u0000")", false},
             {"false", true}, {"0", true}, {"[]", true}, {"{}", true}, {R"("k")", true}, {R"("\u0000kc")", true}})
        EXPECT_EQ(needs_vaulting(js(value)), vault) << value;
    for (const char* key : {"googleAuth", "chatgptAuth", "cloudSession", "workflowCredentials", "mcpAuth:", "mcpAuth:x"})
        EXPECT_TRUE(is_secret_key(key)) << key;
    for (const char* key : {"settings", "GoogleAuth", "mcpauth:x", "xmcpAuth:", "cloudSession "})
        EXPECT_FALSE(is_secret_key(key)) << key;
    EXPECT_EQ(kMarker.size(), 4u);
}

TEST_F(StoreFileTest, PlainSecretsMoveToTheKeychainAtStartAndTheFileKeepsMarkers) {
    write_text_file(file, R"({"cloudSession":{"token":"t"},"other":"x",)"
                          R"("settings":{"keys":{"openai":"sk-1","none":"","zero":0},"custom":{"apiKey":"c","url":"u"},)"
                          R"("local":{"apiKey":"l"},"googleClientSecret":"g","theme":"dark"},"mcpAuth:srv":"m"})");
    auto opened = open();
    Json want_file = js(R"({"cloudSession":"M","other":"x",)"
                        R"("settings":{"keys":{"openai":"M","none":"","zero":"M"},"custom":{"apiKey":"M","url":"u"},)"
                        R"("local":{"apiKey":"M"},"googleClientSecret":"M","theme":"dark"},"mcpAuth:srv":"M"})");
    std::string want = dump_json(want_file);
    for (auto at = want.find("\"M\""); at != std::string::npos; at = want.find("\"M\""))
        want.replace(at, 3, dump_json(Json(kMarker)));
    EXPECT_EQ(read_text_file(file), want);
    EXPECT_EQ(opened.writer->flushes(), 0u);  // written by the start-up, not the writer

    EXPECT_EQ(vault->entry("cloudSession"), R"({"token":"t"})");
    EXPECT_EQ(vault->entry("settings.keys.openai"), R"("sk-1")");
    EXPECT_EQ(vault->entry("settings.keys.zero"), "0");
    EXPECT_EQ(vault->entry("settings.keys.none"), std::nullopt);
    EXPECT_EQ(vault->entry("settings.custom.apiKey"), R"("c")");
    EXPECT_EQ(vault->entry("settings.local.apiKey"), R"("l")");
    EXPECT_EQ(vault->entry("settings.googleClientSecret"), R"("g")");
    EXPECT_EQ(vault->entry("mcpAuth:srv"), R"("m")");
    // Memory keeps the real values.
    EXPECT_EQ(dump_json(opened.store->store_get("cloudSession")), R"({"token":"t"})");
    EXPECT_EQ(dump_json(opened.store->store_get("settings")["local"]), R"({"apiKey":"l"})");

    // A restart reads them back from the keychain.
    opened.writer->stop();
    auto again = open();
    EXPECT_EQ(dump_json(again.store->store_get("settings")["keys"]), R"({"openai":"sk-1","none":"","zero":0})");
    EXPECT_EQ(dump_json(again.store->store_get("mcpAuth:srv")), R"("m")");
}

TEST_F(StoreFileTest, StoreWithOnlyMarkersIsNotRewrittenAtStart) {
    const std::string text = R"({"googleAuth":)" + dump_json(Json(kMarker)) + "}";
    write_text_file(file, text);
    vault->put("googleAuth", R"({"a":1})");
    auto opened = open();
    EXPECT_EQ(vault->sets(), 0);
    EXPECT_EQ(read_text_file(file), text);
    EXPECT_EQ(dump_json(opened.store->store_get("googleAuth")), R"({"a":1})");
}

TEST_F(StoreFileTest, MarkersLoadAsTheKeychainAnswers) {
    struct Case { const char* name; std::optional<std::string> entry; const char* want; };
    const std::vector<Case> cases = {
        {"cloudSession", R"({"t":"x"})", R"({"t":"x"})"},
        {"chatgptAuth", "abc", R"("abc")"},         // not JSON: the text itself
        {"googleAuth", std::nullopt, R"("")"},       // missing: the empty text
        {"workflowCredentials", "[1,2]", "[1,2]"},
    };
    Json file_json = Json::object();
    for (const auto& c : cases) {
        file_json[c.name] = kMarker;
        if (c.entry) vault->put(c.name, *c.entry);
    }
    write_text_file(file, dump_json(file_json));
    ::testing::internal::CaptureStderr();
    auto opened = open();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    for (const auto& c : cases) EXPECT_EQ(dump_json(opened.store->store_get(c.name)), c.want) << c.name;
}

TEST_F(StoreFileTest, RefusingKeychainKeepsSecretsOutOfTheFileAndInMemory) {
    vault->set_refusing(true);
    auto opened = open();
    const std::string long_token(1200, 'x');
    opened.store->store_write_area("local", Json{{"googleAuth", {{"token", long_token}}},
                                                 {"settings", js(R"({"keys":{"openai":"sk","anthropic":""},"theme":"dark"})")},
                                                 {"plain", 1}});
    ::testing::internal::CaptureStderr();
    store_flush(*opened.store);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_text_file(file), R"({"settings":{"keys":{"anthropic":""},"theme":"dark"},"plain":1})");
    EXPECT_NE(log.find("[store] googleAuth kept out of the store file: secret exceeds safe keyring size (1212 bytes)\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[store] settings.keys.openai kept out of the store file: OS keychain unavailable\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(opened.store->store_get("googleAuth")["token"], long_token);
    EXPECT_EQ(opened.store->store_get("settings")["keys"]["openai"], "sk");

    // Every later save tries again.
    vault->set_refusing(false);
    store_flush(*opened.store);
    EXPECT_EQ(vault->entry("settings.keys.openai"), R"("sk")");
    EXPECT_NE(read_text_file(file).find("googleAuth"), std::string::npos);
}

TEST_F(StoreFileTest, SecretUnreadableAtStartKeepsItsMarkerUntilItChanges) {
    Json file_json = js(R"({"settings":{"keys":{"openai":"M"},"theme":"dark"},"chatgptAuth":"M"})");
    file_json["settings"]["keys"]["openai"] = kMarker;
    file_json["chatgptAuth"] = kMarker;
    write_text_file(file, dump_json(file_json));
    vault->put("settings.keys.openai", R"("sk-old")");
    vault->put("chatgptAuth", R"({"t":1})");
    vault->set_unreachable(true);

    ::testing::internal::CaptureStderr();
    auto opened = open();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[store] could not read settings.keys.openai: vault backend unavailable"), std::string::npos) << log;
    EXPECT_NE(log.find("[store] could not read chatgptAuth: vault backend unavailable"), std::string::npos) << log;
    EXPECT_EQ(opened.store->store_get("settings")["keys"]["openai"], "");
    EXPECT_EQ(opened.store->store_get("chatgptAuth"), "");

    // Another setting changes; the unread secrets keep their markers, the keychain keeps them.
    vault->set_unreachable(false);
    opened.store->store_write_area("local", js(R"({"settings":{"keys":{"openai":""},"theme":"light"}})"));
    store_flush(*opened.store);
    Json want = file_json;
    want["settings"]["theme"] = "light";
    EXPECT_EQ(read_text_file(file), dump_json(want));
    EXPECT_EQ(vault->sets(), 0);
    EXPECT_EQ(vault->entry("settings.keys.openai"), R"("sk-old")");

    // A new value is stored as usual.
    opened.store->store_write_area("local", js(R"({"settings":{"keys":{"openai":"sk-new"},"theme":"light"}})"));
    store_flush(*opened.store);
    EXPECT_EQ(vault->entry("settings.keys.openai"), R"("sk-new")");

    // A removed secret is forgotten at once, even when an empty one takes its place before the
    // next save.
    opened.store->store_remove_items("local", {"chatgptAuth"});
    opened.store->store_write_area("local", js(R"({"chatgptAuth":""})"));
    store_flush(*opened.store);
    Json saved = js(read_text_file(file));
    EXPECT_EQ(saved["chatgptAuth"], "");
    EXPECT_EQ(saved["settings"]["keys"]["openai"], kMarker);
}

TEST_F(StoreFileTest, ClearingTheAreaForgetsUnreadSecrets) {
    Json file_json = Json::object();
    file_json["settings"]["keys"]["openai"] = kMarker;
    file_json["cloudSession"] = kMarker;
    write_text_file(file, dump_json(file_json));
    vault->set_unreachable(true);
    ::testing::internal::CaptureStderr();
    auto opened = open();
    ::testing::internal::GetCapturedStderr();
    vault->set_unreachable(false);

    opened.store->store_clear_area("local");
    opened.store->store_write_area("local", js(R"({"settings":{"keys":{"openai":""}},"cloudSession":""})"));
    store_flush(*opened.store);
    EXPECT_EQ(read_text_file(file), R"({"settings":{"keys":{"openai":""}},"cloudSession":""})");
}

TEST_F(StoreFileTest, EmptySecretsStayInTheFileAndNeverReachTheKeychain) {
    auto opened = open();
    opened.store->store_write_area("local", js(R"({"cloudSession":"","googleAuth":null,"settings":{"keys":{"openai":""}}})"));
    store_flush(*opened.store);
    EXPECT_EQ(vault->sets(), 0);
    EXPECT_EQ(read_text_file(file), R"({"cloudSession":"","googleAuth":null,"settings":{"keys":{"openai":""}}})");
}

// ---- a keychain that refuses or does not answer ------------------------------------------------

Json notice_of(Store& store) { return store.store_get_items("session", std::string(kKeychainNoticeKey)); }

Json with_markers(Json v, const std::vector<Json::json_pointer>& at) {
    for (const auto& p : at) v[p] = kMarker;
    return v;
}

TEST_F(StoreFileTest, PlainSecretsOfAnOlderFileStayInItUntilTheKeychainTakesThem) {
    const std::string text = R"({"cloudSession":{"token":"t"},"settings":{"keys":{"openai":"sk-1"},"theme":"dark"},"n":1})";
    write_text_file(file, text);
    vault->set_refusing(true);
    ::testing::internal::CaptureStderr();
    auto opened = open();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_text_file(file), text);
    EXPECT_EQ(log,
              "[store] cloudSession stays in the store file as it was: OS keychain unavailable\n"
              "[store] settings.keys.openai stays in the store file as it was: OS keychain unavailable\n");
    EXPECT_EQ(dump_json(notice_of(*opened.store)), "{}");  // nothing is lost, so nothing to say

    // Later saves keep them as long as the keychain refuses.
    opened.store->store_write_area("local", js(R"({"n":2})"));
    ::testing::internal::CaptureStderr();
    store_flush(*opened.store);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_text_file(file), R"({"cloudSession":{"token":"t"},"settings":{"keys":{"openai":"sk-1"},"theme":"dark"},"n":2})");

    // Once the keychain takes them, the file holds markers.
    vault->set_refusing(false);
    store_flush(*opened.store);
    Json want = with_markers(js(text), {"/cloudSession"_json_pointer, "/settings/keys/openai"_json_pointer});
    want["n"] = 2;
    EXPECT_EQ(read_text_file(file), dump_json(want));
    EXPECT_EQ(vault->entry("cloudSession"), R"({"token":"t"})");
    EXPECT_EQ(vault->entry("settings.keys.openai"), R"("sk-1")");
}

TEST_F(StoreFileTest, AnUnchangedSecretKeepsItsCopyWhenTheKeychainRefusesToStoreItAgain) {
    // Per case: where the secret is kept when the keychain starts refusing, and what a value the
    // user changes becomes.
    struct Case { const char* name; bool in_keychain; };
    for (auto [name, in_keychain] : std::initializer_list<Case>{{"kept in the keychain", true}, {"kept in plain text", false}}) {
        fs::remove_all(folder);
        vault = std::make_shared<FakeSecretVault>();
        Json stored = js(R"({"googleAuth":{"t":1},"settings":{"keys":{"openai":"sk-1"}}})");
        if (in_keychain) {
            vault->put("googleAuth", R"({"t":1})");
            vault->put("settings.keys.openai", R"("sk-1")");
            stored = with_markers(stored, {"/googleAuth"_json_pointer, "/settings/keys/openai"_json_pointer});
        } else {
            vault->set_refusing(true);
        }
        write_text_file(file, dump_json(stored));
        ::testing::internal::CaptureStderr();
        auto opened = open();
        vault->set_refusing(true);
        opened.store->store_write_area("local", js(R"({"theme":"dark"})"));
        store_flush(*opened.store);
        std::string log = ::testing::internal::GetCapturedStderr();
        Json want = stored;
        want["theme"] = "dark";
        EXPECT_EQ(read_text_file(file), dump_json(want)) << name;
        // A secret the keychain already holds unchanged is not stored again, so its refusal
        // never comes up; a plain copy is offered to the keychain at every save.
        if (in_keychain) {
            EXPECT_EQ(log.find("googleAuth"), std::string::npos) << name << ": " << log;
        } else {
            EXPECT_NE(log.find("[store] googleAuth stays in the store file as it was: OS keychain unavailable\n"),
                      std::string::npos)
                << name << ": " << log;
        }
        EXPECT_EQ(dump_json(notice_of(*opened.store)), "{}") << name;

        // A value the user changed has no copy anywhere: memory keeps it, the file leaves it
        // out (never the old value in its place), and the pages are told.
        opened.store->store_write_area("local", js(R"({"settings":{"keys":{"openai":"sk-2"}}})"));
        ::testing::internal::CaptureStderr();
        store_flush(*opened.store);
        log = ::testing::internal::GetCapturedStderr();
        want["settings"] = js(R"({"keys":{}})");
        EXPECT_EQ(read_text_file(file), dump_json(want)) << name;
        EXPECT_NE(log.find("[store] settings.keys.openai kept out of the store file: OS keychain unavailable\n"),
                  std::string::npos)
            << name << ": " << log;
        EXPECT_EQ(opened.store->store_get("settings")["keys"]["openai"], "sk-2") << name;
        EXPECT_EQ(dump_json(notice_of(*opened.store)), R"({"__keychain":{"unsaved":["settings.keys.openai"],"unread":[]}})")
            << name;

        // The restart brings back what was kept.
        ::testing::internal::CaptureStderr();
        opened.writer->stop();
        vault->set_refusing(false);
        auto again = open();
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(dump_json(again.store->store_get("googleAuth")), R"({"t":1})") << name;
    }
}

TEST_F(StoreFileTest, RefusedNewSecretsReachThePagesNoticeAndLeaveItOnceTheKeychainTakesThem) {
    vault->set_refusing(true);
    auto opened = open(1ms);
    auto events = std::make_shared<RecordingEvents>();
    opened.writer->set_events(events);
    ::testing::internal::CaptureStderr();
    opened.store->store_write_area("local", js(R"({"googleAuth":{"token":"tok-secret"},"settings":{"keys":{"openai":"sk-secret"}}})"));
    ASSERT_TRUE(opened.writer->wait_for_flushes(1, 10s));
    const Json notice = js(R"({"unsaved":["googleAuth","settings.keys.openai"],"unread":[]})");
    EXPECT_EQ(dump_json(notice_of(*opened.store)), dump_json(Json{{"__keychain", notice}}));
    EXPECT_EQ(dump_json(events->taken()),
              dump_json(Json::array({{{"area", "session"}, {"changes", {{"__keychain", {{"newValue", notice}}}}}}})));

    // Refused again: the notice stays as it is, and the pages hear nothing new.
    opened.store->store_write_area("local", js(R"({"n":1})"));
    ASSERT_TRUE(opened.writer->wait_for_flushes(2, 10s));
    EXPECT_EQ(events->taken().size(), 1u);

    vault->set_refusing(false);
    opened.store->store_write_area("local", js(R"({"n":2})"));
    ASSERT_TRUE(opened.writer->wait_for_flushes(3, 10s));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(dump_json(notice_of(*opened.store)), "{}");
    EXPECT_EQ(dump_json(events->taken()[1]), dump_json(Json{{"area", "session"}, {"changes", {{"__keychain", {{"oldValue", notice}}}}}}));
    EXPECT_EQ(vault->entry("settings.keys.openai"), R"("sk-secret")");
    // The log names the secrets, never their values.
    EXPECT_NE(log.find("googleAuth kept out of the store file"), std::string::npos) << log;
    EXPECT_EQ(log.find("sk-secret"), std::string::npos) << log;
    EXPECT_EQ(log.find("tok-secret"), std::string::npos) << log;
}

TEST_F(StoreFileTest, AKeychainRefusalIsLoggedOnceNotAtEverySave) {
    // Per case: where the refused secret comes from, and the one line its refusal gets.
    struct Case { const char* name; bool older_plain_copy; const char* line; };
    for (auto [name, older_plain_copy, line] : std::initializer_list<Case>{
             {"a new secret", false, "[store] cloudSession kept out of the store file: OS keychain unavailable\n"},
             {"an older file's plain copy", true,
              "[store] cloudSession stays in the store file as it was: OS keychain unavailable\n"}}) {
        fs::remove_all(folder);
        vault = std::make_shared<FakeSecretVault>();
        vault->set_refusing(true);
        if (older_plain_copy) write_text_file(file, R"({"cloudSession":{"token":"t"}})");
        ::testing::internal::CaptureStderr();
        auto opened = open();  // the older copy is offered to the keychain at once
        if (!older_plain_copy) opened.store->store_write_area("local", js(R"({"cloudSession":{"token":"t"}})"));
        for (int n = 1; n <= 3; ++n) {
            opened.store->store_write_area("local", Json{{"n", n}});
            store_flush(*opened.store);
        }
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), line) << name;
        // Still asked at every save, so a keychain that comes back is used at once.
        EXPECT_EQ(vault->sets(), older_plain_copy ? 4 : 3) << name;

        // Taken, then a changed value refused: that refusal is news, and is logged once too.
        vault->set_refusing(false);
        store_flush(*opened.store);
        vault->set_refusing(true);
        opened.store->store_write_area("local", js(R"({"cloudSession":{"token":"t2"}})"));
        ::testing::internal::CaptureStderr();
        store_flush(*opened.store);
        store_flush(*opened.store);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "[store] cloudSession kept out of the store file: OS keychain unavailable\n")
            << name;
        opened.writer->stop();
    }
}

TEST_F(StoreFileTest, AKeychainThatDoesNotAnswerHoldsStartUpOnlyUntilItsLimit) {
    // A keychain that refuses at once gets a limit it cannot miss on a busy machine, so that its
    // refusal, not the limit, is what the start-up sees.
    struct Case { const char* name; bool unreachable; std::chrono::milliseconds limit; const char* log; };
    for (const auto& c : std::initializer_list<Case>{
             {"no answer", false, 50ms,
              "[store] the keychain did not answer within 50 ms; starting without cloudSession, settings.keys.openai\n"},
             {"unreachable", true, 20s,
              "[store] could not read cloudSession: vault backend unavailable\n"
              "[store] could not read settings.keys.openai: vault backend unavailable\n"},
         }) {
        fs::remove_all(folder);
        vault = std::make_shared<FakeSecretVault>();
        const Json stored = with_markers(js(R"({"cloudSession":"M","settings":{"keys":{"openai":"M"}},"n":1})"),
                                         {"/cloudSession"_json_pointer, "/settings/keys/openai"_json_pointer});
        write_text_file(file, dump_json(stored));
        vault->put("cloudSession", R"({"token":"t"})");
        vault->put("settings.keys.openai", R"("sk-1")");
        if (c.unreachable) vault->set_unreachable(true);
        else vault->hold_reads();

        ::testing::internal::CaptureStderr();
        auto opening = std::async(std::launch::async, [&] {
            return open_store(io.get_executor(), StoreOpenOptions{folder, std::nullopt, vault, 10s, c.limit});
        });
        // Without a limit this would wait for ever; the bound only keeps a failure from hanging.
        const bool started = opening.wait_for(30s) == std::future_status::ready;
        vault->release_reads();
        ASSERT_TRUE(started) << c.name;
        auto opened = opening.get();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.log) << c.name;
        EXPECT_EQ(opened.store->store_get("cloudSession"), "") << c.name;
        EXPECT_EQ(opened.store->store_get("settings")["keys"]["openai"], "") << c.name;
        EXPECT_EQ(dump_json(notice_of(*opened.store)),
                  R"({"__keychain":{"unsaved":[],"unread":["cloudSession","settings.keys.openai"]}})")
            << c.name;

        // Answers that come late change nothing, and the file keeps the markers for the next start.
        vault->set_unreachable(false);
        opened.store->store_write_area("local", js(R"({"n":2})"));
        store_flush(*opened.store);
        Json want = stored;
        want["n"] = 2;
        EXPECT_EQ(read_text_file(file), dump_json(want)) << c.name;
        EXPECT_EQ(opened.store->store_get("cloudSession"), "") << c.name;
        opened.writer->stop();
    }
}

TEST_F(StoreFileTest, OnlySecretsThatChangedGoToTheKeychainAgain) {
    auto opened = open();
    opened.store->store_write_area("local", js(R"({"googleAuth":{"t":1},"settings":{"keys":{"openai":"sk-1","claude":"sk-2"}}})"));
    store_flush(*opened.store);
    const int first = vault->sets();
    EXPECT_EQ(first, 3);
    const int reads = vault->gets();

    // Saves of other changes leave the keychain alone and read nothing back.
    opened.store->store_write_area("local", js(R"({"n":1})"));
    store_flush(*opened.store);
    EXPECT_EQ(vault->sets(), first);
    EXPECT_EQ(vault->gets(), reads);

    // A changed secret is the only one stored again; the file still holds markers for all.
    opened.store->store_write_area("local", js(R"({"settings":{"keys":{"openai":"sk-3","claude":"sk-2"}}})"));
    store_flush(*opened.store);
    EXPECT_EQ(vault->sets(), first + 1);
    EXPECT_EQ(vault->entry("settings.keys.openai"), R"("sk-3")");
    EXPECT_EQ(read_text_file(file),
              dump_json(Json{{"googleAuth", kMarker}, {"settings", {{"keys", {{"openai", kMarker}, {"claude", kMarker}}}}}, {"n", 1}}));

    // After a restart, what the keychain gave back counts as stored.
    opened.writer->stop();
    auto again = open();
    again.store->store_write_area("local", js(R"({"n":2})"));
    store_flush(*again.store);
    EXPECT_EQ(vault->sets(), first + 1);
}

TEST_F(StoreFileTest, TheStoreAnswersWhileASaveWaitsForTheKeychain) {
    // A bound this test cannot reach on a busy machine: the save waits until the keychain answers.
    StoreOpenOptions options{folder, std::nullopt, vault, 10s};
    options.keychain_write_limit = 120s;
    auto opened = open_store(io.get_executor(), options);
    opened.store->store_write_area("local", js(R"({"a":1,"googleAuth":{"t":1}})"));
    vault->hold_writes();
    std::thread saver([&] { store_flush(*opened.store); });
    ASSERT_TRUE(vault->wait_for_sets(1, 10s));

    // The save is inside the keychain call: reads and writes go on meanwhile.
    EXPECT_EQ(dump_json(opened.store->store_get_items("local", Json("a"))), R"({"a":1})");
    opened.store->store_write_area("local", js(R"({"a":2})"));
    EXPECT_EQ(opened.store->store_get("a"), 2);
    vault->release_writes();
    saver.join();

    // The file holds the state the save started from, whole; the next save brings the change.
    EXPECT_EQ(read_text_file(file), dump_json(Json{{"a", 1}, {"googleAuth", kMarker}}));
    store_flush(*opened.store);
    EXPECT_EQ(read_text_file(file), dump_json(Json{{"a", 2}, {"googleAuth", kMarker}}));
}

// A keychain slow to store once held every save and the quit for as long as it took: a 2 MiB
// token took 417 s. Saves wait for it a bounded time, then write the file without the secrets it
// has not stored; each goes in with its marker once the keychain has stored it.
TEST_F(StoreFileTest, AKeychainThatHoldsItsWritesHoldsUpNeitherTheSaveNorTheQuit) {
    StoreOpenOptions options{folder, std::nullopt, vault, 5ms};
    options.keychain_write_limit = 300ms;
    auto opened = open_store(io.get_executor(), options);
    vault->hold_writes();
    // However this test ends, the keychain lets go before the store and its writer do.
    struct Release {
        FakeSecretVault& vault;
        ~Release() { vault.release_writes(); }
    } release{*vault};
    const auto eventually = [](const std::function<bool()>& done) {
        for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(5ms);
        return done();
    };
    const auto file_holds = [&](const Json& want) {
        return eventually([&] { return fs::exists(file) && read_text_file(file) == dump_json(want); });
    };
    // The pages' notice follows each save's file.
    const auto notice_is = [&](const std::string& want) {
        return eventually([&] { return dump_json(notice_of(*opened.store)) == want; });
    };

    ::testing::internal::CaptureStderr();
    opened.store->store_write_area("local", js(R"({"a":1,"googleAuth":{"t":"tok-1"}})"));
    ASSERT_TRUE(vault->wait_for_sets(1, 10s));
    // The keychain still holds the write: the file comes without the secret, never with it in
    // plain text, and the pages are told it is not saved yet.
    ASSERT_TRUE(file_holds(Json{{"a", 1}})) << read_text_file(file);
    EXPECT_FALSE(vault->entry("googleAuth").has_value());
    EXPECT_TRUE(notice_is(R"({"__keychain":{"unsaved":["googleAuth"],"unread":[]}})")) << dump_json(notice_of(*opened.store));

    // Stored at last: the writer saves again by itself, with the marker.
    vault->release_writes();
    ASSERT_TRUE(file_holds(Json{{"a", 1}, {"googleAuth", kMarker}})) << read_text_file(file);
    EXPECT_TRUE(notice_is("{}")) << dump_json(notice_of(*opened.store));

    // Held again at quitting: the writer's stop and the last save end and the file has the
    // last change, while the keychain still has not answered.
    vault->hold_writes();
    const int sets = vault->sets();
    opened.store->store_write_area("local", js(R"({"a":2,"googleAuth":{"t":"tok-2"}})"));
    ASSERT_TRUE(vault->wait_for_sets(sets + 1, 10s));
    opened.store->store_write_area("local", js(R"({"b":3})"));
    auto quit = std::async(std::launch::async, [&] {
        opened.writer->stop();
        store_flush(*opened.store);
    });
    ASSERT_EQ(quit.wait_for(30s), std::future_status::ready) << "the quit waited on the keychain";
    EXPECT_EQ(read_text_file(file), dump_json(Json{{"a", 2}, {"b", 3}}));
    EXPECT_FALSE(vault->entry("googleAuth") == R"({"t":"tok-2"})") << "the keychain is still held";

    vault->release_writes();
    EXPECT_TRUE(eventually([&] { return vault->entry("googleAuth") == R"({"t":"tok-2"})"; }));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[store] googleAuth kept out of the store file: the keychain did not store it within 300 ms"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("tok-"), std::string::npos) << log;
}

}  // namespace
}  // namespace velmora
