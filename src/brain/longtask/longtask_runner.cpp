#include "brain/longtask/longtask_runner.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "brain/cloud_prices.hpp"
#include "brain/conversations/brain_conversations.hpp"
#include "brain/events.hpp"
#include "brain/longtask/longtask_replies.hpp"
#include "brain/turn/model_calls.hpp"
#include "brain/turn/subagents.hpp"
#include "providers/keys.hpp"
#include "shell/app_state.hpp"
#include "shell/events/storage_events.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

constexpr size_t kManagerProgressChars = 12000;
constexpr size_t kExecutorProgressChars = 6000;
constexpr size_t kReportForAuditorChars = 4000;
constexpr size_t kStoredSummaryChars = 2000;
constexpr size_t kEventReportChars = 400;
constexpr size_t kFallbackEvidenceChars = 300;
constexpr size_t kStartGoalChars = 200;
constexpr size_t kListedRemaining = 10;

constexpr std::string_view kGoneText = "That long task no longer exists.";
constexpr std::string_view kUnreadableAuditReport = "The audit reply was unreadable; the round is treated as failed.";

// Each role's catalogue name and the setting that names its model, by LongTaskRole.
struct RoleNames {
    std::string_view agent;
    std::string_view model_setting;
};
constexpr RoleNames kRoleNames[] = {
    {"longtask-manager", "longTaskManagerModel"},
    {"longtask-executor", "longTaskExecutorModel"},
    {"longtask-auditor", "longTaskAuditorModel"},
};

const RoleNames& names_of(LongTaskRole role) { return kRoleNames[static_cast<size_t>(role)]; }

// Only a number written without fraction or exponent counts; below the range it clamps up,
// above it down, and beyond what a signed 64-bit integer holds it is not read at all.
uint32_t integer_setting(const Json& settings, std::string_view key, uint32_t low, uint32_t high, uint32_t fallback) {
    const Json* v = json_member(settings, key);
    if (!v) return fallback;
    if (v->is_number_unsigned()) {
        const uint64_t n = v->get<uint64_t>();
        if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return fallback;
        return static_cast<uint32_t>(std::clamp<uint64_t>(n, low, high));
    }
    if (v->is_number_integer()) return static_cast<uint32_t>(std::clamp<int64_t>(v->get<int64_t>(), low, high));
    return fallback;
}

Json euro_value(double euro) { return std::isfinite(euro) ? Json(euro) : Json(); }

Json texts_json(const std::vector<std::string>& list, size_t most = std::numeric_limits<size_t>::max()) {
    Json out = Json::array();
    for (size_t i = 0; i < std::min(list.size(), most); ++i) out.push_back(list[i]);
    return out;
}

// Everything one run holds from its start to its end.
struct Run {
    std::shared_ptr<Brain> brain;
    std::string conversation;
    std::shared_ptr<StopSignal> cancel;
    AgentsConfig config;
    LongTaskLimits limits;
    std::optional<CloudPriceTable> prices;
    LongTaskState state;
    AgentProfile manager, executor, auditor;
    std::optional<std::string> closing;  // the Manager's summary or reason
    std::string failure;                  // the sentence of the model call that paused the run
    bool released = false;               // the busy flag is given back
};

// The round in progress; stored only once its audit is in.
struct Round {
    uint32_t number = 0;
    uint32_t attempt = 1;
    Subtask subtask;
    uint64_t started_ms = 0;
    double cost = 0;  // of every turn of the round, also of one cut short
};

// How a role's turn ended. A stop or a failed model call says nothing about the work: the round
// is dropped and the task paused, rather than counting an outage as an unreadable plan or a
// failed audit.
enum class TurnEnd { answered, stopped, provider_error };

struct RoleTurn {
    TurnEnd end = TurnEnd::answered;
    std::string text;
    std::string failure;  // with provider_error: what the provider said, for the person
};

template <class T>
struct ParsedTurn {
    TurnEnd end = TurnEnd::answered;
    Result<T> parsed;
    std::string failure;
};

void emit_budget(Run& run) {
    Json event = Json::object();
    event["type"] = "budget";
    event["spentEuro"] = euro_value(run.state.spent_euro);
    event["budgetEuro"] = euro_value(run.limits.budget_euro);
    event["conv"] = run.conversation;
    emit_brain_event(*run.brain, std::move(event));
}

void save(Run& run) {
    Brain* brain = run.brain.get();
    save_long_task(*brain->app.store, run.conversation, run.state, [brain](const std::string& area, const Json& changes) {
        notify_storage_changed(brain->app, area, changes);
    });
}

void pause(Run& run, std::string reason) {
    run.state.status = LongTaskStatus::paused;
    run.state.pause_reason = std::move(reason);
}

// A turn that ended without an answer ends the run; what it cost still counts.
void interrupt(Run& run, const Round& round, TurnEnd end, std::string failure) {
    run.state.spent_euro += round.cost;
    pause(run, end == TurnEnd::stopped ? "stopped" : "provider_error");
    if (end != TurnEnd::provider_error) return;
    run.failure = std::move(failure);
    if (!run.failure.empty() && std::string_view(".!?").find(run.failure.back()) == std::string_view::npos)
        run.failure += '.';
}

// A budget of 0 is none. A total that is not a number counts as over, as it does once stored.
bool over_budget(const Run& run) {
    return run.limits.budget_euro > 0 && !(run.state.spent_euro < run.limits.budget_euro);
}

// The subtask of the last round when its audit failed (or it has none) and it still has a retry.
std::optional<Round> pending_retry(const LongTaskState& state) {
    if (state.rounds.empty()) return std::nullopt;
    const RoundRecord& last = state.rounds.back();
    if (last.audit && last.audit->verdict == Verdict::pass) return std::nullopt;
    const auto it = state.attempts.find(last.subtask.id);
    if (it == state.attempts.end()) return std::nullopt;
    Round round;
    round.subtask = last.subtask;
    round.attempt = it->second + 1;
    return round;
}

Task<RoleTurn> run_role(Run& run, const AgentProfile& profile, std::string task, Round& round) {
    SubagentInput input{std::move(task), profile, run.prices, run.config.settings, run.config.config};
    SubagentOutcome outcome = co_await subagent_turn_loop(run.brain, std::move(input));
    round.cost += outcome.costEuro;
    RoleTurn turn;
    // The stop first: it also fails the model call it cuts short.
    if (stop_requested(*run.brain)) turn.end = TurnEnd::stopped;
    else if (outcome.modelCallFailed) turn.end = TurnEnd::provider_error;
    turn.text = std::move(outcome.text);
    turn.failure = std::move(outcome.failure);
    co_return turn;
}

std::string repair_text(std::string_view task, std::string_view error) {
    return fmt::format("{}\n\nYour previous reply could not be used ({}). Reply with ONLY the JSON object.", task, error);
}

// The role's turn and its parsed reply; an unreadable one gets one repair turn that quotes the
// parse error.
template <class T>
Task<ParsedTurn<T>> ask_for_json(Run& run, const AgentProfile& profile, std::string task, Round& round,
                                 Result<T> (*parse)(std::string_view)) {
    ParsedTurn<T> out;
    RoleTurn turn = co_await run_role(run, profile, task, round);
    out.end = turn.end;
    out.failure = std::move(turn.failure);
    if (out.end != TurnEnd::answered) co_return out;
    out.parsed = parse(turn.text);
    if (out.parsed) co_return out;
    turn = co_await run_role(run, profile, repair_text(task, out.parsed.error()), round);
    out.end = turn.end;
    out.failure = std::move(turn.failure);
    if (out.end == TurnEnd::answered) out.parsed = parse(turn.text);
    co_return out;
}

std::string manager_task(const Run& run) {
    return fmt::format(
        "{}\nROUNDS USED: {} of {}\n\nDecide the single next step for this long-running task and reply with ONLY the "
        "JSON object.",
        manager_prompt(run.state, kManagerProgressChars), run.state.rounds.size(), run.limits.max_rounds);
}

std::string criteria_lines(const Subtask& subtask) {
    std::string out;
    for (const std::string& c : subtask.acceptance) out += fmt::format("- {}\n", c);
    return out;
}

std::string executor_task(const Run& run, const Round& round) {
    std::string out = fmt::format(
        "You are executing round {} of {} of a larger task. Do ONLY this subtask.\n\nSUBTASK: {}\n\nINSTRUCTIONS:\n{}"
        "\n\nACCEPTANCE CRITERIA (an independent auditor will verify these against real artifacts):\n",
        round.number, run.limits.max_rounds, round.subtask.title, round.subtask.instructions);
    out += criteria_lines(round.subtask);
    out += "\nCONTEXT FROM THE TASK SO FAR:\n";
    out += manager_prompt(run.state, kExecutorProgressChars);
    out += "\nFinish with a short report: what you did and where the evidence is (paths, URLs, command output).";
    return out;
}

std::string audit_task(const Round& round, std::string_view report) {
    std::string out = fmt::format("Audit round result. SUBTASK: {}\n\nACCEPTANCE CRITERIA:\n", round.subtask.title);
    out += criteria_lines(round.subtask);
    out += fmt::format(
        "\nTHE EXECUTOR REPORTS (unverified — do NOT trust it):\n{}\n\nVerify EACH criterion against real artifacts "
        "with your read-only tools (read the files, open the pages, run read-only commands). Cite evidence per "
        "criterion. Then reply with ONLY the JSON object.",
        truncate_chars(report, kReportForAuditorChars));
    return out;
}

void announce_round(Run& run, const Round& round) {
    Json subtask = Json::object();
    subtask["title"] = round.subtask.title;
    subtask["acceptance"] = texts_json(round.subtask.acceptance);
    Json fields = Json::object();
    fields["round"] = round.number;
    fields["maxRounds"] = run.limits.max_rounds;
    fields["attempt"] = round.attempt;
    fields["subtask"] = std::move(subtask);
    emit_long_task_phase(*run.brain, run.conversation, "round_started", fields);
    const std::string note = round.attempt > 1 ? fmt::format(" (attempt {})", round.attempt) : std::string();
    append_assistant_message(*run.brain, run.conversation,
                             fmt::format("Round {}/{}{} — {}", round.number, run.limits.max_rounds, note,
                                         round.subtask.title));
}

void record_round(Run& run, const Round& round, std::string_view report, AuditVerdict verdict) {
    LongTaskState& s = run.state;
    const std::string& id = round.subtask.id;
    if (verdict.verdict == Verdict::fail) {
        const uint32_t failures = ++s.attempts[id];
        if (failures > run.limits.max_retries) {
            s.attempts.erase(id);
            s.failed_subtasks.push_back(FailedSubtask{round.subtask, verdict.report, round.number});
        }
    } else {
        if (verdict.verified.empty()) {
            s.verified.push_back(VerifiedItem{round.number, id, round.subtask.title,
                                              truncate_chars(verdict.report, kFallbackEvidenceChars)});
        }
        for (const VerifiedItem& item : verdict.verified)
            s.verified.push_back(VerifiedItem{round.number, id, item.summary, item.evidence});
        s.remaining = verdict.remaining;
        s.attempts.erase(id);
    }
    RoundRecord record;
    record.round = round.number;
    record.subtask = round.subtask;
    record.attempt = round.attempt;
    record.executor_summary = truncate_chars(report, kStoredSummaryChars);
    record.audit = std::move(verdict);
    record.spent_euro = round.cost;
    record.started_ms = round.started_ms;
    record.ended_ms = now_ms();
    s.spent_euro += round.cost;
    s.rounds.push_back(std::move(record));
    s.updated_ms = now_ms();
    save(run);

    Json fields = Json::object();
    fields["verifiedCount"] = s.verified.size();
    fields["remaining"] = texts_json(s.remaining, kListedRemaining);
    emit_long_task_phase(*run.brain, run.conversation, "verified_progress", fields);
    emit_budget(run);
}

// The Manager's word when the round has no subtask to retry: a new subtask in `round`, or the
// end of the run (false), with the state set accordingly.
Task<bool> plan_round(Run& run, Round& round) {
    ParsedTurn<ManagerAction> answer =
        co_await ask_for_json(run, run.manager, manager_task(run), round, parse_manager_action);
    if (answer.end != TurnEnd::answered) {
        interrupt(run, round, answer.end, std::move(answer.failure));
        co_return false;
    }
    if (!answer.parsed) {
        run.state.spent_euro += round.cost;
        pause(run, "manager_parse");
        co_return false;
    }
    ManagerAction& action = *answer.parsed;
    if (action.kind == ManagerAction::Kind::subtask) {
        round.subtask = std::move(action.subtask);
        round.subtask.id = fmt::format("st-r{}", round.number);
        round.attempt = 1;
        co_return true;
    }
    run.state.spent_euro += round.cost;
    const bool done = action.kind == ManagerAction::Kind::done;
    run.state.status = done ? LongTaskStatus::done : LongTaskStatus::failed;
    std::string closing = done ? std::move(action.summary) : std::move(action.reason);
    if (!trim_unicode(closing).empty()) run.closing = std::move(closing);
    co_return false;
}

// One round, from the decision to its record; false when the run ends here.
Task<bool> work_round(Run& run) {
    LongTaskState& s = run.state;
    if (stop_requested(*run.brain)) {
        pause(run, "stopped");
        co_return false;
    }
    if (over_budget(run)) {
        pause(run, "budget");
        co_return false;
    }
    if (s.rounds.size() >= run.limits.max_rounds) {
        pause(run, "rounds");
        co_return false;
    }
    std::optional<Round> retry = pending_retry(s);
    Round round = retry ? std::move(*retry) : Round{};
    round.number = static_cast<uint32_t>(s.rounds.size() + 1);
    round.started_ms = now_ms();
    round.cost = 0;
    if (!retry) {
        const bool planned = co_await plan_round(run, round);
        if (!planned) co_return false;
    }

    announce_round(run, round);
    const RoleTurn work = co_await run_role(run, run.executor, executor_task(run, round), round);
    if (work.end != TurnEnd::answered) {
        interrupt(run, round, work.end, work.failure);
        co_return false;
    }

    ParsedTurn<AuditVerdict> audit =
        co_await ask_for_json(run, run.auditor, audit_task(round, work.text), round, parse_audit_verdict);
    if (audit.end != TurnEnd::answered) {
        interrupt(run, round, audit.end, std::move(audit.failure));
        co_return false;
    }
    AuditVerdict verdict;
    if (audit.parsed) verdict = std::move(*audit.parsed);
    else verdict.report = std::string(kUnreadableAuditReport);  // a failed audit: it uses up a retry

    Json fields = Json::object();
    fields["round"] = round.number;
    fields["verdict"] = verdict.verdict == Verdict::pass ? "pass" : "fail";
    fields["report"] = truncate_chars(verdict.report, kEventReportChars);
    emit_long_task_phase(*run.brain, run.conversation, "audit_verdict", fields);

    record_round(run, round, work.text, std::move(verdict));
    co_return true;
}

std::string closing_message(const Run& run) {
    const LongTaskState& s = run.state;
    const size_t rounds = s.rounds.size();
    const size_t verified = s.verified.size();
    switch (s.status) {
        case LongTaskStatus::done:
            if (run.closing)
                return fmt::format("Long task done after {} rounds, {} verified results. {}", rounds, verified,
                                   *run.closing);
            return fmt::format("Long task done after {} rounds, {} verified results.", rounds, verified);
        case LongTaskStatus::failed:
            return fmt::format("Long task stopped: {}",
                               run.closing ? *run.closing : std::string("the Manager judged the goal unreachable."));
        default: break;
    }
    const std::string reason = s.pause_reason.value_or("");
    if (reason == "manager_parse")
        return "Long task paused — the Manager's replies could not be read twice in a row. Resume to try again.";
    if (reason == "budget")
        return fmt::format(
            "Long task paused — the task budget is spent ({} results verified so far). Raise it in Settings → "
            "Behavior and resume.",
            verified);
    // The provider's own sentence, so the person sees why (a key refused, the quota spent), not
    // only that nothing was verified.
    if (reason == "provider_error" && !run.failure.empty())
        return fmt::format("Long task paused — the model call failed: {} Resume when the provider answers again.",
                           run.failure);
    if (reason == "rounds")
        return fmt::format("Long task paused at the {}-round limit ({} results verified). Resume to continue.", rounds,
                           verified);
    return fmt::format("Long task paused ({} results verified). Resume to continue.", verified);
}

void finish(Run& run) {
    LongTaskState& s = run.state;
    s.updated_ms = now_ms();
    save(run);
    const std::string message = closing_message(run);

    Json fields = Json::object();
    fields["reason"] = s.pause_reason ? Json(*s.pause_reason) : Json();
    fields["rounds"] = s.rounds.size();
    fields["verifiedCount"] = s.verified.size();
    fields["spentEuro"] = euro_value(s.spent_euro);
    emit_long_task_phase(*run.brain, run.conversation, long_task_status_str(s.status), fields);
    append_assistant_message(*run.brain, run.conversation, message);
    emit_brain_event(*run.brain, Json{{"type", "turn_done"}, {"conv", run.conversation}});
    end_run(*run.brain);
    run.released = true;
    // After the flag is free: naming the conversation must never hold up the next run.
    run.brain->tasks.spawn("conversation title", title_conversation(conversation_context(*run.brain),
                                                                    title_model_call(run.brain), run.conversation));
}

// The task to work on: the stored one whatever its status (a request for a conversation that has
// one resumes it, so a finished task's rounds and results are never thrown away), or a new one
// for the request.
std::optional<LongTaskState> task_to_run(Run& run, std::optional<LongTaskRequest>& request) {
    std::optional<LongTaskState> stored = load_long_task(*run.brain->app.store, run.conversation);
    if (stored) {
        stored->status = LongTaskStatus::running;
        stored->pause_reason.reset();
        return stored;
    }
    if (!request) return std::nullopt;
    LongTaskState fresh = new_long_task_state(request->goal, request->requirements, now_ms());
    append_assistant_message(*run.brain, run.conversation,
                             fmt::format("Long task started: {}", truncate_chars(request->goal, kStartGoalChars)));
    return fresh;
}

Task<void> work_long_task(Run& run, std::optional<LongTaskRequest> request) {
    Brain& brain = *run.brain;
    run.cancel = std::make_shared<StopSignal>(brain.runtime.executor());
    // The run's cancel signal lets a stop cut short the model call a role is waiting on.
    set_run_identity(brain, run.conversation, std::nullopt, run.cancel);
    emit_brain_event(brain, Json{{"type", "running"}, {"value", true}});

    run.config = load_agents_config(*brain.app.store);
    run.limits = long_task_limits(run.config.settings);
    auto state = task_to_run(run, request);
    if (!state) {
        Json notice = Json::object();
        notice["type"] = "info";
        notice["level"] = "notice";
        notice["text"] = std::string(kGoneText);
        emit_brain_event(brain, std::move(notice));
        end_run(brain);
        run.released = true;
        co_return;
    }
    run.state = std::move(*state);
    save(run);

    if (resolve_provider(run.config.settings) == "cloud" && run.limits.budget_euro > 0)
        run.prices = co_await load_cloud_prices(run.brain, run.cancel);
    emit_budget(run);

    const AgentCatalogue& catalogue = run.config.agents;
    const Json& settings = run.config.settings;
    const uint32_t steps = run.limits.executor_steps;
    run.manager = long_task_role_profile(LongTaskRole::manager, catalogue, settings, steps);
    run.executor = long_task_role_profile(LongTaskRole::executor, catalogue, settings, steps);
    run.auditor = long_task_role_profile(LongTaskRole::auditor, catalogue, settings, steps);
    run.closing.reset();

    for (;;) {
        const bool more = co_await work_round(run);
        if (!more) break;
    }
    finish(run);
}

}  // namespace

LongTaskLimits long_task_limits(const Json& settings) {
    LongTaskLimits limits;
    limits.max_rounds = integer_setting(settings, "longTaskMaxRounds", 1, 30, 10);
    limits.executor_steps = integer_setting(settings, "longTaskExecutorSteps", 1, 120, 20);
    limits.max_retries = integer_setting(settings, "longTaskMaxRetries", 0, 5, 2);
    const Json* budget = json_member(settings, "taskBudgetEuro");
    if (budget && budget->is_number()) {
        const double euro = budget->get<double>();
        limits.budget_euro = euro > 0 ? euro : 0.0;
    }
    return limits;
}

LongTaskState new_long_task_state(std::string goal, std::vector<std::string> constraints, uint64_t now) {
    LongTaskState state;
    state.version = 1;
    state.goal = std::move(goal);
    state.constraints = std::move(constraints);
    state.status = LongTaskStatus::running;
    state.created_ms = now;
    state.updated_ms = now;
    return state;
}

AgentProfile long_task_role_profile(LongTaskRole role, const AgentCatalogue& catalogue, const Json& settings,
                                    uint32_t executor_steps) {
    AgentProfile profile;
    const RoleNames& names = names_of(role);
    if (const AgentProfile* found = find_agent(catalogue, names.agent)) {
        profile = clone_agent(*found);
    } else {
        profile.name = std::string(names.agent);
        profile.label = profile.name;
        profile.mode = "primary";
    }
    if (trim_unicode(profile.model).empty()) {
        const std::string setting = json_string_member(settings, names.model_setting).value_or("");
        if (const std::string_view model = trim_unicode(setting); !model.empty()) profile.model = std::string(model);
    }
    if (role == LongTaskRole::executor) profile.maxSteps = executor_steps;
    return profile;
}

void append_assistant_message(Brain& brain, std::string_view conversation, std::string text) {
    auto ctx = conversation_context(brain);
    Json messages = load_conversation_messages(*brain.app.store, conversation);
    Json message = Json::object();
    message["role"] = "assistant";
    message["text"] = text;
    messages.push_back(std::move(message));
    save_conversation_messages(ctx, conversation, messages);
    Json event = Json::object();
    event["type"] = "assistant";
    event["text"] = std::move(text);
    emit_brain_event(brain, std::move(event));
}

Task<void> run_long_task(std::shared_ptr<Brain> brain, std::string conversation,
                         std::optional<LongTaskRequest> request) {
    if (!try_begin_busy(*brain)) {
        emit_busy_notice(*brain);
        co_return;
    }
    Run run;
    run.brain = std::move(brain);
    run.conversation = std::move(conversation);
    try {
        co_await work_long_task(run, std::move(request));
    } catch (...) {
        // A run that dies on its way (or is cancelled at exit) must not keep the brain busy; the
        // state keeps its last save, and start-up pauses it.
        if (!run.released) end_run(*run.brain);
        throw;
    }
}

void spawn_long_task(std::shared_ptr<Brain> brain, std::string conversation, std::optional<LongTaskRequest> request) {
    Brain& b = *brain;
    b.tasks.spawn("long task", run_long_task(std::move(brain), std::move(conversation), std::move(request)));
}

}  // namespace velmora
