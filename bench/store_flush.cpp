// Saving a 10 MB "local" area after a change against writing the same bytes with write + fsync
// + rename. Prints one ratio line; the goal is at most 2.0.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "shell/store/store_file.hpp"

using namespace velmora;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

class MemoryVault : public SecretVault {
public:
    Result<std::optional<std::string>> get(const std::string& name) override {
        auto it = entries_.find(name);
        if (it == entries_.end()) return std::optional<std::string>{};
        return std::optional<std::string>(it->second);
    }
    Result<void> set(const std::string& name, const std::string& text) override {
        entries_[name] = text;
        return {};
    }

private:
    std::map<std::string, std::string> entries_;
};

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
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/velmora-bench.XXXXXX";
    if (!::mkdtemp(pattern.data())) return 1;
    const fs::path dir = pattern;

    StoreArea local = load_store(dir / kStoreFileName, std::make_shared<MemoryVault>());
    asio::io_context io;
    Store store(io.get_executor(), std::move(local), StoreArea{});
    store.store_write_area("local", Json{{"settings", {{"keys", {{"openai", "sk-bench"}}}, {"theme", "dark"}}}});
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
    std::printf("store_flush: %.1f MB local area in %.1f ms, write+fsync+rename of the same bytes %.1f ms, ratio %.2f (goal <= 2.0)\n",
                static_cast<double>(bytes.size()) / (1024.0 * 1024.0), f, p, f / p);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
