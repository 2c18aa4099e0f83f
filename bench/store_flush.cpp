// Saving a 10 MB "local" area with six provider keys through the real keychain after a change,
// against writing the same bytes with write + fsync + rename; and how long a storage read waits
// when it comes while a save runs. Run inside tests/harness/with-session (a private D-Bus session
// with gnome-keyring): tests/harness/with-session build/bench/bench/bench_store_flush
// Prints two lines:
//   store_flush ratio <save / plain write> (goal <= 2.0)
//   store_get during a save <longest wait> ms (goal < 5 ms)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "shell/store/store_file.hpp"
#include "bench_support.hpp"

using namespace velmora;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Conversations make up most of a real store: many keys, each a list of messages.
Json conversation(int id) {
    Json messages = Json::array();
    for (int m = 0; m < 20; ++m) {
        std::string text;
        while (text.size() < 1000) text += "Message " + std::to_string(m) + " of chat " + std::to_string(id) + ", with some words. ";
        messages.push_back(Json{{"role", m % 2 ? "assistant" : "user"}, {"text", text}, {"images", Json::array()},
                                {"toolCalls", Json::array()}});
    }
    return messages;
}

double median_ms(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

bool write_fsync_rename(const fs::path& file, const std::string& bytes) {
    const fs::path tmp = fs::path(file) += ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced && ::rename(tmp.c_str(), file.c_str()) == 0;
}

}  // namespace

int main() {
    const auto folder = bench::make_bench_folder();
    if (!folder) return 1;
    const fs::path dir = *folder;

    // The service name of its own, so the bench never touches the program's entries.
    auto vault = std::make_shared<KeychainVault>("ai-velmora-os-bench");
    if (auto probe = vault->set("probe", "1"); !probe) {
        std::printf("store_flush: no keychain to save to (%s); run it inside tests/harness/with-session\n",
                    probe.error().c_str());
        return 1;
    }
    StoreArea local = load_store(dir / kStoreFileName, vault);
    asio::io_context io;
    Store store(io.get_executor(), std::move(local), StoreArea{});
    Json keys = Json::object();
    for (const char* provider : {"openai", "claude", "gemini", "openrouter", "groq", "mistral"})
        keys[provider] = std::string("sk-") + provider + "-0123456789abcdef0123456789abcdef";
    store.store_write_area("local", Json{{"settings", {{"keys", keys}, {"theme", "dark"}}}});
    Json list = Json::array();
    size_t size = 0;
    for (int id = 0; size < 10u * 1024 * 1024; ++id) {
        const std::string key = "conv:c_" + std::to_string(100000000 + id);
        Json conv = conversation(id);
        size += dump_json(conv).size() + key.size();
        store.store_write_area("local", Json{{key, std::move(conv)}});
        list.push_back(Json{{"id", key.substr(5)}, {"title", "Chat"}, {"createdAt", id}, {"updatedAt", id}});
    }
    store.store_write_area("local", Json{{"conversations", list}});
    store_flush(store);

    std::ifstream in(dir / kStoreFileName, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    constexpr int kRuns = 9;
    std::vector<double> flush_ms, plain_ms;
    for (int i = 0; i < kRuns; ++i) {
        // A save always follows a change: here one conversation gets a new reply.
        const std::string key = "conv:c_" + std::to_string(100000000 + i);
        store.store_update("local", key, [](std::optional<Json> conv) {
            conv->push_back(Json{{"role", "assistant"}, {"text", "One more reply."}});
            return conv;
        });
        auto t0 = Clock::now();
        store_flush(store);
        auto t1 = Clock::now();
        if (!write_fsync_rename(dir / "plain.json", bytes)) return 1;
        auto t2 = Clock::now();
        flush_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        plain_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    const double f = median_ms(flush_ms), p = median_ms(plain_ms);
    std::printf("store_flush ratio %.2f (%.1f MB local area, six keys in the keychain, saved in %.1f ms; write+fsync+rename of the same bytes %.1f ms; goal <= 2.0)\n",
                f / p, static_cast<double>(bytes.size()) / (1024.0 * 1024.0), f, p);

    // A page's storage_get while a save runs: one provider key changed (so the keychain is
    // called) and one conversation, as after a settings change in the middle of a chat.
    double longest_ms = 0, save_ms = 0;
    size_t reads = 0;
    for (int i = 0; i < kRuns; ++i) {
        store.store_write_area("local", Json{{"settings", {{"keys", {{"openai", "sk-new-" + std::to_string(i)}}}, {"theme", "dark"}}}});
        store.store_update("local", "conv:c_" + std::to_string(100000000 + i), [](std::optional<Json> conv) {
            conv->push_back(Json{{"role", "user"}, {"text", "And another question."}});
            return conv;
        });
        std::atomic<bool> saving{true};
        const auto s0 = Clock::now();
        std::thread saver([&] {
            store_flush(store);
            saving = false;
        });
        while (saving) {
            const auto t0 = Clock::now();
            Json got = store.store_get_items("local", Json("settings"));
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            longest_ms = std::max(longest_ms, ms);
            ++reads;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        saver.join();
        save_ms = std::max(save_ms, std::chrono::duration<double, std::milli>(Clock::now() - s0).count());
    }
    std::printf("store_get during a save %.2f ms longest wait (%zu reads during saves of up to %.0f ms; goal < 5 ms)\n",
                longest_ms, reads, save_ms);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
