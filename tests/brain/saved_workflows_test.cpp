// Saved step workflows as the side panel and the agent's tools find them (an id first, else a
// name compared in lower case the way JavaScript lower-cases), and the replay instruction the
// agent reads.
#include "brain/saved_workflows.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "shell/store/store.hpp"

namespace velmora {
namespace {

Json parse(const char* text) { return parse_json(text).value(); }

TEST(SavedWorkflowNames, LowerCaseWithTheFullCaseMappingInEveryPosition) {
    struct Case {
        const char* in;
        const char* want;
    };
    for (auto [in, want] : std::initializer_list<Case>{
             {"Login FLOW", "login flow"},
             {"ÀÉÎ Ünïcode", "àéî ünïcode"},
             {"İstanbul", "i\xCC\x87stanbul"},  // one capital becomes two characters
             {"ΟΔΟΣ", "οδος"},                  // the final sigma of a word
             {"ΟΔΟΣ ΣΟΦΙΑ", "οδος σοφια"},
             {"ΣΑ", "σα"},                      // not word-final
             {"Σ", "σ"},                        // a sigma alone ends no word
             {"ΟΔΟΣ's", "οδοσ's"},              // an apostrophe is inside the word
             {"ΟΔΟΣ.", "οδος."},
             {"", ""},
             {"bad \xFF byte", "bad \xFF byte"},
         })
        EXPECT_EQ(full_lower_case(in), want) << in;
}

TEST(SavedWorkflowLookup, AnIdPicksByExactTextAndOtherwiseANamePicksIgnoringCase) {
    const Json list = parse(R"([
        {"id": "w1", "name": "Login FLOW", "steps": ["a"]},
        {"id": "w2", "name": "Daily report", "steps": ["b"]},
        {"id": 3, "name": "Numbered"},
        {"name": 7},
        "not an object",
        {"id": "w4", "name": "ΟΔΟΣ"}
    ])");
    struct Case {
        std::optional<std::string> id;
        std::optional<std::string> name;
        std::optional<size_t> want;
    };
    for (const auto& [id, name, want] : std::initializer_list<Case>{
             {"w2", std::nullopt, 1},
             {"w2", "login flow", 1},       // the id wins
             {"w9", "login flow", std::nullopt},  // an id that matches nothing: the name is not consulted
             {"W1", std::nullopt, std::nullopt},  // ids are compared byte for byte
             {"3", std::nullopt, std::nullopt},   // a numeric id is no JSON text
             {"", "  login flow  ", 0},     // an empty id counts as none; the name is trimmed
             {std::nullopt, "LOGIN flow", 0},
             {std::nullopt, "οδος", 5},
             {std::nullopt, "Login", std::nullopt},
             {std::nullopt, "", std::nullopt},
             {std::nullopt, std::nullopt, std::nullopt},
         }) {
        EXPECT_EQ(find_saved_workflow(list, id, name), want) << id.value_or("-") << " / " << name.value_or("-");
        const auto found = lookup_saved_workflow(list, id, name);
        EXPECT_EQ(found.has_value(), want.has_value());
        if (found && want) {
            EXPECT_TRUE(json_equal(*found, list[*want]));
        }
    }
    EXPECT_FALSE(find_saved_workflow(parse(R"({"id": "w1"})"), "w1", std::nullopt)) << "a list must be an array";
}

TEST(SavedWorkflowPrompt, NamesTheWorkflowAndItsDescriptionAndNumbersItsSteps) {
    struct Case {
        const char* workflow;
        const char* want;
    };
    const std::string preamble =
        ". Carry out these steps in order, verifying each worked before moving to the next and adapting if the page "
        "differs from what a step assumes:\n";
    for (auto [workflow, want] : std::initializer_list<Case>{
             {R"({"name":"Daily report","description":"Mail it","steps":["Open the sheet","Export"]})",
              "Run the saved workflow \"Daily report\" (Mail it)|1. Open the sheet\n2. Export"},
             {R"({"name":"Quiet","description":"","steps":["Only step"]})",
              "Run the saved workflow \"Quiet\"|1. Only step"},
             {R"({"name":"Odd","steps":"not a list"})", "Run the saved workflow \"Odd\"|"},
             {R"({"steps":[null, 2, ["x", null, "y"]]})",
              "Run the saved workflow \"undefined\"|1. undefined\n2. 2\n3. x,,y"},
         }) {
        std::string expected = want;
        expected.replace(expected.find('|'), 1, preamble);
        EXPECT_EQ(saved_workflow_prompt(parse(workflow)), expected) << workflow;
    }
}

TEST(SavedWorkflowList, ReadsAsAnEmptyListUnlessTheStoredValueIsAnArray) {
    boost::asio::io_context io;
    Store store(io.get_executor(), StoreArea{}, StoreArea{});
    EXPECT_TRUE(json_equal(load_saved_workflows(store), Json::array()));
    store.store_write_area("local", parse(R"({"workflows": {"id": "w1"}})"));
    EXPECT_TRUE(json_equal(load_saved_workflows(store), Json::array()));
    store.store_write_area("local", parse(R"({"workflows": [{"id": "w1"}]})"));
    EXPECT_TRUE(json_equal(load_saved_workflows(store), parse(R"([{"id": "w1"}])")));
}

}  // namespace
}  // namespace velmora
