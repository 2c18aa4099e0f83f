#include "brain/turn/subagents.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <fmt/format.h>

#include "brain/brain.hpp"
#include "brain/cloud_prices.hpp"
#include "brain/events.hpp"
#include "brain/turn/prompts.hpp"
#include "brain/turn/step_helpers.hpp"
#include "brain/turn/tool_offer.hpp"
#include "providers/call_model.hpp"
#include "shell/app_state.hpp"
#include "util/js_string.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

constexpr int64_t kSubagentSteps = 8;
constexpr int64_t kMaxSteps = 120;
constexpr size_t kPromptChars = 8000;
constexpr size_t kParallelLimit = 4;

constexpr std::string_view kSubagentText =
    "\n\nYou are a focused sub-agent working on ONE delegated subtask. You cannot spawn further sub-agents, and you "
    "share the single active browser tab with the main agent. Do the subtask, then report a concise result for the "
    "main agent to use.";

// The tools whose use means a task needs the browser tab.
constexpr std::string_view kPageTools[] = {
    "read_page",   "click",       "click_at",      "fill",      "select_option",  "scroll",   "press_key",
    "go_back",     "close_tab",   "screenshot",    "screenshot_elements", "move_mouse", "find_text",
    "read_selection", "remember_page", "get_current_url", "upload_image", "navigate", "open_tab", "switch_tab",
};

int64_t subagent_step_limit(const Json& settings, const std::optional<AgentProfile>& profile) {
    int64_t limit = kSubagentSteps;
    if (const Json* v = json_member(settings, "maxSteps"); v && v->is_number_integer())
        limit = std::min<int64_t>(v->get<int64_t>(), kSubagentSteps);
    if (profile && profile->maxSteps && *profile->maxSteps != 0)
        limit = std::min<int64_t>(*profile->maxSteps, kMaxSteps);
    return limit;
}

Task<std::string> subagent_prompt(Brain& brain, const Json& settings, const std::optional<AgentProfile>& profile) {
    co_await workspace_prompt_text(*brain.prompts, brain.runtime.blocking_pool(), brain.data_dir, settings);
    std::string prompt = build_system_prompt(*brain.prompts, settings);
    prompt += kSubagentText;
    if (profile) {
        prompt += "\n\nYou are running as the \"" + squash_whitespace(profile->label) + "\" agent.";
        const std::string_view own = utf8_prefix(trim_unicode(profile->prompt), kPromptChars);
        if (!own.empty()) prompt += fmt::format(" Follow these agent instructions for this subtask:\n{}", own);
    }
    co_return prompt;
}

// ---- spawn_subagents --------------------------------------------------------------------------

struct TaskSpec {
    size_t index = 0;
    size_t total = 0;
    std::string title;
    std::string instructions;
    std::string agent_name;
    std::optional<AgentProfile> profile;
    bool uses_tab = false;
};

struct SpawnContext {
    std::shared_ptr<Brain> brain;
    Json settings;
    Json permission_source;
    std::mutex results_mutex;
    std::vector<std::optional<std::string>> results;
    std::atomic<size_t> next{0};
};

std::vector<Json> usable_entries(const Json& list, size_t limit) {
    std::vector<Json> out;
    if (!list.is_array()) return out;
    for (const Json& e : list) {
        if (out.size() >= limit) break;
        if (!e.is_object()) continue;
        if (trim_unicode(value_to_string_or_empty(json_member_or_null(e, "instructions"))).empty()) continue;
        out.push_back(e);
    }
    return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

TaskSpec make_spec(const Json& entry, size_t index, size_t total, const AgentCatalogue& profiles,
                   std::string_view untitled) {
    TaskSpec spec;
    spec.index = index;
    spec.total = total;
    spec.agent_name = std::string(trim_unicode(value_to_string_or_empty(json_member_or_null(entry, "agent"))));
    if (!spec.agent_name.empty()) spec.profile = find_agent_by_name(profiles, spec.agent_name);
    std::string title = value_to_string_or_empty(json_member_or_null(entry, "title"));
    if (title.empty()) title = fmt::format("{} {}", untitled, index + 1);
    spec.title = std::string(trim_unicode(title));
    spec.instructions = value_to_string_or_empty(json_member_or_null(entry, "instructions"));
    return spec;
}

Task<std::string> run_subagent_task(SpawnContext& ctx, const TaskSpec& spec) {
    const std::string label = spec.profile ? fmt::format(" ({})", spec.profile->label) : std::string();
    emit_activity(*ctx.brain, fmt::format("Sub-agent {}/{}{}: {}…", spec.index + 1, spec.total, label, spec.title));
    // Priced on the run's table and counted against the run's budget: delegating must not be a
    // way around the user's spending limit.
    SubagentInput input{spec.instructions, spec.profile, run_prices(*ctx.brain), ctx.settings, ctx.permission_source};
    SubagentOutcome outcome = co_await subagent_turn_loop(ctx.brain, std::move(input));
    add_delegated_cost(*ctx.brain, outcome.costEuro);
    std::string text = std::move(outcome.text);
    if (!spec.agent_name.empty() && !spec.profile)
        text += "\n(Note: no agent named \"" + spec.agent_name +
                "\" can take subtasks — this ran as the default sub-agent.)";
    co_return text;
}

Task<void> run_subagent(SpawnContext& ctx, const TaskSpec& spec) {
    std::string text;
    if (stop_requested(*ctx.brain)) text = "(Stopped by the user.)";
    else text = co_await run_subagent_task(ctx, spec);
    std::lock_guard lock(ctx.results_mutex);
    ctx.results[spec.index] = std::move(text);
}

Task<void> parallel_worker(SpawnContext& ctx, const std::vector<const TaskSpec*>& list) {
    while (!stop_requested(*ctx.brain)) {
        const size_t at = ctx.next.fetch_add(1);
        if (at >= list.size()) break;
        co_await run_subagent(ctx, *list[at]);
    }
}

bool needs_tab(const Json& settings, const TaskSpec& spec, const Json& permission_source) {
    const PermissionRules rules = turn_permission_rules(settings, spec.profile, permission_source);
    for (auto tool : kPageTools)
        if (!evaluate_permission(rules, tool)) return true;
    return false;
}

Task<std::string> run_chain(SpawnContext& ctx, const std::vector<Json>& chain, const AgentCatalogue& profiles) {
    std::string out = "Sub-agent results (chain):";
    std::string previous;
    for (size_t i = 0; i < chain.size(); ++i) {
        if (stop_requested(*ctx.brain)) break;
        TaskSpec spec = make_spec(chain[i], i, chain.size(), profiles, "Step");
        spec.instructions = replace_all(std::move(spec.instructions), "{previous}", previous);
        std::string text = co_await run_subagent_task(ctx, spec);
        out += format_subagent_result(spec.title, spec.profile, text);
        previous = std::move(text);
    }
    co_return out;
}

Task<std::string> run_batch(SpawnContext& ctx, const std::vector<Json>& tasks, const AgentCatalogue& profiles,
                            size_t limit) {
    std::vector<TaskSpec> specs;
    for (size_t i = 0; i < tasks.size(); ++i) {
        TaskSpec spec = make_spec(tasks[i], i, tasks.size(), profiles, "Subtask");
        spec.uses_tab = needs_tab(ctx.settings, spec, ctx.permission_source);
        specs.push_back(std::move(spec));
    }
    ctx.results.assign(specs.size(), std::nullopt);

    // The tab is shared: tasks that use it go one at a time, before the others.
    for (const TaskSpec& spec : specs) {
        if (!spec.uses_tab) continue;
        if (stop_requested(*ctx.brain)) break;
        co_await run_subagent(ctx, spec);
    }

    std::vector<const TaskSpec*> free;
    for (const TaskSpec& spec : specs)
        if (!spec.uses_tab) free.push_back(&spec);
    if (!free.empty()) {
        const size_t workers = std::max<size_t>(1, std::min(free.size(), std::min(limit, kParallelLimit)));
        auto ex = co_await asio::this_coro::executor;
        using Op = decltype(asio::co_spawn(ex, parallel_worker(ctx, free), asio::deferred));
        std::vector<Op> ops;
        for (size_t w = 0; w < workers; ++w) ops.push_back(asio::co_spawn(ex, parallel_worker(ctx, free), asio::deferred));
        auto group = asio::experimental::make_parallel_group(std::move(ops));
        auto [order, errors] = co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        for (const std::exception_ptr& e : errors)
            if (e) std::rethrow_exception(e);
    }

    std::string out = "Sub-agent results:";
    for (const TaskSpec& spec : specs) {
        const std::optional<std::string>& text = ctx.results[spec.index];
        out += format_subagent_result(spec.title, spec.profile, text ? *text : "(No result.)");
    }
    co_return out;
}

}  // namespace

std::string format_subagent_result(std::string_view title, const std::optional<AgentProfile>& profile,
                                   std::string_view text) {
    if (profile) return fmt::format("\n\n## {} — agent: {}\n{}", title, profile->label, text);
    return fmt::format("\n\n## {}\n{}", title, text);
}

Task<SubagentOutcome> subagent_turn_loop(std::shared_ptr<Brain> brain, SubagentInput input) {
    const std::optional<AgentProfile>& profile = input.profile;
    Json settings = input.settings;
    bool applied_model = false;
    if (profile) {
        AppliedModel applied = apply_agent_model(std::move(settings), *profile);
        settings = std::move(applied.settings);
        applied_model = applied.applied;
        apply_profile_sampling(settings, *profile);
    }
    const PermissionRules rules = turn_permission_rules(settings, profile, input.permission_source);
    const Json tools = offered_tools(*brain, rules, true);
    const int64_t limit = subagent_step_limit(settings, profile);
    const std::string system = co_await subagent_prompt(*brain, settings, profile);

    Json conversation = Json::array({{{"role", "user"}, {"text", input.task}}});
    std::map<std::string, uint32_t> repeats;
    std::string last_text, fallback_note;
    SubagentOutcome outcome;
    auto cancel = std::make_shared<StopSignal>(brain->runtime.executor());
    // The run's stop reaches a sub-agent's model call through the run's own cancel signal.
    const auto run_cancel = brain->run_state.with([](const RunState& s) { return s.cancel; });

    for (int64_t i = 0; i < limit; ++i) {
        if (stop_requested(*brain)) break;
        ModelRequest request{brain->providers, settings, tool_results_message(conversation), tools, system,
                             run_cancel ? run_cancel : cancel};
        auto reply = co_await call_model(request);
        if (!reply) {
            outcome.failure = failure_text(reply.error());
            last_text = fmt::format("(Sub-agent error: {})", outcome.failure);
            outcome.modelCallFailed = true;
            break;
        }
        outcome.steps = static_cast<uint32_t>(i + 1);
        if (const auto cost = reply_cost_euro(*reply, input.prices)) outcome.costEuro += *cost;
        if (reply->fallback_model && fallback_note.empty()) {
            const std::string requested = reply->requested_model && !reply->requested_model->empty()
                                              ? *reply->requested_model
                                              : "the configured model";
            fallback_note = fmt::format("\n(Note: {} wasn't available — this subtask ran on {}.)", requested,
                                        *reply->fallback_model);
            const std::string who = profile ? " \"" + profile->label + "\"" : std::string();
            emit_activity(*brain,
                          fmt::format("Sub-agent{}: {} isn't available — running on {} instead.", who, requested,
                                      *reply->fallback_model),
                          "warn");
            if (applied_model) {
                if (!settings["models"].is_object()) settings["models"] = Json::object();
                settings["models"][json_string_member(settings, "provider").value_or("")] = *reply->fallback_model;
            }
        }
        conversation.push_back(reply->message);
        if (!reply->text.empty()) last_text = reply->text;
        if (reply->tool_calls.empty()) break;
        if (i == limit - 1) outcome.hitStepLimit = true;

        // Its own rules, never the calling run's agent.
        const RuleAgent agent = profile ? RuleAgent::named_agent(profile->label) : RuleAgent::no_agent();
        Json results = co_await run_step_tool_calls(brain, reply->tool_calls, settings, agent, repeats);
        conversation.push_back({{"role", "tool"}, {"results", std::move(results)}});
    }

    std::string text(trim_unicode(last_text));
    if (text.empty()) text = "(No result.)";
    text += fallback_note;
    if (outcome.hitStepLimit) text += fmt::format("\n(Stopped at this agent's {}-step limit before finishing.)", limit);
    outcome.text = std::move(text);
    co_return outcome;
}

Task<std::string> run_spawn_subagents(std::shared_ptr<Brain> brain, Json args, Json settings) {
    if (args.is_array()) args = Json{{"tasks", std::move(args)}};
    size_t limit = 3;
    if (const Json* n = json_member(settings, "maxSubagents"); n && n->is_number_integer() && n->get<int64_t>() >= 0)
        limit = static_cast<size_t>(n->get<int64_t>());
    const std::vector<Json> chain = usable_entries(json_member_or_null(args, "chain"), limit);
    const std::vector<Json> tasks = usable_entries(json_member_or_null(args, "tasks"), limit);
    if (chain.empty() && tasks.empty())
        co_return "No sub-agent tasks provided. Each task needs instructions (and a title).";

    AgentsConfig config = load_agents_config(*brain->app.store);
    AgentCatalogue profiles;
    for (const AgentProfile& p : config.agents)
        if (p.mode != "primary") profiles.push_back(clone_agent(p));
    SpawnContext ctx{brain, std::move(settings), config.settings, {}, {}, {}};
    if (!chain.empty()) co_return co_await run_chain(ctx, chain, profiles);
    co_return co_await run_batch(ctx, tasks, profiles, limit);
}

}  // namespace velmora
