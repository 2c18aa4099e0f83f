#pragma once
// What stands between the long-task runner and its Manager and Auditor, who are asked to answer
// with one JSON object: finding that object in a reply, reading the Manager's decision and the
// Auditor's verdict from it, the progress section every role is shown, and the progress events.
//
// Replies are read leniently: prose around the object is fine, unknown members are ignored and
// malformed items are dropped. Only a missing object, an unknown action or verdict, or a
// subtask without instructions or acceptance criteria is an error, whose text the runner quotes
// back to the agent in its one repair request.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brain/longtask/longtask_records.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace velmora {

class Brain;

inline constexpr std::string_view kNoJsonObjectError = "the reply carries no JSON object";
inline constexpr std::string_view kNoKnownActionError = "the JSON names no known action";
inline constexpr std::string_view kNoInstructionsError = "subtask carries no instructions";
inline constexpr std::string_view kNoAcceptanceError = "subtask carries no acceptance criteria";
inline constexpr std::string_view kNoVerdictError = "the JSON names no pass/fail verdict";

// The Manager's decision: plan one subtask (its id left for the runner), or end the task.
struct ManagerAction {
    enum class Kind { subtask, done, abort };
    Kind kind = Kind::subtask;
    Subtask subtask;     // subtask: at least one acceptance criterion
    std::string summary;  // done; may be empty
    std::string reason;   // abort; may be empty
};

// The span from the first "{" to the last "}" parsed as JSON; none when there is no such span or
// it does not parse. No other span is tried, so a brace in prose after the object spoils it.
std::optional<Json> extract_json_object(std::string_view text);

// The array's texts that are not blank, in order and untrimmed; nothing for anything else.
std::vector<std::string> nonblank_string_list(const Json& value);

// An item {summary, evidence}: none without a summary that is a text and not blank.
std::optional<VerifiedItem> parse_verified_item(const Json& value);

Result<ManagerAction> parse_manager_action(std::string_view reply);
// The verdict's items carry no subtask id and round 0: the runner fills them in.
Result<AuditVerdict> parse_audit_verdict(std::string_view reply);

// The progress section: goal, constraints, remaining work and the newest failed subtasks in
// full, then as many of the newest verified results as fit in `budget` characters (counted
// over the whole text so far), listed oldest first under their header; no header when none fits.
std::string manager_prompt(const LongTaskState& state, size_t budget);

// {"type": "longtask", "phase", "conv"} followed by the members of `fields` in order.
void emit_long_task_phase(Brain& brain, std::string_view conversation, std::string_view phase,
                          const Json& fields = Json::object());

}  // namespace velmora
