// Runs inside tests/harness/with-session against a real gnome-keyring on a private bus.
#include "shell/store/secret_vault.hpp"

#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "shell/store/store_file.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

size_t utf8_chars(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// A text of `chars` characters, some of them two bytes long, so pieces must cut between
// characters rather than bytes.
std::string mixed_text(size_t chars, char seed) {
    std::string s;
    for (size_t i = 0; i < chars; ++i) s += (i % 3 == 0) ? std::string("é") : std::string(1, static_cast<char>(seed + i % 20));
    return s;
}

struct KeychainStore : ::testing::Test {
    void SetUp() override {
        ASSERT_NE(std::getenv("VELMORA_TEST_KEYRING_PASSWORD"), nullptr)
            << "run this binary through tests/harness/with-session";
        for (const char* name : {"settings.keys.openai", "settings.keys.openai#0", "settings.keys.openai#1",
                                 "settings.keys.openai#2", "settings.keys.openai#3", "cloudSession"})
            ASSERT_TRUE(keychain.remove(name).has_value());
    }

    OpenedStore open() {
        return open_store(io.get_executor(),
                          StoreOpenOptions{folder, std::nullopt, std::make_shared<KeychainVault>(), std::chrono::seconds(10)});
    }

    std::optional<std::string> entry(const std::string& name) { return keychain.get(name).value(); }

    asio::io_context io;
    testing::TempDir tmp;
    fs::path folder = tmp / "app";
    Keychain keychain{std::string(kKeychainService)};
};

TEST_F(KeychainStore, LongKeyIsKeptInPiecesAndTheFileHoldsOnlyTheMarker) {
    const std::string key = mixed_text(2500, 'a');
    {
        auto opened = open();
        opened.store->store_write_area("local", Json{{"settings", {{"keys", {{"openai", key}}}, {"theme", "dark"}}}});
        store_flush(*opened.store);
    }
    Json want_file = Json{{"settings", {{"keys", {{"openai", std::string(kVaultMarker)}}}, {"theme", "dark"}}}};
    EXPECT_EQ(testing::read_text_file(folder / kStoreFileName), dump_json(want_file));

    // The keychain holds the value's JSON text (with its quotes) in pieces of 1000 characters.
    EXPECT_EQ(entry("settings.keys.openai"), std::nullopt);
    std::string joined;
    for (const auto& [piece, chars] : {std::pair{"#0", 1000u}, {"#1", 1000u}, {"#2", 502u}}) {
        auto got = entry(std::string("settings.keys.openai") + piece);
        ASSERT_TRUE(got.has_value()) << piece;
        EXPECT_EQ(utf8_chars(*got), chars) << piece;
        joined += *got;
    }
    EXPECT_EQ(entry("settings.keys.openai#3"), std::nullopt);
    EXPECT_EQ(joined, dump_json(Json(key)));

    {
        auto restarted = open();
        EXPECT_EQ(restarted.store->store_get("settings")["keys"]["openai"], key);
    }
}

TEST_F(KeychainStore, SecretThatShrinksOrGrowsReadsBackExactly) {
    const std::string long_key = mixed_text(2500, 'a');
    const std::string medium_key = mixed_text(1500, 'k');
    const std::string short_key = "0123456789";
    auto write_and_restart = [&](const std::string& key) {
        {
            auto opened = open();
            opened.store->store_write_area("local", Json{{"settings", {{"keys", {{"openai", key}}}}}});
            store_flush(*opened.store);
        }
        auto restarted = open();
        return restarted.store->store_get("settings")["keys"]["openai"];
    };

    EXPECT_EQ(write_and_restart(long_key), long_key);
    EXPECT_EQ(write_and_restart(short_key), short_key);
    EXPECT_EQ(entry("settings.keys.openai"), "\"0123456789\"");
    EXPECT_EQ(entry("settings.keys.openai#0"), std::nullopt);

    EXPECT_EQ(write_and_restart(long_key), long_key);
    EXPECT_EQ(entry("settings.keys.openai"), std::nullopt);

    // Three pieces become two: the third must not be joined on.
    EXPECT_EQ(write_and_restart(medium_key), medium_key);
    EXPECT_EQ(entry("settings.keys.openai#2"), std::nullopt);
}

TEST_F(KeychainStore, PlainSecretInTheFileMovesToTheKeychainAtStart) {
    testing::write_text_file(folder / kStoreFileName, R"({"cloudSession":{"token":"t-1"},"n":1})");
    {
        auto opened = open();
        EXPECT_EQ(dump_json(opened.store->store_get("cloudSession")), R"({"token":"t-1"})");
    }
    EXPECT_EQ(testing::read_text_file(folder / kStoreFileName),
              R"({"cloudSession":)" + dump_json(Json(std::string(kVaultMarker))) + R"(,"n":1})");
    EXPECT_EQ(entry("cloudSession"), R"({"token":"t-1"})");
}

}  // namespace
}  // namespace velmora
