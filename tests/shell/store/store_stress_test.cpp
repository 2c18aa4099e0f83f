// Saves racing the storage commands: the writer thread and direct saves write the file while
// other threads write, remove, clear and read both areas, with secrets going to a keychain. Run
// under the ThreadSanitizer build too (target store_stress_test), where a data race fails it.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "shell/store/store_file.hpp"
#include "support/fake_secret_vault.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(StoreStress, SavesRacingStorageCommandsLeaveTheLastStateInTheFile) {
    testing::TempDir tmp;
    asio::io_context io;
    auto vault = std::make_shared<testing::FakeSecretVault>();
    auto opened = open_store(io.get_executor(), StoreOpenOptions{tmp.path(), std::nullopt, vault, 1ms});
    Store& store = *opened.store;

    constexpr int kWriters = 4;
    constexpr int kSteps = 300;
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            const std::string mine = "k" + std::to_string(w);
            for (int i = 0; i < kSteps; ++i) {
                switch (i % 6) {
                    case 0: store.store_write_area("local", Json{{mine, i}, {"shared", w * 1000 + i}}); break;
                    case 1: store.store_write_area("local", Json{{"settings", {{"keys", {{"openai", "sk-" + std::to_string(i)}}}}}}); break;
                    case 2: store.store_set_key("__history", Json::array({mine, i})); break;
                    case 3: store.store_remove_items("local", {mine}); break;
                    case 4: store.store_write_area("session", Json{{mine, i}}); break;
                    case 5:
                        if (w == 0 && i % 60 == 5) store.store_clear_area("local");
                        else store.store_write_area("local", Json{{"googleAuth", {{"t", i}}}});
                        break;
                }
                (void)store.store_get_items("local", Json());
                (void)store.store_get("shared");
            }
        });
    }
    std::thread saver([&] {
        while (!done) save_store(store);
    });
    for (auto& t : threads) t.join();
    done = true;
    saver.join();
    opened.writer->stop();
    store_flush(store);

    // The file holds the area as it is now, with markers for the secrets the keychain holds.
    Json expected = store.store_get_items("local", Json());
    for (const char* secret : {"googleAuth"})
        if (expected.contains(secret)) expected[secret] = std::string(kVaultMarker);
    if (expected.contains("settings") && expected["settings"].contains("keys")) {
        Json& keys = expected["settings"]["keys"];
        for (auto it = keys.begin(); it != keys.end(); ++it) it.value() = std::string(kVaultMarker);
    }
    EXPECT_EQ(testing::read_text_file(tmp / kStoreFileName), dump_json(expected));
    const Json settings = store.store_get("settings");
    if (settings.is_object())
        EXPECT_EQ(vault->entry("settings.keys.openai"), dump_json(settings["keys"]["openai"]));
}

}  // namespace
}  // namespace velmora
