#pragma once
// A conversation's long task as it is stored: one JSON object under "longtask:<conv>" holding the
// goal, every round, every audited result and every subtask given up on, plus "longtaskIndex",
// the conversations whose task is running or paused (the most recently saved last).
//
// Reading is strict about kinds: a field of the wrong kind anywhere (a text where a list belongs,
// null for a text, a fraction or a negative number for a count, an unknown status or verdict)
// makes the whole state unreadable, and an unreadable state is treated as no task at all. A
// missing field takes its default. Saving writes every field, in a fixed order; fields this
// version does not know are not kept.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace velmora {

class Store;

inline constexpr std::string_view kLongTaskKeyPrefix = "longtask:";
inline constexpr std::string_view kLongTaskIndexKey = "longtaskIndex";

// Stored as its exact lower-case name. Running and paused are active; the others are final.
enum class LongTaskStatus { running, paused, done, failed, cancelled };

std::string_view long_task_status_str(LongTaskStatus status);
std::optional<LongTaskStatus> parse_long_task_status(std::string_view text);
inline bool is_active(LongTaskStatus s) { return s == LongTaskStatus::running || s == LongTaskStatus::paused; }

struct Subtask {
    std::string id;  // "st-r" and the round it was planned in
    std::string title;
    std::string instructions;
    std::vector<std::string> acceptance;  // what the Auditor checks
};

struct VerifiedItem {
    uint32_t round = 0;  // whose audit verified it
    std::string subtask_id;
    std::string summary;
    std::string evidence;  // paths, URLs, command output
};

enum class Verdict { pass, fail };

struct AuditVerdict {
    Verdict verdict = Verdict::fail;  // required when stored
    std::string report;
    std::vector<VerifiedItem> verified;
    std::vector<std::string> remaining;
};

struct RoundRecord {
    uint32_t round = 0;  // from 1
    Subtask subtask;
    uint32_t attempt = 0;  // of that subtask, from 1
    std::string executor_summary;
    std::optional<AuditVerdict> audit;
    double spent_euro = 0;
    uint64_t started_ms = 0;
    uint64_t ended_ms = 0;
};

struct FailedSubtask {
    Subtask subtask;
    std::string report;  // of the last audit
    uint32_t round = 0;
};

struct LongTaskState {
    uint32_t version = 1;
    std::string goal;
    std::vector<std::string> constraints;
    std::vector<VerifiedItem> verified;  // oldest first
    std::vector<std::string> remaining;
    std::vector<RoundRecord> rounds;  // oldest first
    std::map<std::string, uint32_t> attempts;  // failed audits per subtask awaiting a retry
    std::vector<FailedSubtask> failed_subtasks;
    double spent_euro = 0;
    LongTaskStatus status = LongTaskStatus::running;
    std::optional<std::string> pause_reason;  // "stopped", "budget", "rounds", "manager_parse", "app_restart"
    uint64_t created_ms = 0;
    uint64_t updated_ms = 0;
};

// The stored form: all thirteen fields, in order, absent values as null. An amount of money that
// is not finite is written as the largest double, never as null, so the state stays readable
// and still counts as over any budget.
Json long_task_to_json(const LongTaskState& state);
// The error says which field was of the wrong kind.
Result<LongTaskState> long_task_from_json(const Json& value);

// Announces a change set the brain made to the pages ("storage-changed"); may be empty.
using StorageAnnounce = std::function<void(const std::string& area, const Json& changes)>;

// None when the key is missing, not an object, or unreadable; the stored value is left alone.
std::optional<LongTaskState> load_long_task(const Store& store, std::string_view conversation);

// Stores the state, then rewrites the index: text entries kept in order without this
// conversation, which goes last when the state is active. The index is changed in one atomic
// update, so saves of two conversations at once never drop each other's entry.
void save_long_task(Store& store, std::string_view conversation, const LongTaskState& state,
                    const StorageAnnounce& announce = {});

}  // namespace velmora
