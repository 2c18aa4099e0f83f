// Runs inside tests/harness/with-session against a real gnome-keyring on a private bus.
#include <chrono>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/desktop/keychain.hpp"
#include "shell/store/secret_vault.hpp"
#include "shell/store/store_file.hpp"
#include "support/fake_mcp_server_http.hpp"
#include "support/fake_provider.hpp"
#include "support/temp_dir.hpp"
#include "tools/mcp/mcp_fixture.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// A store file in a fresh folder with its secrets in the session's keychain. A base of the
// fixture, so that it is there before the MCP fixture is built on it.
struct KeychainStore {
    KeychainStore()
        : opened(open_store(io.get_executor(), StoreOpenOptions{dir / "app", std::nullopt,
                                                                 std::make_shared<KeychainVault>(), 10s})) {}
    asio::io_context io;
    testing::TempDir dir;
    OpenedStore opened;
};

class McpKeychain : protected KeychainStore, public testing::McpFixture {
protected:
    McpKeychain() : McpFixture(opened.store) {}
    void SetUp() override {
        ASSERT_NE(std::getenv("VELMORA_TEST_KEYRING_PASSWORD"), nullptr)
            << "run this binary through tests/harness/with-session";
        ASSERT_TRUE(keychain.remove("mcpAuth:h").has_value());
    }

    Keychain keychain{std::string(kKeychainService)};
};

TEST_F(McpKeychain, ARefreshedSignInRecordLivesInTheKeychainNotInTheFile) {
    testing::FakeProvider tokens;
    tokens.always(testing::FakeReply::json(200, Json{{"access_token", "new-token"}, {"expires_in", 3600}}));
    testing::FakeMcpHttpServer server;
    const Json record{{"access", "old-token"}, {"refresh", "refresh-1"}, {"expires", 1}, {"clientId", "client"},
                      {"tokenEndpoint", tokens.url("/token")}, {"note", "kept"}};
    store->store_write_area("local", Json{{"mcpAuth:h", record}});
    set_servers(Json::array({testing::http_entry("h", server.url())}));
    sync();
    wait_for_status("h", "ready");
    ASSERT_EQ(tokens.request_count(), 1u);
    store_flush(*store);

    const Json file = parse_json(testing::read_text_file(dir / "app" / kStoreFileName)).value();
    EXPECT_EQ(file["mcpAuth:h"], std::string(kVaultMarker));
    EXPECT_EQ(testing::read_text_file(dir / "app" / kStoreFileName).find("new-token"), std::string::npos);

    const auto kept = keychain.get("mcpAuth:h").value();
    ASSERT_TRUE(kept.has_value());
    const Json secret = parse_json(*kept).value();
    EXPECT_EQ(secret["access"], "new-token");
    EXPECT_EQ(secret["refresh"], "refresh-1");
    EXPECT_EQ(secret["note"], "kept");
    EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer new-token");
}

}  // namespace
}  // namespace velmora
