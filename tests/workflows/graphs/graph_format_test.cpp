#include "util/js_string.hpp"
#include "workflows/graphs/graph_format.hpp"

#include <initializer_list>
#include <regex>
#include <string>
#include <unordered_map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "workflows/graphs/node_types.hpp"
#include "workflows/nodes/node_values.hpp"

namespace velmora {
namespace {

Json parse(const char* text) { return parse_json(text).value(); }

std::string all_types() { return fmt::format("{}", fmt::join(workflow_node_types(), ", ")); }

// A saved graph in a line that leaves out the random parts of its ids: each node's type (with its
// id when the author chose it), then each edge as "from position -port-> to position".
std::string shape(const Json& graph) {
    std::unordered_map<std::string, size_t> position;
    std::string out;
    const Json& nodes = graph["nodes"];
    for (size_t i = 0; i < nodes.size(); ++i) {
        const std::string id = nodes[i]["id"].get<std::string>();
        position[id] = i;
        if (i) out += ",";
        out += nodes[i]["type"].get<std::string>();
        if (!std::regex_match(id, std::regex("n[0-9]+[0-9a-z]{6}"))) out += "#" + id;
    }
    out += " |";
    for (const Json& e : graph["edges"])
        out += fmt::format(" {}-{}->{}", position.at(e["from"].get<std::string>()), e["fromPort"].get<std::string>(),
                           position.at(e["to"].get<std::string>()));
    return out;
}

std::string outcome(const char* args) {
    auto graph = normalize_graph_for_save(parse(args));
    return graph ? shape(*graph) : graph.error();
}

TEST(NormalizeGraph, EachRowGivesItsShapeOrItsFirstProblem) {
    const std::string unknown_empty = "Unknown node type \"\". Valid types: " + all_types();
    struct Case {
        const char* args;
        std::string want;
    };
    for (const auto& [args, want] : std::initializer_list<Case>{
             // The name is looked at before the nodes.
             {R"({"name":0,"nodes":[]})", "A workflow needs a name."},
             {R"({"name":false,"nodes":"x"})", "A workflow needs a name."},
             {R"({"name":"  \t","nodes":[{"type":"flow.noop"}]})", "A workflow needs a name."},
             {R"({"name":"x"})", "A workflow needs at least one node."},
             {R"({"name":"x","nodes":{}})", "A workflow needs at least one node."},
             {R"({"name":"x","nodes":[]})", "A workflow needs at least one node."},
             // A node given as a bare text has the empty text as its type.
             {R"({"name":"x","nodes":["ai.prompt"]})", unknown_empty},
             {R"({"name":"x","nodes":[{"type":"AI.prompt"}]})",
              "Unknown node type \"AI.prompt\". Valid types: " + all_types()},
             {R"({"name":"x","nodes":[{"type":" ai.prompt "}]})", "trigger.manual,ai.prompt | 0-out->1"},
             // A schedule is a trigger: no manual one is added.
             {R"({"name":"x","nodes":[{"type":"trigger.schedule"},{"type":"flow.noop"}]})",
              "trigger.schedule,flow.noop | 0-out->1"},
             // Notes take no part in the chain.
             {R"({"name":"x","nodes":[{"type":"note"},{"type":"ai.prompt"},{"type":"note"},{"type":"flow.notify"}]})",
              "trigger.manual,note,ai.prompt,note,flow.notify | 0-out->2 2-out->4"},
             // Given edges: the added trigger's edge first, to the first given node, whatever it is.
             {R"({"name":"x","nodes":[{"id":"a","type":"note"},{"id":"b","type":"flow.noop"},{"id":"c","type":"logic.if"}],
                 "edges":[{"from":"c","to":"b","fromPort":"true"},{"from":"b","to":"b"},{"from":"b","to":"zz"}]})",
              "trigger.manual,note#a,flow.noop#b,logic.if#c | 0-out->1 3-true->2"},
             // Every given edge dropped: the trigger's edge is still made.
             {R"({"name":"x","nodes":[{"type":"flow.noop"}],"edges":[{"from":1,"to":1}]})",
              "trigger.manual,flow.noop | 0-out->1"},
             // Positions count the given list, as a text or a number.
             {R"({"name":"x","nodes":[{"type":"trigger.manual"},{"type":"flow.noop"},{"type":"flow.stop"}],
                 "edges":[{"from":"1","to":2},{"from":2,"to":"3"}]})",
              "trigger.manual,flow.noop,flow.stop | 0-out->1 1-out->2"},
             // The renamed second "a" takes no reference from its old id: "a" stays with the first.
             {R"({"name":"x","nodes":[{"id":"a","type":"flow.noop"},{"id":"a","type":"flow.noop"},{"id":"b","type":"flow.noop"}],
                 "edges":[{"from":"a","to":"b"},{"from":"2","to":"b"}]})",
              "trigger.manual,flow.noop#a,flow.noop,flow.noop#b | 0-out->1 1-out->3 2-out->3"},
         })
        EXPECT_EQ(outcome(args), want) << args;
}

TEST(NormalizeGraph, KeepsOnlyTheMembersOfTheStoredFormInTheirOrder) {
    auto graph = normalize_graph_for_save(parse(R"({"name":" Daily ","description":"  sum ","nodes":[
        {"id":" p ","type":"ai.prompt","params":{"prompt":"hi"},"x":"100","y":12.5,"title":7,"continueOnError":1,
         "onError":"errorPort","retry":{"attempts":2},"disabled":"yes","pinData":{"a":1},"extra":true},
        {"type":"flow.noop","params":[1],"onError":"Stop","retry":3,"x":5},
        {"type":"flow.noop","onError":" stop "}]})"));
    ASSERT_TRUE(graph);
    EXPECT_EQ((*graph)["name"], "Daily");
    EXPECT_EQ((*graph)["description"], "sum");
    const Json& nodes = (*graph)["nodes"];
    ASSERT_EQ(nodes.size(), 4u);
    EXPECT_EQ(dump_json(nodes[1]),
              R"({"id":"p","type":"ai.prompt","params":{"prompt":"hi"},"x":80,"y":12.5,"title":"7","continueOnError":true,)"
              R"("onError":"errorPort","retry":{"attempts":2},"disabled":true})");
    EXPECT_EQ(dump_json(nodes[2]).substr(dump_json(nodes[2]).find("\"type\"")),
              R"("type":"flow.noop","params":{},"x":5,"y":170})");
    EXPECT_FALSE(nodes[3].contains("onError"));
    const Json& trigger = nodes[0];
    EXPECT_TRUE(std::regex_match(trigger["id"].get<std::string>(), std::regex("n0[0-9a-z]{6}")));
    EXPECT_EQ(dump_json(trigger).substr(dump_json(trigger).find("\"type\"")),
              R"("type":"trigger.manual","params":{},"x":80,"y":-90})");
    // The untrimmed given id still names the node for edges, and the trimmed one is its id.
    auto linked = normalize_graph_for_save(
        parse(R"({"name":"x","nodes":[{"id":" p ","type":"flow.noop"},{"id":"q","type":"flow.noop"}],"edges":[{"from":" p ","to":"q"}]})"));
    EXPECT_EQ(shape(*linked), "trigger.manual,flow.noop#p,flow.noop#q | 0-out->1 1-out->2");
    for (const Json& e : (*linked)["edges"]) {
        EXPECT_TRUE(std::regex_match(e["id"].get<std::string>(), std::regex("e[0-9a-z]{6}")));
        EXPECT_EQ(e["toPort"], "in");
    }
}

TEST(NormalizeGraph, ARenamedDuplicateGetsItsPositionAndSixRandomCharacters) {
    auto graph = normalize_graph_for_save(parse(R"({"name":"x","nodes":[{"id":"a","type":"flow.noop"},{"id":"a","type":"flow.noop"}]})"));
    ASSERT_TRUE(graph);
    EXPECT_EQ((*graph)["nodes"][1]["id"], "a");
    EXPECT_TRUE(std::regex_match((*graph)["nodes"][2]["id"].get<std::string>(), std::regex("n2[0-9a-z]{6}")));
}

TEST(ValueTexts, UndefinedForNothingAndKeysThatKeepTextsAndNumbersApart) {
    const Json object = parse(R"({"n":3,"z":null})");
    EXPECT_EQ(js_string_or_undefined(json_member(object, "missing")), "undefined");
    EXPECT_EQ(js_string_or_undefined(json_member(object, "z")), "undefined");
    EXPECT_EQ(js_string_or_undefined(json_member(object, "n")), "3");
    EXPECT_EQ(value_display(Json("1")), "s:1");
    EXPECT_EQ(value_display(Json(1)), "j:1");
    EXPECT_EQ(value_display(parse(R"({"a":[1,"b"]})")), R"(j:{"a":[1,"b"]})");
    EXPECT_EQ(value_display(nullptr), "j:null");
}

}  // namespace
}  // namespace velmora
