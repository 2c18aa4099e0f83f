// Runs inside tests/harness/with-session against a real gnome-keyring on a private bus.
#include "platform/desktop/keychain.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(Keychain, StoresReadsReplacesAndRemovesASecret) {
    ASSERT_NE(std::getenv("VELMORA_TEST_KEYRING_PASSWORD"), nullptr)
        << "run this binary through tests/harness/with-session";
    const Keychain keychain("ai-velmora-os-test");
    ASSERT_TRUE(keychain.set("settings.keys.test", "first value").has_value());
    auto got = keychain.get("settings.keys.test");
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->value_or(""), "first value");

    ASSERT_TRUE(keychain.set("settings.keys.test", "second").has_value());
    EXPECT_EQ(keychain.get("settings.keys.test")->value_or(""), "second");

    ASSERT_TRUE(keychain.remove("settings.keys.test").has_value());
    EXPECT_EQ(keychain.get("settings.keys.test").value(), std::nullopt);
    EXPECT_TRUE(keychain.remove("never-stored").has_value());
}

}  // namespace
}  // namespace velmora
