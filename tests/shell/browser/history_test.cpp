#include "shell/browser/history.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/pages/web_login.hpp"
#include "support/browser_fakes.hpp"

namespace velmora {
namespace {

using testing::BrowserFixture;

Json js(const char* text) { return parse_json(text).value(); }

std::vector<Json> items(const char* text) { return list_items(js(text)); }

std::string urls(const std::vector<Json>& list) {
    std::string out;
    for (const auto& e : list) out += (out.empty() ? "" : " ") + json_string_member(e, "url").value_or("?");
    return out;
}

TEST(HistoryVisits, RepeatVisitsCountOnOneEntryAtTheFront) {
    std::vector<Json> list;
    for (int i = 0; i < 3; ++i) list = record_visit(list, "https://a.test/", "", 100 + i);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(dump_json(list[0]), R"({"url":"https://a.test/","title":"https://a.test/","visits":3,"ts":102})");
    list = record_visit(list, "https://b.test/", "Bee", 200);
    EXPECT_EQ(urls(list), "https://b.test/ https://a.test/");
}

TEST(HistoryVisits, StoredTitleStaysUnlessANewOneIsKnown) {
    auto list = items(R"([{"url":"https://a.test/","title":"Stored","visits":1,"ts":1,"extra":true}])");
    list = record_visit(list, "https://a.test/", "", 5);
    EXPECT_EQ(dump_json(list[0]), R"({"url":"https://a.test/","title":"Stored","visits":2,"ts":5,"extra":true})");
    list = record_visit(list, "https://a.test/", "Fresh", 6);
    EXPECT_EQ(list[0]["title"], "Fresh");
}

TEST(HistoryVisits, OddVisitCountsAreReadAsJavaScriptWouldNot) {
    struct Case { const char* visits; const char* want; };
    for (auto [visits, want] : std::initializer_list<Case>{
             {"2.5", "2"}, {"\"many\"", "2"}, {"-4", "-3"}, {"null", "2"}, {"9223372036854775807", "9223372036854775807"},
             {"18446744073709551615", "2"}}) {
        auto list = items((std::string(R"([{"url":"https://a.test/","visits":)") + visits + "}]").c_str());
        list = record_visit(list, "https://a.test/", "", 1);
        EXPECT_EQ(dump_json(list[0]["visits"]), want) << visits;
    }
}

TEST(HistoryVisits, TheThousandAndFirstPageDropsTheOldest) {
    std::vector<Json> list;
    for (int i = 0; i < 1001; ++i) list = record_visit(list, "https://p" + std::to_string(i) + ".test/", "", i);
    ASSERT_EQ(list.size(), 1000u);
    EXPECT_EQ(list.front()["url"], "https://p1000.test/");
    EXPECT_EQ(list.back()["url"], "https://p1.test/");
}

TEST(HistoryVisits, EntriesOfAnotherShapeNeverMatchAndStay) {
    auto list = items(R"([7, {"url": 3}, {"title":"no url"}])");
    list = record_visit(list, "https://a.test/", "", 1);
    EXPECT_EQ(list.size(), 4u);
    EXPECT_EQ(dump_json(list[1]), "7");
}

TEST(HistoryVisits, ThePageTitleReachesTheNewestEntryOfItsPage) {
    auto list = items(R"([{"url":"https://a.test/","title":"https://a.test/","visits":1,"ts":1}])");
    EXPECT_TRUE(retitle_visit(list, "https://a.test/", "Page A"));
    EXPECT_EQ(list[0]["title"], "Page A");
    EXPECT_FALSE(retitle_visit(list, "https://a.test/", "Page A"));
    EXPECT_FALSE(retitle_visit(list, "https://a.test/", ""));
    EXPECT_FALSE(retitle_visit(list, "https://other.test/", "X"));
}

TEST(HistoryOrder, MoreVisitsThenNewerFirst) {
    struct Case { const char* a; const char* b; bool a_first; };
    for (auto [a, b, a_first] : std::initializer_list<Case>{
             {R"({"visits":3,"ts":1})", R"({"visits":2,"ts":9})", true},
             {R"({"visits":2,"ts":9})", R"({"visits":2,"ts":1})", true},
             {R"({"visits":2,"ts":1})", R"({"visits":2,"ts":1})", false},
             {R"({"ts":5})", R"({"visits":1,"ts":4})", true},   // a missing count is 1
             {R"("text")", R"({"visits":1,"ts":0})", false},    // not an object: 1 visit at 0
             {R"({"visits":-4})", R"({"visits":0})", false},
         })
        EXPECT_EQ(compare_history_entries(js(a), js(b)), a_first) << a << " vs " << b;
}

TEST(HistoryQuery, BlankGivesNewestEightAsStoredOtherwiseMatchesByVisits) {
    std::vector<Json> list;
    for (int i = 0; i < 10; ++i) list.push_back(Json{{"url", "https://p" + std::to_string(i) + ".test/"}, {"visits", 1}});
    list.push_back(Json("junk"));
    EXPECT_EQ(query_history(list, "  \t").size(), 8u);
    EXPECT_EQ(query_history(list, "").front()["url"], "https://p0.test/");

    const auto stored = items(R"([
        {"url":"https://news.test/a","title":"Morning","visits":1,"ts":30},
        {"url":"https://other.test/","title":"The NEWS today","visits":4,"ts":20},
        {"url":"https://news.test/b","title":"Evening","visits":1,"ts":10},
        {"url":"https://unrelated.test/","title":"x","visits":9,"ts":5},
        "junk", {"title":"NEWS without url"}])");
    EXPECT_EQ(urls(query_history(stored, " News ")), "https://other.test/ https://news.test/a https://news.test/b ?");
}

TEST(Bookmarks, OnlyNewWebPagesAreAddedFirstWithACutTitle) {
    bool added = false;
    auto list = add_bookmark({}, "https://a.test/", "A", 1, added);
    EXPECT_TRUE(added);
    list = add_bookmark(list, "https://a.test/", "Again", 2, added);
    EXPECT_FALSE(added);
    list = add_bookmark(list, "ftp://files.test/", "F", 3, added);
    EXPECT_FALSE(added);
    list = add_bookmark(list, "", "", 3, added);
    EXPECT_FALSE(added);
    const std::string long_url = "https://b.test/" + std::string(200, 'x');
    list = add_bookmark(list, long_url, "", 4, added);
    EXPECT_TRUE(added);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["title"].get<std::string>(), long_url.substr(0, 120));
    // Cut by characters, not bytes.
    std::string umlauts;
    for (int i = 0; i < 130; ++i) umlauts += "\xC3\xA4";
    list = add_bookmark(list, "https://d.test/", umlauts, 6, added);
    EXPECT_EQ(list[0]["title"].get<std::string>().size(), 240u);
    EXPECT_EQ(dump_json(list[0]).find(R"({"url":"https://d.test/","title":)"), 0u);
}

TEST(Bookmarks, RemoveDropsEveryEntryOfThatAddress) {
    auto list = items(R"([{"url":"https://a.test/"},"keep",{"url":"https://b.test/"},{"url":"https://a.test/"}])");
    EXPECT_EQ(dump_json(Json(remove_bookmark(list, "https://a.test/"))), R"(["keep",{"url":"https://b.test/"}])");
}

using StoredLists = BrowserFixture;

TEST_F(StoredLists, BookmarkCommandsWriteTheListAndTellThePages) {
    auto list = bookmark_add(store, events, "https://a.test/", "A");
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(dump_json(store.store_get(kBookmarksKey)), dump_json(list));
    // Already there: unchanged, but the pages still hear of it.
    bookmark_add(store, events, "https://a.test/", "A");
    EXPECT_EQ(events.named("bookmarks-changed").size(), 2u);
    EXPECT_EQ(events.named("bookmarks-changed")[1].kind, "pages");
    list = bookmark_remove(store, events, "https://a.test/");
    EXPECT_EQ(dump_json(list), "[]");
    EXPECT_EQ(dump_json(*events.last("bookmarks-changed")), R"({"list":[]})");
    EXPECT_EQ(dump_json(bookmark_list(store)), "[]");
}

TEST_F(StoredLists, ListsOfTheWrongTypeReadAsEmptyAndAreReplaced) {
    store.store_set_key(kHistoryKey, Json("broken"));
    store.store_set_key(kBookmarksKey, Json{{"not", "a list"}});
    EXPECT_EQ(dump_json(history_query(store, "")), "[]");
    EXPECT_EQ(dump_json(bookmark_list(store)), "[]");
    store_visit(store, "https://a.test/", "");
    EXPECT_TRUE(store.store_get(kHistoryKey).is_array());
}

TEST_F(StoredLists, AOneTimeLoginIsNeverRecorded) {
    const std::string login = "https://cloud.test/web-login?t=history-once&next=%2Fapp";
    remember_one_time_login_url(login);
    store_visit(store, "https://a.test/", "A");
    for (const std::string& url : {login, std::string("HTTPS://cloud.test/web-login?t=history-once&next=%2Fapp")}) {
        store_visit(store, url, "Signing in");
        store_visit_title(store, url, "Signed in");
    }
    EXPECT_EQ(urls(read_store_list(store, kHistoryKey)), "https://a.test/");
    // Other addresses of the same site are pages like any other.
    store_visit(store, "https://cloud.test/app", "Console");
    EXPECT_EQ(urls(read_store_list(store, kHistoryKey)), "https://cloud.test/app https://a.test/");
}

TEST_F(StoredLists, ShellKeysAreWrittenWithoutAChangeMessage) {
    auto rx = store.subscribe();
    store_visit(store, "https://a.test/", "");
    bookmark_add(store, events, "https://a.test/", "A");
    EXPECT_FALSE(rx.try_recv().has_value());
}

}  // namespace
}  // namespace velmora
