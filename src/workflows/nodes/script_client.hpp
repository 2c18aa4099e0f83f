#pragma once
// The workflows' road to JavaScript: the script helper program (ai-velmora-script), started on
// first use beside this program's executable and again whenever it has died. Evaluations go to
// it one at a time as one JSON line each and its answer comes back the same way; the awaiting
// task waits without blocking its thread. The helper holds every script to a time limit and a
// memory cap, and this side kills it when no answer comes within the time limit and a grace, so
// no script can hang a run or take the program down.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "platform/async/channels.hpp"
#include "platform/async/runtime.hpp"
#include "platform/process/supervised_child.hpp"

namespace velmora {

struct ScriptLimits {
    // For each script of an evaluation.
    std::chrono::milliseconds time_limit{5000};
    // Address space an evaluation may take beyond what the helper held after its last collection;
    // a helper whose heap stays above half of it after a collection is replaced.
    uint64_t memory_cap = 512ull << 20;
    // How long past the time limit an answer may take before the helper is killed.
    std::chrono::milliseconds grace{3000};
    // How long a new helper may take to say it is ready: a start, not a script, so it does not
    // shrink with a short time limit (a loaded computer starts programs slowly).
    std::chrono::milliseconds start_limit{8000};
};

// What a successful evaluation ended with: the last script's value.
struct ScriptValue {
    std::optional<std::string> text;  // when the value is a string
    bool truthy = false;
};

struct ScriptFailure {
    // Which script of the evaluation threw (0 for the first); none when the evaluation as a whole
    // failed (the helper could not start, ran out of time or memory).
    std::optional<size_t> stage;
    std::string message;
    // The engine's exception text ("SyntaxError: …"), which callers clean; otherwise one of this
    // side's own sentences.
    bool from_engine = false;
};

using ScriptOutcome = tl::expected<ScriptValue, ScriptFailure>;

// The helper beside this program's executable.
std::filesystem::path default_script_helper_path();

// Built on the runtime and destroyed before it; its destructor ends a running helper.
class ScriptClient {
public:
    // `executor`: where the helper's pipes are served (the runtime's executor); the helper is
    // registered in `children`.
    ScriptClient(asio::any_io_executor executor, ChildRegistry& children,
                 std::filesystem::path helper = default_script_helper_path(), ScriptLimits limits = {});
    ~ScriptClient();
    ScriptClient(const ScriptClient&) = delete;
    ScriptClient& operator=(const ScriptClient&) = delete;

    // Evaluates the scripts in order in one fresh context; the value is the last one's. A script
    // that throws ends the evaluation there. Never throws but for cancellation.
    Task<ScriptOutcome> evaluate(std::vector<std::string> scripts);

    const ScriptLimits& limits() const { return limits_; }
    // The sentences of the limits.
    std::string time_limit_text() const;
    std::string memory_limit_text() const;

    // The running helper's process id; none while none runs.
    std::optional<int> helper_pid() const;

private:
    struct Helper;

    Task<ScriptOutcome> evaluate_locked(std::vector<std::string> scripts);
    Task<std::optional<std::string>> start_helper();
    void drop_helper();

    asio::any_io_executor executor_;
    ChildRegistry& children_;
    std::filesystem::path program_;
    ScriptLimits limits_;
    AsyncMutex mutex_;
    // Only touched while `mutex_` is held.
    std::shared_ptr<Helper> helper_;
    uint64_t next_id_ = 1;
    std::atomic<int> pid_{-1};
};

}  // namespace velmora
