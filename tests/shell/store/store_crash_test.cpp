// A process that saves the store in a loop is killed with SIGKILL at random moments, and at
// moments chosen to land inside the keychain call and inside the file write of a save; each
// time, the file must be a complete save: the one before the kill or the one being written, its
// secret as a marker and the keychain holding that save's secret or the next one's.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "shell/store/store_file.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Sizes differ from one save to the next, so a file cut short or mixed from two saves shows.
Json state_for(int64_t seq) {
    Json payload = Json::array();
    for (int64_t i = 0; i < 500 + (seq % 7) * 300; ++i) payload.push_back(seq);
    return Json{{"seq", seq},
                {"payload", std::move(payload)},
                {"cloudSession", {{"seq", seq}}},
                {"tail", "end-" + std::to_string(seq)}};
}

// The state as the file holds it: the secret replaced by the marker.
Json file_state_for(int64_t seq) {
    Json state = state_for(seq);
    state["cloudSession"] = std::string(kVaultMarker);
    return state;
}

// The seq of a consistent state, or a failure describing what is wrong.
::testing::AssertionResult consistent_state(const Json& v, int64_t& seq) {
    if (!v.is_object()) return ::testing::AssertionFailure() << "not an object";
    const Json* s = json_member(v, "seq");
    if (!s || !s->is_number_integer()) return ::testing::AssertionFailure() << "no seq";
    seq = s->get<int64_t>();
    if (!json_equal(v, file_state_for(seq))) return ::testing::AssertionFailure() << "state " << seq << " is not whole";
    return ::testing::AssertionSuccess();
}

void report(int fd, const std::string& line) {
    const std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
}

// A keychain kept in a folder, one file an entry, each replaced whole; it tells the test when a
// save is inside its call, and takes a moment there so that a kill can land inside it.
class FolderVault : public SecretVault {
public:
    FolderVault(fs::path folder, int report_fd) : folder_(std::move(folder)), report_fd_(report_fd) {}
    Result<std::optional<std::string>> get(const std::string& name) override {
        if (!fs::exists(folder_ / name)) return std::optional<std::string>{};
        return std::optional<std::string>(testing::read_text_file(folder_ / name));
    }
    Result<void> set(const std::string& name, const std::string& text) override {
        if (report_fd_ >= 0) report(report_fd_, "keychain");
        ::usleep(2000);
        const fs::path tmp = folder_ / (name + ".tmp");
        testing::write_text_file(tmp, text);
        fs::rename(tmp, folder_ / name);
        if (report_fd_ >= 0) report(report_fd_, "file");
        return {};
    }

private:
    fs::path folder_;
    int report_fd_;
};

fs::path keychain_folder(const fs::path& file) { return file.parent_path() / "keychain"; }

// The child: loads the store and saves a new state in a loop. It starts no thread, as a forked
// child of a process that may have had threads should not.
[[noreturn]] void save_until_killed(const fs::path& file, int report_fd) {
    asio::io_context io;
    fs::create_directories(keychain_folder(file));
    auto vault = std::make_shared<FolderVault>(keychain_folder(file), report_fd);
    Store store(io.get_executor(), load_store(file, vault), StoreArea{});
    const Json seq_value = store.store_get("seq");
    int64_t seq = seq_value.is_number_integer() ? seq_value.get<int64_t>() : 0;
    report(report_fd, "ready");
    for (;;) {
        ++seq;
        store.store_write_area("local", state_for(seq));
        store_flush(store);
        report(report_fd, std::to_string(seq));
    }
}

struct Child {
    pid_t pid = -1;
    int report_fd = -1;
};

// A forked copy of this test process: quicker to start than a new program.
Child spawn_child(const fs::path& file) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    Child child;
    child.pid = ::fork();
    if (child.pid == 0) {
        ::close(fds[0]);
        save_until_killed(file, fds[1]);
    }
    ::close(fds[1]);
    child.report_fd = fds[0];
    return child;
}

// Reads report lines until `until` is seen (or, with an empty `until`, to the end).
bool read_reports(int fd, std::string& buffer, const std::string& until) {
    for (;;) {
        if (!until.empty() && buffer.find(until + "\n") != std::string::npos) return true;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) return false;
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return until.empty();
        buffer.append(chunk, static_cast<size_t>(n));
    }
}

int64_t save_time_us(const fs::path& folder) {
    asio::io_context io;
    fs::create_directories(keychain_folder(folder / kStoreFileName));
    auto vault = std::make_shared<FolderVault>(keychain_folder(folder / kStoreFileName), -1);
    Store store(io.get_executor(), load_store(folder / kStoreFileName, vault), StoreArea{});
    constexpr int kSaves = 4;
    const auto start = std::chrono::steady_clock::now();
    for (int seq = 1; seq <= kSaves; ++seq) {
        store.store_write_area("local", state_for(seq));
        store_flush(store);
    }
    const auto spent = std::chrono::steady_clock::now() - start;
    return std::chrono::duration_cast<std::chrono::microseconds>(spent).count() / kSaves;
}

TEST(StoreCrash, FileIsWholeAfterEverySigkill) {
    testing::TempDir tmp;
    const fs::path file = tmp / kStoreFileName;
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // Pauses up to a few saves long land before, inside and between saves, whatever a save costs
    // on this machine and build.
    std::uniform_int_distribution<int64_t> pause_us(0, std::max<int64_t>(5000, 5 * save_time_us(tmp / "probe") / 2));

    // Where a round's kill lands: after a random pause (before, inside or between saves, the
    // snapshot included), inside the keychain call of a save, or shortly after it, while the
    // save serialises and writes the file.
    enum class Aim { random_moment, keychain_call, file_write };
    std::uniform_int_distribution<int64_t> after_keychain_us(0, std::max<int64_t>(1000, save_time_us(tmp / "probe2")));
    int64_t on_disk = 0;
    for (int round = 0; round < 60; ++round) {
        const Aim aim = static_cast<Aim>(round % 3);
        SCOPED_TRACE("round " + std::to_string(round) + ", aim " + std::to_string(round % 3));
        Child child = spawn_child(file);
        ASSERT_GT(child.pid, 0);
        std::string reports;
        const bool ready = read_reports(child.report_fd, reports, "ready");
        if (ready) {
            switch (aim) {
                case Aim::random_moment: ::usleep(static_cast<useconds_t>(pause_us(rng))); break;
                case Aim::keychain_call: read_reports(child.report_fd, reports, "keychain"); break;
                case Aim::file_write:
                    read_reports(child.report_fd, reports, "file");
                    ::usleep(static_cast<useconds_t>(after_keychain_us(rng)));
                    break;
            }
        }
        ::kill(child.pid, SIGKILL);
        int status = 0;
        ::waitpid(child.pid, &status, 0);
        read_reports(child.report_fd, reports, "");
        ::close(child.report_fd);
        ASSERT_TRUE(ready) << "the child did not start";
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

        int64_t reported = on_disk;
        for (size_t at = 0, end; (end = reports.find('\n', at)) != std::string::npos; at = end + 1) {
            const std::string line = reports.substr(at, end - at);
            if (line != "ready" && line != "keychain" && line != "file") reported = std::stoll(line);
        }
        if (!fs::exists(file)) {
            EXPECT_EQ(reported, 0) << "a reported save is missing";
            continue;
        }
        auto parsed = parse_json(testing::read_text_file(file));
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        int64_t seq = 0;
        ASSERT_TRUE(consistent_state(*parsed, seq));
        EXPECT_TRUE(seq == reported || seq == reported + 1) << "file holds " << seq << ", last save " << reported;
        // The keychain is written before the file: it holds the file's secret or the next one's.
        auto secret = parse_json(testing::read_text_file(keychain_folder(file) / "cloudSession"));
        ASSERT_TRUE(secret.has_value());
        const int64_t secret_seq = (*secret)["seq"].get<int64_t>();
        EXPECT_TRUE(secret_seq == seq || secret_seq == seq + 1) << "keychain holds " << secret_seq << ", file " << seq;
        on_disk = seq;
    }
    EXPECT_GT(on_disk, 0) << "no save finished in any round";
}

}  // namespace
}  // namespace velmora
