#include "brain/conversations/conversations.hpp"

#include <atomic>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "shell/store/store.hpp"
#include "support/run_task.hpp"

namespace velmora {
namespace {

using testing::run_task;

Json js(const char* text) { return parse_json(text).value(); }

size_t char_count(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

struct ConversationsFixture : ::testing::Test {
    asio::io_context io;
    Store store{io.get_executor(), StoreArea{}, StoreArea{}};
    std::vector<Json> events;
    std::vector<std::string> announced;  // keys of every announced change set
    std::optional<std::string> run_conv;
    int stops = 0;
    std::vector<std::string> order;  // "stop" and "conversations-written" in the order they happen

    ConversationContext ctx() {
        return ConversationContext{
            store,
            [this](Json e) { events.push_back(std::move(e)); },
            [this] { return run_conv; },
            [this] {
                ++stops;
                order.push_back("stop");
            },
            [this](const std::string& area, const Json& changes) {
                for (auto it = changes.begin(); it != changes.end(); ++it) {
                    announced.push_back(area + ":" + it.key());
                    if (it.key() == "conversations") order.push_back("conversations-written");
                }
            },
        };
    }

    void put(const char* key, const char* value) { store.store_write_area("local", Json{{key, js(value)}}); }
    Json get(const char* key) { return store.store_get(key); }
    std::vector<std::string> types() {
        std::vector<std::string> out;
        for (const Json& e : events) out.push_back(e["type"].get<std::string>());
        return out;
    }
    std::vector<std::string> ids() {
        std::vector<std::string> out;
        for (const Json& e : load_conversations(store)) out.push_back(e["id"].get<std::string>());
        return out;
    }
};

TEST(Conversations, NewConversationShape) {
    const Json meta = new_conversation("New chat");
    EXPECT_TRUE(std::regex_match(meta["id"].get<std::string>(), std::regex("c_[0-9a-z]{8}")));
    EXPECT_EQ(dump_json(meta).find(R"({"id":)"), 0u);
    EXPECT_EQ(meta["title"], "New chat");
    EXPECT_TRUE(meta["createdAt"].is_number_unsigned());
    EXPECT_TRUE(json_equal(meta["createdAt"], meta["updatedAt"]));
}

TEST_F(ConversationsFixture, FirstInitOnAnEmptyStore) {
    auto c = ctx();
    send_chats(c);
    send_history(c);
    ASSERT_EQ(types(), (std::vector<std::string>{"chats", "history"}));
    EXPECT_EQ(dump_json(events[0]), R"({"type":"chats","list":[],"activeId":null})");
    ASSERT_EQ(ids().size(), 1u);
    EXPECT_EQ(get("activeConversationId"), ids()[0]);
    EXPECT_EQ(load_conversations(store)[0]["title"], "New chat");
    EXPECT_EQ(dump_json(events[1]), R"({"type":"history","messages":[],"running":false})");
}

TEST_F(ConversationsFixture, ActiveIdOfTheWrongTypeIsRepaired) {
    put("conversations", R"([{"id":"c_a","title":"A"},{"id":"c_b","title":"B","extra":1}])");
    put("activeConversationId", "7");
    put("conv:c_a", R"([{"role":"user","text":"hi"}])");
    put("plan:c_a", R"([{"text":"step","status":"active"}])");
    run_conv = "c_a";
    auto c = ctx();
    send_chats(c);
    EXPECT_EQ(events[0]["activeId"], "c_a");
    send_history(c);
    EXPECT_EQ(get("activeConversationId"), "c_a");
    ASSERT_EQ(types(), (std::vector<std::string>{"chats", "history", "plan"}));
    EXPECT_EQ(dump_json(events[1]), R"({"type":"history","messages":[{"role":"user","text":"hi"}],"running":true})");
    EXPECT_EQ(dump_json(events[2]), R"({"type":"plan","steps":[{"text":"step","status":"active"}],"conv":"c_a"})");
    EXPECT_EQ(dump_json(events[0]["list"][1]), R"({"id":"c_b","title":"B","extra":1})");
}

TEST_F(ConversationsFixture, EmptyPlanSendsNoPlanEvent) {
    put("conversations", R"([{"id":"c_a","title":"A"}])");
    put("activeConversationId", R"("c_a")");
    put("plan:c_a", "[]");
    auto c = ctx();
    send_history(c);
    EXPECT_EQ(types(), (std::vector<std::string>{"history"}));
}

TEST_F(ConversationsFixture, NewChatGoesFirstAndBecomesActive) {
    put("conversations", R"([{"id":"c_a","title":"A"}])");
    put("activeConversationId", R"("c_a")");
    auto c = ctx();
    new_chat(c);
    ASSERT_EQ(ids().size(), 2u);
    EXPECT_EQ(ids()[1], "c_a");
    EXPECT_EQ(get("activeConversationId"), ids()[0]);
    EXPECT_EQ(types(), (std::vector<std::string>{"chats", "history"}));
    EXPECT_EQ(events[0]["activeId"], ids()[0]);
    EXPECT_NE(std::find(announced.begin(), announced.end(), "local:conversations"), announced.end());
}

// The delete / rename / switch matrix.
TEST_F(ConversationsFixture, DeleteRenameSwitchMatrix) {
    struct Case {
        const char* name;
        const char* list;
        const char* active;
        std::function<void(ConversationContext&)> act;
        std::vector<std::string> want_ids;  // "*" stands for a fresh conversation
        const char* want_active;            // "*" the fresh one
        std::vector<std::string> want_events;
        bool a_keys_gone = false;  // "conv:c_a" and "plan:c_a" removed
    };
    const char* two = R"([{"id":"c_a","title":"A"},{"id":"c_b","title":"B"}])";
    const std::vector<Case> cases = {
        {"delete the only active", R"([{"id":"c_a","title":"A"}])", R"("c_a")",
         [](auto& c) { delete_chat(c, "c_a"); }, {"*"}, "*", {"chats", "history"}, true},
        {"delete the active of two", two, R"("c_a")", [](auto& c) { delete_chat(c, "c_a"); }, {"c_b"}, "c_b",
         {"chats", "history"}, true},
        {"delete one not active", two, R"("c_a")", [](auto& c) { delete_chat(c, "c_b"); }, {"c_a"}, "c_a", {"chats"}},
        {"delete unknown", two, R"("c_a")", [](auto& c) { delete_chat(c, "c_zz"); }, {"c_a", "c_b"}, "c_a", {"chats"}},
        {"delete with a number id", two, R"("c_a")", [](auto& c) { delete_chat(c, 3); }, {"c_a", "c_b"}, "c_a",
         {"chats"}},
        {"switch to known", two, R"("c_a")", [](auto& c) { switch_chat(c, "c_b"); }, {"c_a", "c_b"}, "c_b",
         {"chats", "history"}},
        {"switch to unknown", two, R"("c_a")", [](auto& c) { switch_chat(c, "c_zz"); }, {"c_a", "c_b"}, "c_a",
         {"chats", "history", "plan"}},
        {"rename blank", two, R"("c_a")", [](auto& c) { rename_chat(c, "c_a", "   "); }, {"c_a", "c_b"}, "c_a",
         {"chats"}},
        {"rename unknown", two, R"("c_a")", [](auto& c) { rename_chat(c, "c_zz", "X"); }, {"c_a", "c_b"}, "c_a",
         {"chats"}},
    };
    for (const auto& tc : cases) {
        store.store_clear_area("local");
        events.clear();
        put("conversations", tc.list);
        put("activeConversationId", tc.active);
        put("conv:c_a", R"([{"role":"user","text":"a"}])");
        put("plan:c_a", R"([{"text":"s"}])");
        auto c = ctx();
        tc.act(c);
        const std::vector<std::string> got = ids();
        ASSERT_EQ(got.size(), tc.want_ids.size()) << tc.name;
        for (size_t i = 0; i < got.size(); ++i)
            if (tc.want_ids[i] == "*") EXPECT_TRUE(got[i] != "c_a" && got[i] != "c_b") << tc.name;
            else EXPECT_EQ(got[i], tc.want_ids[i]) << tc.name;
        const std::string want_active = std::string(tc.want_active) == "*" ? got[0] : tc.want_active;
        EXPECT_EQ(get("activeConversationId"), want_active) << tc.name;
        EXPECT_EQ(types(), tc.want_events) << tc.name;
        EXPECT_EQ(store.store_read("conv:c_a").has_value(), !tc.a_keys_gone) << tc.name;
        EXPECT_EQ(store.store_read("plan:c_a").has_value(), !tc.a_keys_gone) << tc.name;
    }
}

TEST_F(ConversationsFixture, DeletingTheRunningConversationStopsTheRunFirst) {
    put("conversations", R"([{"id":"c_a","title":"A"},{"id":"c_b","title":"B"}])");
    put("activeConversationId", R"("c_b")");
    run_conv = "c_b";
    auto c = ctx();
    delete_chat(c, "c_a");
    EXPECT_EQ(stops, 0);
    order.clear();
    delete_chat(c, "c_b");
    EXPECT_EQ(stops, 1);
    ASSERT_GE(order.size(), 2u);
    EXPECT_EQ(order[0], "stop");
    EXPECT_EQ(order[1], "conversations-written");
}

TEST_F(ConversationsFixture, RenameFoldsWhiteSpaceAndCutsAt120) {
    put("conversations", R"([{"id":"c_a","title":"A","createdAt":1,"updatedAt":1,"pinned":true},{"id":"c_b","title":"B"}])");
    auto c = ctx();
    rename_chat(c, "c_a", "  My \n\t  trip  ");
    Json list = load_conversations(store);
    EXPECT_EQ(list[0]["title"], "My trip");
    EXPECT_GT(list[0]["updatedAt"].get<uint64_t>(), 1u);
    EXPECT_EQ(list[0]["pinned"], true);
    EXPECT_EQ(dump_json(list[1]), R"({"id":"c_b","title":"B"})");
    rename_chat(c, "c_b", std::string(300, 'x'));
    EXPECT_EQ(load_conversations(store)[1]["title"].get<std::string>().size(), 120u);
}

TEST_F(ConversationsFixture, SavingMessagesOnlyForListedConversations) {
    put("conversations", R"([{"id":"c_a","title":"A","updatedAt":1}])");
    auto c = ctx();
    EXPECT_FALSE(save_conversation_messages(c, "c_zz", js(R"([{"role":"user","text":"x"}])")));
    EXPECT_FALSE(store.store_read("conv:c_zz").has_value());
    EXPECT_TRUE(save_conversation_messages(c, "c_a", js(R"([{"role":"user","text":"x"}])")));
    EXPECT_EQ(dump_json(get("conv:c_a")), R"([{"role":"user","text":"x"}])");
    EXPECT_GT(load_conversations(store)[0]["updatedAt"].get<uint64_t>(), 1u);
}

TEST(Titles, TextHelpers) {
    EXPECT_EQ(title_from_text("WHAT IS THE WEATHER IN OSLO"), "What is the weather in oslo");
    EXPECT_EQ(title_from_text("  NASA   and me  "), "NASA and me");
    EXPECT_EQ(title_from_text("1234 !!"), "1234 !!");
    EXPECT_EQ(title_from_text(" \n "), "");

    // 50 characters whose last space among the first 39 is the 30th.
    const std::string fifty = std::string(27, 'a') + "b," + " " + std::string(20, 'c');
    ASSERT_EQ(fifty.size(), 50u);
    EXPECT_EQ(shorten_title(fifty), std::string(27, 'a') + "b\u2026");
    const std::string no_spaces(45, 'z');
    EXPECT_EQ(shorten_title(no_spaces), std::string(39, 'z') + "\u2026");
    EXPECT_EQ(char_count(shorten_title(no_spaces)), 40u);
    // An early space (position 5) does not count as a word break.
    EXPECT_EQ(shorten_title("abcd " + std::string(50, 'q')), "abcd " + std::string(34, 'q') + "\u2026");
    EXPECT_EQ(shorten_title(std::string(40, 'k')), std::string(40, 'k'));
    // Only punctuation before the cut: the first 39 characters are kept.
    EXPECT_EQ(shorten_title(std::string(45, '.')), std::string(39, '.') + "\u2026");
    std::string accented;
    for (int i = 0; i < 45; ++i) accented += "\xC3\xA9";
    EXPECT_EQ(char_count(shorten_title(accented)), 40u);

    EXPECT_EQ(clean_title_reply("\u201CTrip to Oslo\u201D"), "Trip to Oslo");
    EXPECT_EQ(clean_title_reply(" \u201CTrip to Oslo\u201D "), "\u201CTrip to Oslo\u201D");
    EXPECT_EQ(clean_title_reply(" \u201CTrip to Oslo\u201D"), "\u201CTrip to Oslo");
    EXPECT_EQ(clean_title_reply("\"'Plans'\"\n"), "Plans'\"");  // the line feed became a space first
    EXPECT_EQ(clean_title_reply("  \"\"  "), "\"\"");
    EXPECT_EQ(clean_title_reply("\"\""), "");
    const std::string sixty = std::string(30, 'w') + " " + std::string(29, 'v');
    const std::string cut = clean_title_reply(sixty);
    EXPECT_EQ(cut, std::string(30, 'w') + "\u2026");
}

Task<Result<std::string>> answer_with(std::string text, bool ok, Json* seen_settings, std::string* seen_system,
                                      Json* seen_messages, Json settings, std::string system, Json messages) {
    *seen_settings = std::move(settings);
    *seen_system = std::move(system);
    *seen_messages = std::move(messages);
    if (!ok) co_return fail(text);
    co_return text;
}

TEST_F(ConversationsFixture, TitleTaskNamesANewChatOnce) {
    Runtime rt(1);
    put("conversations", R"([{"id":"c_a","title":"New chat","updatedAt":1},{"id":"c_b","title":"Kept"}])");
    const std::string long_text = std::string(1200, 'm');
    Json messages = Json::array({{{"role", "assistant"}, {"text", "hello"}}, {{"role", "user"}, {"text", ""}},
                                 {{"role", "user"}, {"text", long_text}}});
    store.store_write_area("local", Json{{"conv:c_a", messages}, {"conv:c_b", messages}});
    put("config", R"({"small_model":"openai/gpt-small"})");

    Json seen_settings, seen_messages;
    std::string seen_system;
    // The user creates another chat while the model is answering.
    auto c = ctx();
    TitleModelCall call = [&](Json settings, std::string system, Json msgs) -> Task<Result<std::string>> {
        new_chat(c);
        return answer_with("\u201CMountains of m\u201D", true, &seen_settings, &seen_system, &seen_messages,
                           std::move(settings), std::move(system), std::move(msgs));
    };
    run_task(rt, title_conversation(c, call, "c_a"));
    const Json list = load_conversations(store);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1]["title"], "Mountains of m");
    EXPECT_EQ(list[2]["title"], "Kept");
    EXPECT_EQ(seen_messages[0]["text"].get<std::string>().size(), 1000u);
    EXPECT_EQ(seen_settings["provider"], "openai");
    EXPECT_FALSE(seen_system.empty());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(dump_json(events.back()), R"({"type":"title","id":"c_a","title":"Mountains of m"})");

    // Named already: never again. Not "New chat": never.
    events.clear();
    run_task(rt, title_conversation(c, call, "c_a"));
    run_task(rt, title_conversation(c, call, "c_b"));
    EXPECT_TRUE(events.empty());
}

TEST_F(ConversationsFixture, FailedTitleCallKeepsTheWordsOfTheUser) {
    Runtime rt(1);
    put("conversations", R"([{"id":"c_a","title":"New chat"}])");
    put("conv:c_a", R"([{"role":"user","text":"PLAN MY TRIP"}])");
    Json s, m;
    std::string sys;
    auto c = ctx();
    TitleModelCall failing = [&](Json settings, std::string system, Json msgs) {
        return answer_with("500 Internal Server Error", false, &s, &sys, &m, std::move(settings), std::move(system),
                           std::move(msgs));
    };
    run_task(rt, title_conversation(c, failing, "c_a"));
    EXPECT_EQ(load_conversations(store)[0]["title"], "Plan my trip");

    // A rename while the model answers wins over the title.
    put("conversations", R"([{"id":"c_a","title":"New chat"}])");
    TitleModelCall renaming = [&](Json settings, std::string system, Json msgs) {
        rename_chat(c, "c_a", "Mine");
        return answer_with("Theirs", true, &s, &sys, &m, std::move(settings), std::move(system), std::move(msgs));
    };
    events.clear();
    run_task(rt, title_conversation(c, renaming, "c_a"));
    EXPECT_EQ(load_conversations(store)[0]["title"], "Mine");
    EXPECT_EQ(types(), (std::vector<std::string>{"chats"}));
}

// A title written while chats are created and deleted loses nothing and brings nothing back.
TEST(ConversationsStress, ConcurrentTitleWritesNewChatsAndDeletesKeepEveryEntry) {
    asio::io_context io;
    Store store{io.get_executor(), StoreArea{}, StoreArea{}};
    constexpr int kTitled = 200, kNew = 200;
    Json list = Json::array();
    for (int i = 0; i < kTitled; ++i) list.push_back({{"id", "c_T" + std::to_string(i)}, {"title", "New chat"}});
    list.push_back({{"id", "c_gone"}, {"title", "New chat"}});
    store.store_write_area("local", Json{{"conversations", list}});

    auto make_ctx = [&] { return ConversationContext{store, nullptr, nullptr, nullptr, nullptr}; };
    std::atomic<bool> go{false};
    std::thread titles([&] {
        auto c = make_ctx();
        while (!go) std::this_thread::yield();
        for (int i = 0; i < kTitled; ++i) apply_conversation_title(c, "c_T" + std::to_string(i), "T" + std::to_string(i));
    });
    std::thread chats([&] {
        auto c = make_ctx();
        while (!go) std::this_thread::yield();
        for (int i = 0; i < kNew; ++i) new_chat(c);
    });
    std::thread saver([&] {
        auto c = make_ctx();
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 200; ++i) save_conversation_messages(c, "c_gone", Json::array({{{"role", "user"}, {"text", "x"}}}));
    });
    std::thread deleter([&] {
        auto c = make_ctx();
        while (!go) std::this_thread::yield();
        std::this_thread::yield();
        delete_chat(c, "c_gone");
    });
    go = true;
    titles.join();
    chats.join();
    saver.join();
    deleter.join();

    const Json after = load_conversations(store);
    EXPECT_EQ(after.size(), static_cast<size_t>(kTitled + kNew));
    std::set<std::string> seen;
    int titled = 0;
    for (const Json& e : after) {
        const std::string id = e["id"].get<std::string>();
        EXPECT_NE(id, "c_gone");
        seen.insert(id);
        if (id.rfind("c_T", 0) == 0) {
            EXPECT_EQ(e["title"], "T" + id.substr(3));
            ++titled;
        }
    }
    EXPECT_EQ(titled, kTitled);
    EXPECT_EQ(seen.size(), after.size());
    EXPECT_FALSE(store.store_read("conv:c_gone").has_value());
}

}  // namespace
}  // namespace velmora
