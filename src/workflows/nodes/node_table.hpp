#pragma once
// The node table: one row per workflow node type, with what a person reads of it (label, one-line
// description, the parameters the inspector edits), what runs it and every flag the engine reads
// off a type. A node type is written here once; the validator's list and the graph tool's
// enum are the table's keys in its order (graphs/node_types.hpp), so the order of the rows is
// the order the model and the refusal text see.
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "brain/rules/agents.hpp"
#include "platform/async/runtime.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "workflows/nodes/expression_scope.hpp"
#include "workflows/nodes/node_executor.hpp"

namespace velmora {

class Brain;
struct ResolvedSecret;

// What an executor is handed for one node. Everything outlives the executor's task.
struct NodeCall {
    std::shared_ptr<Brain> brain;
    const Json& node;        // as stored
    const Json& raw_params;  // as stored: transform.code runs them as written, the item-wise filter renders them per item
    const Json& params;      // rendered, credential markers resolved
    const std::vector<ResolvedSecret>& secrets;  // the credentials resolved into `params`
    ExpressionScope& scope;
    const AgentsConfig& agents;
    const NodeServices& services;
};

using NodeExecutor = Task<Result<NodeOutcome>> (*)(const NodeCall& call);

// The node types the run engine runs as loops of its own rather than through the executor.
enum class EngineStep { none, for_each, subworkflow };

// How the Workflows tab's inspector edits a parameter.
enum class ParamKind {
    text,         // one line
    long_text,    // several lines
    number,
    checkbox,     // true or absent
    choice,       // one of `choices`; the empty value leaves the parameter out
    expression,   // a value given as a template over earlier data ({{input.id}})
    code,         // a script, several lines in a fixed-width font
    object,       // a JSON object with keys of the user's own (headers, tool arguments)
    list,         // rows of `fields` (assignments, rules)
    workflow,     // the id of a stored graph, picked by its name
};

struct ParamChoice {
    std::string_view value;
    std::string_view label;
};

// One field of a list parameter's rows.
struct ParamField {
    std::string_view name;
    std::string_view label;
    ParamKind kind;
    std::string_view help;
    std::span<const ParamChoice> choices = {};
};

struct NodeParam {
    // The key in the node's params; a dotted name is a key inside an object parameter ("auth.type").
    std::string_view name;
    std::string_view label;
    ParamKind kind;
    std::string_view help;
    // What the node does when the parameter is left out, as JSON text; empty when nothing is assumed.
    std::string_view default_json = {};
    std::span<const ParamChoice> choices = {};
    std::span<const ParamField> fields = {};  // a list's rows
    std::string_view add_label = {};          // the button that adds a row to a list
    // Shown only while another parameter of the node has one of these values: "name=a|b".
    std::string_view shown_when = {};
};

struct NodeTypeRow {
    std::string_view type;
    // What a person reads: the palette's entry and a node's title until it gets a name of its own.
    std::string_view label;
    std::string_view group;
    std::string_view description;  // one line
    std::span<const NodeParam> params = {};
    // None for a type that passes its input through or that the engine runs itself.
    NodeExecutor executor = nullptr;
    // Only these get the stored credentials for their markers; in every other node a marker just goes.
    bool uses_credentials = false;
    // Follows "out" with its input (or an empty object) and does nothing else.
    bool passes_input_through = false;
    EngineStep engine_step = EngineStep::none;
    // The run gathers what every incoming edge brings before it runs the node once.
    bool joins_branches = false;
    // A remark on the canvas, no part of the flow: runs skip it, it never starts a run, a graph
    // saved without edges is not chained through it, and the panel does not list it as a step.
    bool outside_flow = false;
};

std::span<const NodeTypeRow> node_table();

// The kind's name as the Workflows tab reads it ("text", "longText", …).
std::string_view param_kind_name(ParamKind kind);

// The row of `type` (exact match: letter case and blanks count); for any other text a row with
// no type, no executor and no flag set.
const NodeTypeRow& node_type_row(std::string_view type);

// A trigger by its prefix, so that a stored graph's trigger of a type this build does not know
// still counts as one.
bool is_trigger_type(std::string_view type);

}  // namespace velmora
