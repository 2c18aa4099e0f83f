// The memory tools as the model calls them: their arguments read from the call, their exact
// answers, and remember_page reading the active tab through the real page bridge.
#include "tools/agent/memory_tools.hpp"

#include <atomic>
#include <regex>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "brain/memory/knowledge.hpp"
#include "shell/browser/browser_commands.hpp"
#include "shell/store/store.hpp"
#include "support/browser_fakes.hpp"
#include "support/memory_parts.hpp"
#include "support/shell_fixture.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;
using testing::MemoryParts;

Json parse(const char* text) { return parse_json(text).value(); }

boost::asio::io_context& store_context() {
    static boost::asio::io_context io;
    return io;
}

std::shared_ptr<Store> fresh_store() {
    return std::make_shared<Store>(store_context().get_executor(), StoreArea{}, StoreArea{});
}

struct Answer {
    std::atomic<bool> done{false};
    std::string text;
};

Task<void> run_tool(const ToolExecutor* tool, Json args, Json settings, std::shared_ptr<Answer> out) {
    ToolOutput output = co_await (*tool)(std::move(args), std::move(settings));
    out->text = std::move(output.text);
    out->done = true;
}

struct MemoryTools : testing::ShellFixture {
    MemoryTools() : testing::ShellFixture(fresh_store()) {
        state.browser = &browser;
        add_page_bridge_commands(commands);
        for (int i = 0; i < 8; ++i) views.set_url("tab-" + std::to_string(i), "https://site.example/" + std::to_string(i));
        add_memory_tools(tools, parts.memory, state, PageRequestTiming{2, 10ms, 300ms});
    }
    ~MemoryTools() override { state.browser = nullptr; }

    std::shared_ptr<Answer> start(const std::string& name, Json args, Json settings) {
        auto out = std::make_shared<Answer>();
        const ToolExecutor* tool = tools.find(name);
        EXPECT_NE(tool, nullptr) << name;
        if (tool) runtime.spawn(run_tool(tool, std::move(args), std::move(settings), out));
        return out;
    }
    std::string wait(const std::shared_ptr<Answer>& out) {
        EXPECT_TRUE(loop.run_until([&] { return out->done.load(); })) << "the tool never answered";
        return out->text;
    }
    std::string run(const std::string& name, Json args = Json::object(), Json settings = MemoryParts::no_embedding_settings()) {
        return wait(start(name, std::move(args), std::move(settings)));
    }

    // Runs remember_page and answers its page request with `reply`.
    std::string remember_with(Json reply, Json settings = MemoryParts::no_embedding_settings()) {
        const size_t before = views.evaluated_in_worlds().size();
        auto out = start("remember_page", Json::object(), std::move(settings));
        EXPECT_TRUE(loop.run_until([&] { return views.evaluated_in_worlds().size() > before || out->done.load(); }));
        const auto scripts = views.evaluated_in_worlds();
        if (scripts.size() > before) {
            std::smatch m;
            const std::string& script = scripts.back().script;
            EXPECT_NE(script.find("read_page"), std::string::npos);
            if (std::regex_search(script, m, std::regex("var rid = \"([^\"]*)\""))) {
                auto r = call(scripts.back().view, "page_bridge",
                              Json{{"kind", "response"}, {"payload", {{"reqId", m[1].str()}, {"resp", std::move(reply)}}}});
                EXPECT_TRUE(r.has_value());
            }
        }
        return wait(out);
    }

    uint64_t open(const std::string& url, const std::string& title = "") {
        auto tab = browser.tabs.create_tab(url, true);
        EXPECT_TRUE(tab.has_value());
        const uint64_t id = tab && tab->is_object() ? (*tab)["id"].get<uint64_t>() : 0;
        if (!title.empty())
            for (const auto& t : browser.tabs.snapshot().tabs)
                if (t.id == id) browser.loads.on_page_report(t.slot, title, std::nullopt);
        return id;
    }

    Json knowledge() { return load_knowledge(*state.store); }

    MemoryParts parts{*state.store};
    testing::FakeTabHost host;
    testing::RecordingEvents events;
    testing::FakeOpener opener;
    testing::TempFolder downloads_folder;
    Browser browser{host, *state.store, events, opener, store_context().get_executor(), downloads_folder.path};
    ToolRegistry tools;
};

TEST_F(MemoryTools, SearchingAnEmptyMemorySaysSoWithoutEmbedding) {
    EXPECT_EQ(run("search_memory", Json{{"query", "anything"}}, MemoryParts::openai_settings()),
              "Your memory is empty. Use remember_page to save pages first.");
    EXPECT_EQ(parts.fake.request_count(), 0u);
}

TEST_F(MemoryTools, SaveToMemoryAnswersAndTitlesTheNote) {
    const std::string long_line = "Quarterly   planning notes for the\tteam offsite in the spring, with agenda items";
    struct Case { Json args; const char* want; const char* title; };
    const std::vector<Case> cases = {
        {Json{{"text", "  \n\t "}}, "Nothing to save — provide some text.", nullptr},
        {Json::object(), "Nothing to save — provide some text.", nullptr},
        {Json{{"text", false}}, "Nothing to save — provide some text.", nullptr},
        {Json{{"text", "Buy milk"}, {"title", "  Shopping  "}}, "Saved 1 snippet as \"Shopping\" to memory.", "Shopping"},
        {Json{{"text", "Buy milk"}, {"title", "   "}}, "Saved 1 snippet as \"Buy milk\" to memory.", "Buy milk"},
        {Json{{"text", "Buy milk"}, {"title", 42}}, "Saved 1 snippet as \"Buy milk\" to memory.", "Buy milk"},
        // The first 40 units end with "team " before squashing.
        {Json{{"text", long_line}}, "Saved 1 snippet as \"Quarterly planning notes for the team\" to memory.",
         "Quarterly planning notes for the team"},
        {Json{{"text", 12.5}}, "Saved 1 snippet as \"12.5\" to memory.", "12.5"},
        {Json{{"text", std::string(1681, 'x')}}, "Saved 3 snippets as \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\" to memory.",
         "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
    };
    size_t stored = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(run("save_to_memory", c.args), c.want) << dump_json(c.args);
        const Json list = knowledge();
        if (!c.title) {
            EXPECT_EQ(list.size(), stored) << dump_json(c.args);
            continue;
        }
        ASSERT_GT(list.size(), stored);
        EXPECT_EQ(list.back()["title"], c.title);
        EXPECT_EQ(list.back()["url"], "");
        stored = list.size();
    }
}

TEST_F(MemoryTools, WithNoEmbeddingProviderANoteIsSavedWithoutAVectorAndFoundByItsWords) {
    EXPECT_EQ(run("save_to_memory", Json{{"text", "The GPU prices went up in March."}, {"title", "Prices"}}),
              "Saved 1 snippet as \"Prices\" to memory.");
    EXPECT_EQ(run("save_to_memory", Json{{"text", "Unrelated: the garden needs water."}}),
              "Saved 1 snippet as \"Unrelated: the garden needs water.\" to memory.");
    const Json list = knowledge();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(list[0]["vec"].is_null());
    EXPECT_TRUE(list[0]["model"].is_null());
    // The unrelated note shares no word with the query: it is not offered as a match.
    EXPECT_EQ(run("search_memory", Json{{"query", "  gpu prices  "}, {"k", 5}}),
              "From your memory:\n[kw] Prices\nThe GPU prices went up in March.");
    EXPECT_EQ(run("search_memory", Json{{"query", "submarine"}}), "No relevant matches in your memory.");
    EXPECT_EQ(run("search_memory", Json::object()), "No relevant matches in your memory.");
    EXPECT_EQ(parts.fake.request_count(), 0u);
}

TEST_F(MemoryTools, SavedWithVectorsAndFoundByThem) {
    parts.fake.reply(MemoryParts::vectors_reply({{1, 0}}));
    EXPECT_EQ(run("save_to_memory", Json{{"text", "Cats purr."}}, MemoryParts::openai_settings()),
              "Saved 1 snippet as \"Cats purr.\" to memory.");
    parts.fake.reply(MemoryParts::vectors_reply({{0, 1}}));
    EXPECT_EQ(run("save_to_memory", Json{{"text", "Dogs bark."}}, MemoryParts::openai_settings()),
              "Saved 1 snippet as \"Dogs bark.\" to memory.");
    EXPECT_EQ(dump_json(knowledge()[0]["vec"]), "[1.0,0.0]");
    EXPECT_EQ(knowledge()[0]["model"], "text-embedding-3-small");

    parts.fake.reply(MemoryParts::vectors_reply({{3, 4}}));
    EXPECT_EQ(run("search_memory", Json{{"query", "pets"}, {"k", 2}}, MemoryParts::openai_settings()),
              "From your memory:\n[0.80] Dogs bark.\nDogs bark.\n[0.60] Cats purr.\nCats purr.");
    const auto sent = parts.fake.requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].json()["input"], Json::array({"pets"}));
}

TEST_F(MemoryTools, TheLimitArgumentFallsBackToTheSettingAndIsAtLeastOne) {
    for (const char* text : {"apple one", "apple two", "apple three", "apple four", "apple five"})
        run("save_to_memory", Json{{"text", text}});
    const auto count = [](const std::string& answer) {
        size_t n = 0;
        for (size_t p = answer.find("[kw]"); p != std::string::npos; p = answer.find("[kw]", p + 1)) ++n;
        return n;
    };
    struct Case { Json k; Json rag; size_t want; };
    const std::vector<Case> cases = {
        {nullptr, 4, 4},       {0, 3, 3},      {-3, 4, 1},       {2.9, 4, 2},   {"2", 4, 2},
        {"lots", 2, 2},        {0.4, 4, 1},    {nullptr, 4.9, 4}, {nullptr, 0, 1}, {100, 1, 5},
        {true, 4, 1},
    };
    for (const auto& c : cases) {
        Json args{{"query", "apple"}};
        if (!c.k.is_null()) args["k"] = c.k;
        EXPECT_EQ(count(run("search_memory", args, MemoryParts::no_embedding_settings(Json{{"ragTopK", c.rag}}))), c.want)
            << dump_json(args) << " ragTopK " << dump_json(c.rag);
    }
}

TEST_F(MemoryTools, RememberPageWithoutAReadablePage) {
    EXPECT_EQ(run("remember_page"), "No active tab found.");
    open("");  // the new-tab page
    EXPECT_EQ(run("remember_page"),
              "There's no web page open to read (currently about:blank). Ask the user to open a website, or paste the "
              "page's URL or text.");
    EXPECT_TRUE(views.evaluated_in_worlds().empty());
}

TEST_F(MemoryTools, RememberPageSavesTheActiveTabsText) {
    open("https://news.example/story", "Tab title");
    const std::string text(1000, 'w');
    EXPECT_EQ(remember_with(Json{{"ok", true}, {"data", {{"title", "Story"}, {"url", "https://news.example/s"}, {"text", text}}}}),
              "Saved 2 snippets from \"Story\" to memory.");
    const Json list = knowledge();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["title"], "Story");
    EXPECT_EQ(list[1]["url"], "https://news.example/s");
    EXPECT_EQ(list[1]["text"], std::string(220, 'w'));
    // The page's own title and address come first; the tab's stand in for missing ones.
    EXPECT_EQ(remember_with(Json{{"ok", 1}, {"data", {{"title", ""}, {"text", "Short."}}}}),
              "Saved 1 snippet from \"Tab title\" to memory.");
    EXPECT_EQ(knowledge().back()["url"], "https://news.example/story");
}

TEST_F(MemoryTools, RememberPageNamesThePageByItsAddressThenUntitled) {
    open("https://plain.example/");
    EXPECT_EQ(remember_with(Json{{"ok", true}, {"data", {{"text", "Words here."}}}}),
              "Saved 1 snippet from \"https://plain.example/\" to memory.");
    // A title and an address that are not texts name nothing, and stand in for the tab's.
    EXPECT_EQ(remember_with(Json{{"ok", true}, {"data", {{"title", 7}, {"url", 8}, {"text", "More words."}}}}),
              "Saved 1 snippet from \"Untitled page\" to memory.");
    EXPECT_EQ(knowledge().back()["url"], "");
}

TEST_F(MemoryTools, RememberPageFailures) {
    open("https://broken.example/");
    struct Case { Json reply; const char* want; };
    const std::vector<Case> cases = {
        {Json{{"ok", false}}, "Could not read the page: undefined."},
        {Json{{"ok", false}, {"error", "Page is too large"}}, "Could not read the page: Page is too large."},
        {Json{{"ok", 0}, {"error", nullptr}}, "Could not read the page: null."},
        {Json{{"error", Json::array({1, nullptr, "a"})}}, "Could not read the page: 1,,a."},
        {Json("text"), "Could not read the page: undefined."},
        {Json{{"ok", true}, {"data", {{"text", "   "}}}}, "This page has no readable text to remember."},
        {Json{{"ok", true}, {"data", "not an object"}}, "This page has no readable text to remember."},
        {Json{{"ok", true}}, "This page has no readable text to remember."},
    };
    for (const auto& c : cases) EXPECT_EQ(remember_with(c.reply), c.want) << dump_json(c.reply);
    EXPECT_TRUE(knowledge().empty());
    // No answer before the bridge's deadline.
    EXPECT_EQ(run("remember_page"), "Could not read the page: no response.");
}

TEST(FirstPresentValue, TheFirstTruthyOfTheTwoElseEmptyText) {
    const Json zero = 0, text = "a", empty = "", list = Json::array();
    EXPECT_EQ(first_present_value(&text, &list), "a");
    EXPECT_EQ(first_present_value(&zero, &list), Json::array());
    EXPECT_EQ(first_present_value(&empty, nullptr), "");
    EXPECT_EQ(first_present_value(nullptr, nullptr), "");
}

}  // namespace
}  // namespace velmora
