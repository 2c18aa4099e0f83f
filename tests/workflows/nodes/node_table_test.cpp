// The node table against every list that is derived from it: the graph tool's enum and the
// graph validator take exactly its keys in its order, each row is run one way, each flag the
// engine reads sits on the types it sat on before the table held it, and every row carries the
// words the Workflows tab shows for it, so a type cannot be added without them.
#include "workflows/nodes/node_table.hpp"

#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/catalogue/tool_catalogues.hpp"
#include "workflows/graphs/graph_format.hpp"
#include "workflows/graphs/node_types.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace velmora {
namespace {

std::vector<std::string> table_keys() {
    std::vector<std::string> keys;
    for (const NodeTypeRow& row : node_table()) keys.push_back(std::string(row.type));
    return keys;
}

const Json& graph_tool_enum() {
    static const Json types = [] {
        for (const Json& tool : browser_tool_definitions())
            if (tool["name"] == "save_workflow_graph")
                return tool["parameters"]["properties"]["nodes"]["items"]["properties"]["type"]["enum"];
        return Json();
    }();
    return types;
}

TEST(NodeTable, TheGraphToolOffersExactlyTheTablesTypesInItsOrder) {
    const Json& offered = graph_tool_enum();
    ASSERT_TRUE(offered.is_array());
    std::vector<std::string> got;
    for (const Json& type : offered) got.push_back(type.get<std::string>());
    EXPECT_EQ(got, table_keys());
    std::vector<std::string> names(workflow_node_types().begin(), workflow_node_types().end());
    EXPECT_EQ(names, table_keys());
}

TEST(NodeTable, EveryRowHasOneTypeOfItsOwn) {
    std::set<std::string_view> seen;
    for (const NodeTypeRow& row : node_table()) {
        EXPECT_FALSE(row.type.empty());
        EXPECT_TRUE(seen.insert(row.type).second) << row.type;
        EXPECT_EQ(&node_type_row(row.type), &row) << row.type;
    }
}

TEST(NodeTable, TheValidatorAcceptsEveryTypeOfTheTableAndNoOther) {
    for (const NodeTypeRow& row : node_table()) {
        EXPECT_TRUE(is_workflow_node_type(row.type)) << row.type;
        const Json args{{"name", "g"}, {"nodes", Json::array({{{"type", std::string(row.type)}}})}};
        EXPECT_TRUE(normalize_graph_for_save(args).has_value()) << row.type;
    }
    for (const char* type : {"", "AI.prompt", "trigger.", "trigger.later", "flow.foreach", "notes",
                             "data.set", "agent"}) {
        EXPECT_FALSE(is_workflow_node_type(type)) << type;
        const NodeTypeRow& row = node_type_row(type);
        EXPECT_TRUE(row.type.empty()) << type;
        EXPECT_EQ(row.executor, nullptr) << type;
        EXPECT_FALSE(row.uses_credentials || row.passes_input_through || row.joins_branches || row.outside_flow)
            << type;
        EXPECT_EQ(row.engine_step, EngineStep::none) << type;
        const Json args{{"name", "g"}, {"nodes", Json::array({{{"type", type}}})}};
        EXPECT_FALSE(normalize_graph_for_save(args).has_value()) << type;
    }
}

TEST(NodeTable, EveryRowIsRunExactlyOneWay) {
    for (const NodeTypeRow& row : node_table()) {
        const int ways = (row.executor != nullptr) + row.passes_input_through + (row.engine_step != EngineStep::none);
        EXPECT_EQ(ways, 1) << row.type;
    }
}

TEST(NodeTable, EachFlagSitsOnTheseTypes) {
    using Flag = std::function<bool(const NodeTypeRow&)>;
    struct Case { const char* flag; Flag has; std::set<std::string> want; };
    for (const auto& [flag, has, want] : std::initializer_list<Case>{
             {"uses credentials", [](const NodeTypeRow& r) { return r.uses_credentials; },
              {"tool", "mcp.tool", "http.request"}},
             {"passes its input through", [](const NodeTypeRow& r) { return r.passes_input_through; },
              {"trigger.manual", "trigger.schedule", "trigger.webhook", "trigger.chat", "trigger.error", "note",
               "flow.merge", "flow.noop"}},
             {"a loop of the engine", [](const NodeTypeRow& r) { return r.engine_step == EngineStep::for_each; },
              {"flow.forEach"}},
             {"a sub-workflow of the engine",
              [](const NodeTypeRow& r) { return r.engine_step == EngineStep::subworkflow; }, {"flow.subworkflow"}},
             {"joins branches", [](const NodeTypeRow& r) { return r.joins_branches; }, {"flow.merge"}},
             {"outside the flow", [](const NodeTypeRow& r) { return r.outside_flow; }, {"note"}},
             {"a trigger", [](const NodeTypeRow& r) { return is_trigger_type(r.type); },
              {"trigger.manual", "trigger.schedule", "trigger.webhook", "trigger.chat", "trigger.error"}},
         }) {
        std::set<std::string> got;
        for (const NodeTypeRow& row : node_table())
            if (has(row)) got.insert(std::string(row.type));
        EXPECT_EQ(got, want) << flag;
    }
}

// A person's text: not blank, one line, a whole sentence where `sentence` says so.
::testing::AssertionResult readable(std::string_view text, bool sentence) {
    if (text.empty() || text.find_first_not_of(' ') == std::string_view::npos)
        return ::testing::AssertionFailure() << "is empty";
    if (text.find('\n') != std::string_view::npos) return ::testing::AssertionFailure() << "has a line break";
    if (text.front() == ' ' || text.back() == ' ') return ::testing::AssertionFailure() << "has outer blanks";
    if (sentence && text.back() != '.')
        return ::testing::AssertionFailure() << "does not end as a sentence: " << text;
    return ::testing::AssertionSuccess();
}

// A default must be a value the kind's control can show.
bool default_fits(const NodeParam& p, const Json& value) {
    switch (p.kind) {
        case ParamKind::number: return value.is_number();
        case ParamKind::checkbox: return value.is_boolean();
        case ParamKind::list: return value.is_array();
        case ParamKind::object: return value.is_object();
        case ParamKind::choice:
            for (const ParamChoice& c : p.choices)
                if (value.is_string() && value.get<std::string>() == c.value) return true;
            return false;
        default: return value.is_string();
    }
}

const NodeParam* param_named(const NodeTypeRow& row, std::string_view name) {
    for (const NodeParam& p : row.params)
        if (p.name == name) return &p;
    return nullptr;
}

TEST(NodeTable, EveryTypeHasALabelADescriptionAndParametersAPersonCanFillIn) {
    std::set<std::string_view> labels;
    for (const NodeTypeRow& row : node_table()) {
        SCOPED_TRACE(std::string(row.type));
        EXPECT_TRUE(readable(row.label, false));
        // The canvas shows about twenty characters of a title.
        EXPECT_LE(utf16_length(row.label), 20u);
        EXPECT_TRUE(labels.insert(row.label).second) << "two types are both called " << row.label;
        EXPECT_TRUE(readable(row.group, false));
        EXPECT_TRUE(readable(row.description, true));
        // A dotted id ("transform.set") is no word of a sentence.
        if (row.type.find('.') != std::string_view::npos) {
            EXPECT_EQ(row.description.find(row.type), std::string_view::npos) << "the description names the type id";
        }
        std::set<std::string_view> names;
        for (const NodeParam& p : row.params) {
            SCOPED_TRACE(std::string(p.name));
            EXPECT_TRUE(names.insert(p.name).second) << "given twice";
            EXPECT_FALSE(p.name.empty());
            EXPECT_TRUE(readable(p.label, false));
            EXPECT_TRUE(readable(p.help, true));
            EXPECT_NE(param_kind_name(p.kind), "");
            if (!p.default_json.empty()) {
                const auto value = parse_json(p.default_json);
                ASSERT_TRUE(value.has_value()) << p.default_json;
                EXPECT_TRUE(default_fits(p, *value)) << p.default_json;
            }
            EXPECT_EQ(p.kind == ParamKind::choice, !p.choices.empty() && p.kind != ParamKind::workflow)
                << "a choice needs its choices, and only a choice (or a workflow's empty entry) has them";
            for (const ParamChoice& c : p.choices) EXPECT_TRUE(readable(c.label, false)) << c.value;
            EXPECT_EQ(p.kind == ParamKind::list, !p.fields.empty()) << "a list needs the fields of its rows";
            EXPECT_EQ(p.kind == ParamKind::list, !p.add_label.empty()) << "a list needs its add button";
            for (const ParamField& f : p.fields) {
                SCOPED_TRACE(std::string(f.name));
                EXPECT_FALSE(f.name.empty());
                EXPECT_TRUE(readable(f.label, false));
                EXPECT_TRUE(readable(f.help, true));
                EXPECT_TRUE(f.kind == ParamKind::text || f.kind == ParamKind::expression ||
                            (f.kind == ParamKind::choice && !f.choices.empty()))
                    << "a row holds text, expressions and choices";
            }
            if (!p.shown_when.empty()) {
                // "name=a|b": another parameter of this type, a choice or checkbox, and values it can take.
                const size_t eq = p.shown_when.find('=');
                ASSERT_NE(eq, std::string_view::npos) << p.shown_when;
                const NodeParam* other = param_named(row, p.shown_when.substr(0, eq));
                ASSERT_NE(other, nullptr) << p.shown_when;
                EXPECT_NE(other, &p);
                std::string_view values = p.shown_when.substr(eq + 1);
                while (true) {
                    const size_t bar = values.find('|');
                    const std::string_view v = values.substr(0, bar);
                    if (other->kind == ParamKind::checkbox) {
                        EXPECT_TRUE(v == "true" || v == "false") << p.shown_when;
                    } else {
                        ASSERT_EQ(other->kind, ParamKind::choice) << p.shown_when;
                        bool known = false;
                        for (const ParamChoice& c : other->choices) known = known || c.value == v;
                        EXPECT_TRUE(known) << p.shown_when;
                    }
                    if (bar == std::string_view::npos) break;
                    values.remove_prefix(bar + 1);
                }
            }
        }
    }
}

// The parameters each executor reads are the ones the form offers (the ones it ignores, like
// ai.agent's maxSteps, are not offered).
TEST(NodeTable, TheFormOffersTheParametersTheNodesRead) {
    struct Case { const char* type; std::vector<std::string> want; };
    for (const auto& [type, want] : std::initializer_list<Case>{
             {"trigger.manual", {}},
             {"trigger.schedule", {"enabled", "mode", "everyMinutes", "cron"}},
             {"trigger.webhook", {"path", "method", "secret", "respond"}},
             {"trigger.error", {"workflowId"}},
             {"ai.agent", {"instruction", "agent"}},
             {"ai.prompt", {"prompt", "system"}},
             {"browser.type", {"index", "text"}},
             {"tool", {"tool", "args"}},
             {"http.request",
              {"method", "url", "query", "headers", "body", "bodyType", "auth.type", "auth.token", "auth.user",
               "auth.password", "auth.name", "auth.value", "timeoutMs", "responseFormat", "allowPrivate",
               "pagination.mode", "pagination.param", "pagination.startPage", "pagination.itemsPath",
               "pagination.cursorPath", "pagination.maxPages"}},
             {"logic.if", {"left", "op", "right"}},
             {"logic.switch", {"value", "rules", "all"}},
             {"transform.set", {"assignments"}},
             {"transform.code", {"code"}},
             {"flow.forEach", {"items", "batchSize"}},
             {"flow.stop", {"error", "message"}},
             {"flow.subworkflow", {"graphId", "name", "input"}},
             {"flow.notify", {"title", "message"}},
             {"note", {"text"}},
         }) {
        std::vector<std::string> got;
        for (const NodeParam& p : node_type_row(type).params) got.push_back(std::string(p.name));
        EXPECT_EQ(got, want) << type;
    }
    std::vector<std::string> rows;
    for (const NodeParam& p : node_type_row("transform.set").params)
        for (const ParamField& f : p.fields) rows.push_back(std::string(f.name));
    EXPECT_EQ(rows, (std::vector<std::string>{"name", "value"}));
}

TEST(NodeTable, ATriggerIsKnownByItsPrefixEvenOfATypeNotInTheTable) {
    struct Case { const char* type; bool want; };
    for (auto [type, want] : std::initializer_list<Case>{
             {"trigger.manual", true}, {"trigger.later", true}, {"trigger.", true}, {"Trigger.manual", false},
             {" trigger.manual", false}, {"note", false}, {"", false}})
        EXPECT_EQ(is_trigger_type(type), want) << type;
}

}  // namespace
}  // namespace velmora
