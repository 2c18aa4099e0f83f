// What the Workflows tab is given to build its palette, node titles and inspector form from: the
// node table's words, in the table's order, through the workflow_node_types command.
#include "workflows/panel/node_catalogue.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/shell_fixture.hpp"
#include "workflows/graphs/node_types.hpp"

namespace velmora {
namespace {

const Json* entry(const Json& catalogue, std::string_view type) {
    for (const Json& e : catalogue)
        if (e["type"] == type) return &e;
    return nullptr;
}

TEST(NodeCatalogue, ListsEveryTypeOfTheTableInItsOrder) {
    const Json catalogue = node_catalogue();
    ASSERT_TRUE(catalogue.is_array());
    std::vector<std::string> got, want;
    for (const Json& e : catalogue) got.push_back(e["type"].get<std::string>());
    for (std::string_view t : workflow_node_types()) want.push_back(std::string(t));
    EXPECT_EQ(got, want);
    for (const Json& e : catalogue) {
        EXPECT_TRUE(e["label"].is_string() && !e["label"].get<std::string>().empty()) << e["type"];
        EXPECT_TRUE(e["description"].is_string() && !e["description"].get<std::string>().empty()) << e["type"];
        EXPECT_TRUE(e["params"].is_array()) << e["type"];
    }
}

TEST(NodeCatalogue, AParameterCarriesWhatItsControlNeeds) {
    const Json catalogue = node_catalogue();
    struct Case { const char* type; const char* want; };
    for (auto [type, want] : std::initializer_list<Case>{
             {"trigger.manual",
              R"({"type":"trigger.manual","label":"Manual start","group":"Start",)"
              R"("description":"Starts the workflow when you press Run.","params":[]})"},
             {"transform.set",
              R"({"type":"transform.set","label":"Set variables","group":"Data",)"
              R"("description":"Sets variables that later steps read as {{vars.name}}; the output holds them too.",)"
              R"("params":[{"name":"assignments","label":"Variables","kind":"list",)"
              R"("help":"Each variable gets its value; a row without a name is left out.","default":[],)"
              R"("fields":[{"name":"name","label":"Name","kind":"text","help":"Later steps read it as {{vars.name}}."},)"
              R"({"name":"value","label":"Value","kind":"expression","help":"Text, or earlier data such as {{input.id}}."}],)"
              R"("addLabel":"Add a variable"}]})"},
             {"flow.stop",
              R"({"type":"flow.stop","label":"Stop","group":"Flow",)"
              R"("description":"Ends this branch quietly, or fails the whole run with a message.",)"
              R"("params":[{"name":"error","label":"Fail the run","kind":"checkbox",)"
              R"("help":"Otherwise only this branch ends, quietly.","default":false},)"
              R"({"name":"message","label":"Failure message","kind":"text",)"
              R"("help":"What the failed run says; when empty, that the workflow stopped with an error.",)"
              R"("shownWhen":"error=true"}]})"},
         }) {
        const Json* e = entry(catalogue, type);
        ASSERT_NE(e, nullptr) << type;
        EXPECT_EQ(dump_json(*e), want) << type;
    }
    const Json* sort = entry(catalogue, "transform.sort");
    ASSERT_NE(sort, nullptr);
    EXPECT_EQ(dump_json((*sort)["params"][1]["choices"]),
              R"([{"value":"asc","label":"Smallest first"},{"value":"desc","label":"Largest first"}])");
    EXPECT_EQ((*sort)["params"][1]["default"], "asc");
}

CommandTable workflow_commands() {
    CommandTable table;
    add_workflow_commands(table);
    return table;
}

struct WorkflowCommands : testing::ShellFixture {
    WorkflowCommands() : ShellFixture(nullptr, workflow_commands()) {}
};

// The side panel (where the Workflows tab lives) may ask; a web page may not.
TEST_F(WorkflowCommands, TheSidePanelIsAnsweredWithTheCatalogue) {
    const auto got = call("sidebar", "workflow_node_types");
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(dump_json(*got), dump_json(node_catalogue()));
    EXPECT_EQ(call("tab-1", "workflow_node_types").error(), "Command workflow_node_types not allowed by ACL");
}

}  // namespace
}  // namespace velmora
