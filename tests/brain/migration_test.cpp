#include "brain/migration.hpp"

#include <algorithm>
#include <regex>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "settings/settings.hpp"
#include "shell/store/store.hpp"

namespace velmora {
namespace {

Json js(const char* text) { return parse_json(text).value(); }

std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
    std::sort(out.begin(), out.end());
    return out;
}

struct MigrationFixture : ::testing::Test {
    asio::io_context io;
    Store store{io.get_executor(), StoreArea{}, StoreArea{}};
    std::vector<std::string> announced;

    MigrationResult run() {
        return migrate_state(store, [this](const std::string& area, const Json& changes) {
            for (auto it = changes.begin(); it != changes.end(); ++it) announced.push_back(area + ":" + it.key());
        });
    }
    void put(const char* key, const Json& value) { store.store_write_area("local", Json{{key, value}}); }
};

TEST_F(MigrationFixture, EmptyStoreGetsExactlyTheDocumentedSetAndASecondRunWritesNothing) {
    const MigrationResult first = run();
    EXPECT_EQ(keys_of(first.written),
              (std::vector<std::string>{"activeConversationId", "agents", "config", "conversations", "mcpServers",
                                        "settings", "sitePermissions", "tasks", "workflowGraphs", "workflows"}));
    EXPECT_TRUE(first.removed.empty());
    EXPECT_TRUE(json_equal(store.store_get("settings"), default_settings()));
    const Json list = store.store_get("conversations");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["title"], "New chat");
    EXPECT_EQ(store.store_get("activeConversationId"), list[0]["id"]);
    for (const char* k : {"tasks", "workflows", "workflowGraphs", "agents", "mcpServers"})
        EXPECT_EQ(dump_json(store.store_get(k)), "[]") << k;
    EXPECT_EQ(dump_json(store.store_get("sitePermissions")), "{}");
    EXPECT_EQ(dump_json(store.store_get("config")), "{}");
    EXPECT_EQ(announced.size(), 10u);

    const Json before = store.store_get_items("local", nullptr);
    announced.clear();
    const MigrationResult second = run();
    EXPECT_TRUE(second.written.empty()) << dump_json(second.written);
    EXPECT_TRUE(second.removed.empty());
    EXPECT_TRUE(announced.empty());
    EXPECT_TRUE(json_equal(store.store_get_items("local", nullptr), before));
}

// Each old layout ends in the current one: migrating the result again changes nothing.
TEST_F(MigrationFixture, OldSettingsLayouts) {
    struct Case {
        const char* name;
        const char* old;
        std::function<void(const Json&)> check;
    };
    const std::vector<Case> cases = {
        {"openai key and model", R"({"apiKey":"sk-1","provider":"openai","model":"gpt-x","maxSteps":0,"extra":1})",
         [](const Json& s) {
             EXPECT_EQ(s["keys"]["openai"], "sk-1");
             EXPECT_EQ(s["models"]["openai"], "gpt-x");
             EXPECT_EQ(s["provider"], "openai");
             EXPECT_EQ(s["permissionMode"], "ask");
             EXPECT_EQ(s["maxSteps"], 40);
             EXPECT_EQ(s["stream"], true);
             EXPECT_EQ(s["bridgeEnabled"], false);
             EXPECT_FALSE(s.contains("apiKey"));
             EXPECT_FALSE(s.contains("extra"));
         }},
        {"unknown provider keeps its key to itself", R"({"apiKey":"lk-1","provider":"local","model":"llama"})",
         [](const Json& s) {
             EXPECT_EQ(s["provider"], "claude");
             EXPECT_EQ(dump_json(s).find("lk-1"), std::string::npos);
             EXPECT_EQ(dump_json(s).find("llama"), std::string::npos);
         }},
        {"missing provider: the key moves to the default provider", R"({"apiKey":"k-2","model":"claude-x"})",
         [](const Json& s) {
             EXPECT_EQ(s["provider"], "claude");
             EXPECT_EQ(s["keys"]["claude"], "k-2");
             EXPECT_EQ(s["models"]["claude"], "claude-x");
         }},
        {"null or empty provider: the key moves to the default provider", R"({"apiKey":"k-3","provider":""})",
         [](const Json& s) {
             EXPECT_EQ(s["provider"], "claude");
             EXPECT_EQ(s["keys"]["claude"], "k-3");
         }},
        {"null provider", R"({"apiKey":"k-4","provider":null})",
         [](const Json& s) { EXPECT_EQ(s["keys"]["claude"], "k-4"); }},
        {"custom key", R"({"apiKey":"ck","provider":"custom"})",
         [](const Json& s) {
             EXPECT_EQ(s["custom"]["apiKey"], "ck");
             EXPECT_EQ(s["provider"], "custom");
         }},
        {"explicit auto stays auto", R"({"apiKey":"k","provider":"claude","permissionMode":"auto"})",
         [](const Json& s) { EXPECT_EQ(s["permissionMode"], "auto"); }},
        {"ask stays ask", R"({"apiKey":"k","provider":"claude","permissionMode":"ask"})",
         [](const Json& s) { EXPECT_EQ(s["permissionMode"], "ask"); }},
        {"odd mode asks", R"({"apiKey":"k","provider":"claude","permissionMode":"whatever"})",
         [](const Json& s) { EXPECT_EQ(s["permissionMode"], "ask"); }},
        {"numbers and flags", R"({"apiKey":"k","provider":"gemini","maxTokens":"2048","maxSteps":12.0,"stream":false,"bridgeEnabled":1,"bridgePort":"9300"})",
         [](const Json& s) {
             EXPECT_TRUE(json_equal(s["maxTokens"], Json(2048)));
             EXPECT_EQ(s["maxSteps"], 40);  // the old limit of 12 is lifted
             EXPECT_EQ(s["stream"], false);
             EXPECT_EQ(s["bridgeEnabled"], true);
             EXPECT_TRUE(json_equal(s["bridgePort"], Json(9300)));
         }},
        {"old gemini model", R"({"models":{"gemini":"Gemini-2.0-flash","openai":"o"},"keys":"bad"})",
         [](const Json& s) {
             EXPECT_EQ(s["models"]["gemini"], "");
             EXPECT_EQ(s["models"]["openai"], "o");
             EXPECT_TRUE(json_equal(s["keys"], default_settings()["keys"]));
         }},
        {"current gemini model", R"({"models":{"gemini":"gemini-2.5-flash"}})",
         [](const Json& s) { EXPECT_EQ(s["models"]["gemini"], "gemini-2.5-flash"); }},
        {"step limit 12 as text stays", R"({"maxSteps":"12"})", [](const Json& s) { EXPECT_EQ(s["maxSteps"], "12"); }},
        {"step limit 12", R"({"maxSteps":12,"mine":true})",
         [](const Json& s) {
             EXPECT_EQ(s["maxSteps"], 40);
             EXPECT_EQ(s["mine"], true);
         }},
    };
    for (const auto& c : cases) {
        store.store_clear_area("local");
        put("settings", js(c.old));
        run();
        const Json s = store.store_get("settings");
        c.check(s);
        const MigrationResult again = run();
        EXPECT_TRUE(again.written.empty()) << c.name << ": " << dump_json(again.written);
        EXPECT_TRUE(json_equal(migrate_settings(s), s)) << c.name;
    }
}

TEST_F(MigrationFixture, SettingsEqualToTheMergeAreNotWritten) {
    put("settings", default_settings());
    EXPECT_FALSE(run().written.contains("settings"));
}

TEST_F(MigrationFixture, OldSingleConversationIsImportedFirst) {
    put("conversations", js(R"([{"id":"c_1","title":"One"},{"id":"c_2","title":"Two"}])"));
    put("activeConversationId", "c_2");
    put("messages", js(R"([{"role":"user","text":"a"},{"role":"assistant","text":"b"},{"role":"user","text":"c"}])"));
    const MigrationResult r = run();
    const Json list = store.store_get("conversations");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["title"], "Imported chat");
    const std::string id = list[0]["id"].get<std::string>();
    EXPECT_TRUE(std::regex_match(id, std::regex("c_[0-9a-z]{8}")));
    EXPECT_EQ(store.store_get("conv:" + id).size(), 3u);
    EXPECT_EQ(store.store_get("activeConversationId"), id);
    EXPECT_FALSE(store.store_read("messages").has_value());
    EXPECT_EQ(r.removed, (std::vector<std::string>{"messages"}));
    EXPECT_TRUE(run().written.empty());
}

TEST_F(MigrationFixture, ConversationTable) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> stored;
        size_t want_count;
        const char* want_active;  // "" means the first entry's id
        bool conversations_written;
    };
    const std::vector<Case> cases = {
        {"empty messages, no list", {{"messages", "[]"}}, 1, "", true},
        {"stale active", {{"conversations", R"([{"id":"c_1"},{"id":"c_2"}])"}, {"activeConversationId", R"("c_9")"}}, 2,
         "c_1", false},
        {"valid active", {{"conversations", R"([{"id":"c_1"},{"id":"c_2"}])"}, {"activeConversationId", R"("c_2")"}}, 2,
         "c_2", false},
        {"list not an array", {{"conversations", R"({"id":"c_1"})"}}, 1, "", true},
        {"empty list", {{"conversations", "[]"}}, 1, "", true},
    };
    for (const auto& c : cases) {
        store.store_clear_area("local");
        for (const auto& [k, v] : c.stored) put(k, js(v));
        const MigrationResult r = run();
        const Json list = store.store_get("conversations");
        ASSERT_EQ(list.size(), c.want_count) << c.name;
        const Json want_active = std::string(c.want_active).empty() ? list[0]["id"] : Json(c.want_active);
        EXPECT_EQ(store.store_get("activeConversationId"), want_active) << c.name;
        EXPECT_EQ(r.written.contains("conversations"), c.conversations_written) << c.name;
        EXPECT_FALSE(store.store_read("messages").has_value()) << c.name;
    }
}

TEST_F(MigrationFixture, ListsAndObjects) {
    put("sitePermissions", js("[]"));
    put("tasks", js(R"([{"id":1}])"));
    put("workflows", js(R"("bad")"));
    put("config", js("[]"));
    MigrationResult r = run();
    EXPECT_FALSE(r.written.contains("sitePermissions"));
    EXPECT_FALSE(r.written.contains("tasks"));
    EXPECT_EQ(dump_json(store.store_get("workflows")), "[]");
    EXPECT_EQ(dump_json(store.store_get("config")), "{}");
    store.store_clear_area("local");
    put("sitePermissions", "text");
    run();
    EXPECT_EQ(dump_json(store.store_get("sitePermissions")), "{}");
}

}  // namespace
}  // namespace velmora
