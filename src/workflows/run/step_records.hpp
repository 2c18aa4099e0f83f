#pragma once
// The record a run keeps of every node it ran (one element of a run's "nodes" list under
// "workflowRuns"), and what a node saw the last time it ran, rebuilt from those records for a
// replay of the node or a preview of an expression in its place.
//
// A record: {id, type, title?, status, ms, input, inputTruncated?, vars, env, output,
// outputTruncated? | error}. Inputs and outputs are cut to 20000 characters, each value of vars
// and env to 2000 ("… [truncated]" after the cut).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace velmora {

inline constexpr std::string_view kCutMark = "… [truncated]";

// The values of vars or env as a record keeps them: each cut to 2000 characters.
Json recorded_variables(const Json& values);

// The vars or env as a run's records keep them, made once and shared by every step that sees
// the same values: a step then neither copies them nor writes them out to measure them, and
// each record gets its copy only when the run's record is built.
class SharedRecordedValues {
public:
    // The recorded form of `values`: the one made before when `values` are exactly (types,
    // member order and all) what it was made from, else a new one.
    std::shared_ptr<const Json> recorded(const Json& values);

private:
    std::shared_ptr<const Json> recorded_;
    // What recorded_ was made from, kept only when a cut made them differ.
    std::optional<Json> source_;
};

// What a record keeps of the moment before its node ran.
struct StepRecordStart {
    Json input;
    bool input_truncated = false;
    std::shared_ptr<const Json> vars;  // as recorded_variables makes them
    std::shared_ptr<const Json> env;
};

// A step record as a run holds it until the run's record is built: the record with "vars" and
// "env" null in their places, and the values they then get copies of.
struct PendingStepRecord {
    Json record;
    std::shared_ptr<const Json> vars;
    std::shared_ptr<const Json> env;
};

// The value as a record keeps it: a "headers" object's Authorization, Cookie and
// Proxy-Authorization (a webhook request's, or an output that passes it on) become
// "[redacted]", so "workflowRuns" never holds a caller's credentials; the run itself still
// reads them.
Json redacted_for_record(const Json& value);
// Whether redacted_for_record makes the value another one: it has a "headers" object.
bool has_headers_to_redact(const Json& value);
// The input cut to 20000 characters and redacted, and the run's vars and env as recorded.
StepRecordStart record_start(const Json& input, const Json& vars, const Json& env);
// The same with the vars and env recorded once for the steps that see the same values.
StepRecordStart record_start(const Json& input, const Json& vars, const Json& env, SharedRecordedValues& shared_vars,
                             SharedRecordedValues& shared_env);
// The record up to "env"; the caller adds the output or the error to its `record`.
PendingStepRecord new_step_record(const Json& node, std::string_view status, uint64_t ms, StepRecordStart start);
// The record as it is stored: "vars" and "env" hold copies of the shared values.
Json stored_step_record(const PendingStepRecord& pending);
Json stored_step_record(PendingStepRecord&& pending);

// What a node saw the last time it ran.
struct StepContext {
    Json vars = Json::object();
    Json env = Json::object();
    Json nodes = Json::object();  // id text → that node's output, or {"error": text}
    Json input = Json::object();
    bool input_truncated = false;
    // An earlier node's output, or a value of vars or env, was cut when it was recorded: the
    // context is not what the node really saw.
    bool earlier_truncated = false;
};

// Whether a recorded value of vars or env is a cut one: 2000 characters, then the cut mark.
bool is_cut_variable(const Json& value);

// The "from" of every edge of the graph that ends at the node, in edge order.
std::vector<Json> step_predecessors(const Json& graph, std::string_view node_id);

// From `runs` (the graph's, newest first): the node's record in the newest run that is not a
// replay, with everything recorded before it; else the newest whole output of one of its
// predecessors (replays included) as its input; else an empty input.
StepContext step_record(const Json& runs, const Json& graph, std::string_view node_id);

}  // namespace velmora
