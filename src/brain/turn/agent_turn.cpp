#include "brain/turn/agent_turn.hpp"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "brain/brain.hpp"
#include "brain/brain_store.hpp"
#include "brain/cloud_prices.hpp"
#include "brain/conversations/brain_conversations.hpp"
#include "brain/events.hpp"
#include "brain/longtask/longtask_records.hpp"
#include "brain/rules/agents.hpp"
#include "brain/rules/permissions.hpp"
#include "brain/turn/model_calls.hpp"
#include "brain/turn/prompts.hpp"
#include "brain/turn/provider_errors.hpp"
#include "brain/turn/step_helpers.hpp"
#include "brain/turn/tool_offer.hpp"
#include "platform/log.hpp"
#include "providers/call_model.hpp"
#include "providers/keys.hpp"
#include "providers/sign_in_tokens.hpp"
#include "settings/settings.hpp"
#include "shell/app_state.hpp"
#include "shell/store/store.hpp"
#include "util/js_string.hpp"
#include "util/text.hpp"
#include "workflows/graphs/graph_run_request.hpp"

namespace velmora {

namespace {

constexpr std::string_view kVisionOffText = "Image attachments are disabled in settings; sending text only.";
constexpr double kDefaultBudgetEuro = 2.0;
constexpr int64_t kDefaultStepLimit = 40;
constexpr int64_t kMaxStepLimit = 120;
constexpr size_t kInstructionChars = 8000;

bool chatgpt_signed_in(const Store& store) { return signed_in_record(store.store_get(std::string(kChatgptAuthKey))); }
bool google_signed_in(const Store& store) { return signed_in_record(store.store_get(std::string(kGoogleAuthKey))); }

Json budget_number(double v) { return std::isfinite(v) ? Json(v) : Json(); }

// Everything one turn holds from its set-up to its end.
struct Turn {
    std::shared_ptr<Brain> brain;
    std::string text;
    TurnOptions options;
    AgentsConfig agents;
    std::optional<AgentProfile> profile;
    Json settings;  // the turn's own copy: every later read of the turn reads this
    std::string provider;
    std::string conversation;
    std::shared_ptr<StopSignal> cancel;
    double budget = 0;
    double spent = 0;
    std::optional<CloudPriceTable> prices;
    Json messages = Json::array();
    std::string system;
    PermissionRules rules;
    Json tools = Json::array();
    int64_t step_limit = kDefaultStepLimit;
    std::map<std::string, uint32_t> repeats;
    bool notice_given = false;
    bool step_cap_hit = false;
};

void emit(Turn& t, Json event) { emit_brain_event(*t.brain, std::move(event)); }

void emit_type(Turn& t, const char* type) { emit(t, Json{{"type", type}}); }

void emit_budget(Turn& t) {
    emit(t, Json{{"type", "budget"},
                 {"spentEuro", budget_number(t.spent)},
                 {"budgetEuro", budget_number(t.budget)},
                 {"conv", t.conversation}});
}

void emit_stopped(Turn& t) { emit_activity(*t.brain, "Stopped."); }

BrainEventSink brain_sink(const std::shared_ptr<Brain>& brain) {
    return [b = brain.get()](Json event) { emit_brain_event(*b, std::move(event)); };
}

// The sentence that refuses the turn before anything is sent, or none.
std::optional<std::string> sign_in_refusal(const Turn& t) {
    const Store& store = *t.brain->app.store;
    const std::string& p = t.provider;
    if (p == "custom") {
        const Json* base = json_member(t.settings, "custom");
        base = base ? json_member(*base, "baseUrl") : nullptr;
        if (!base || !is_truthy(*base))
            return "No API key or base URL set for the custom provider. Open Settings (gear icon) and configure your "
                   "endpoint.";
        return std::nullopt;
    }
    if (p == "openai" && json_string_member(t.settings, "openaiAuth") == "chatgpt") {
        if (chatgpt_signed_in(store)) return std::nullopt;
        return "Not signed in to ChatGPT. Open Settings (gear icon) → Providers and sign in with ChatGPT.";
    }
    if (p == "gemini" && json_string_member(t.settings, "geminiAuth") == "google") {
        if (google_signed_in(store)) return std::nullopt;
        return "Not signed in to Google. Open Settings (gear icon) → Providers and sign in with Google.";
    }
    if (p == "cloud") {
        if (cloud_is_linked(store)) return std::nullopt;
        return "Not signed in to AI Velmora. Open the model menu and sign in to use the cloud models.";
    }
    if (!provider_api_key(t.settings, resolve_provider(t.settings)).empty()) return std::nullopt;
    static constexpr std::string_view known[] = {"cloud", "claude", "openai", "gemini", "custom", "local"};
    bool is_known = false;
    for (auto k : known) is_known = is_known || k == p;
    return fmt::format("No API key set for {}. Open Settings (gear icon) and add your key.",
                       is_known ? provider_display_name(p) : p);
}

double turn_budget(const Json& settings) {
    const Json* v = json_member(settings, "taskBudgetEuro");
    if (!v || v->is_null()) return kDefaultBudgetEuro;
    const double x = value_to_number(*v);
    if (std::isnan(x)) return 0;
    return std::max(x, 0.0);
}

int64_t turn_step_limit(const Json& settings, const std::optional<AgentProfile>& profile) {
    int64_t limit = kDefaultStepLimit;
    if (const Json* v = json_member(settings, "maxSteps"); v && v->is_number_integer()) limit = v->get<int64_t>();
    if (profile && profile->maxSteps && *profile->maxSteps != 0)
        limit = std::min<int64_t>(*profile->maxSteps, kMaxStepLimit);
    return limit;
}

std::string delegation_list(const AgentCatalogue& catalogue) {
    std::string lines;
    for (const AgentProfile& a : catalogue) {
        if (a.mode == "primary" || a.hidden) continue;
        if (!lines.empty()) lines += "\n";
        const std::string name = squash_whitespace(a.name);
        const std::string description = squash_whitespace(a.description, 200);
        lines += description.empty() ? fmt::format("- {}", name) : fmt::format("- {}: {}", name, description);
    }
    return lines;
}

std::string config_instructions(const Json& config) {
    std::string out;
    const Json* list = json_member(config, "instructions");
    if (!list || !list->is_array()) return out;
    for (const Json& item : *list) {
        const std::string_view text = trim_unicode(value_to_string_or_empty(item));
        if (text.empty()) continue;
        out += "\n\nUser instruction (from config):\n";
        out += utf8_prefix(text, kInstructionChars);
    }
    return out;
}

Task<std::string> system_prompt(Turn& t) {
    Brain& brain = *t.brain;
    co_await workspace_prompt_text(*brain.prompts, brain.runtime.blocking_pool(), brain.data_dir, t.settings);
    std::string prompt = build_system_prompt(*brain.prompts, t.settings);
    if (t.profile && !t.profile->prompt.empty())
        prompt += fmt::format("\n\nYou are running as the \"{}\" agent. Follow these agent instructions:\n{}",
                              t.profile->name, t.profile->prompt);
    prompt += config_instructions(t.agents.config);
    if (t.options.extra_system_text && !t.options.extra_system_text->empty())
        prompt += "\n\n" + *t.options.extra_system_text;
    if (const std::string agents = delegation_list(t.agents.agents); !agents.empty())
        prompt += "\n\nAgents you can delegate to with spawn_subagents (set a task's \"agent\" field to a name):\n" +
                  agents;
    if (auto recalled = co_await recall_memory(t.brain, t.text, t.settings); !recalled.empty()) {
        prompt += "\n\nRelevant saved knowledge from the user's memory (may help; ignore if irrelevant):\n" +
                  recalled.text;
        emit_activity(brain, fmt::format("🧠 Recalled {} saved note(s).", recalled.hits), "notice");
    }
    co_return prompt;
}

// --- The step loop ---------------------------------------------------------------------------

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
    for (auto w : words)
        if (text.find(w) != std::string_view::npos) return true;
    return false;
}

// Some "limit:" followed, after optional white space, by the digit 0.
bool zero_limit(std::string_view lower) {
    for (size_t at = lower.find("limit:"); at != std::string_view::npos; at = lower.find("limit:", at + 1)) {
        size_t i = at + 6;
        while (i < lower.size() && (lower[i] == ' ' || lower[i] == '\t' || lower[i] == '\n' || lower[i] == '\r')) ++i;
        if (i < lower.size() && lower[i] == '0') return true;
    }
    return false;
}

void fallback_notice(Turn& t, const ModelReply& reply) {
    if (!reply.fallback_model || t.notice_given) return;
    t.notice_given = true;
    const std::string requested =
        reply.requested_model && !reply.requested_model->empty() ? *reply.requested_model : "your selected model";
    emit_activity(*t.brain,
                  fmt::format("{} isn't available with your key{} — running on {} instead. Pick a different model "
                              "from the picker, or open Settings to switch provider.",
                              requested, fallback_reason(reply.fallback_kind, reply.fallback_error.value_or("")), *reply.fallback_model),
                  "warn", "open-settings");
}

bool stopped(const Turn& t) { return stop_requested(*t.brain); }

ModelRequest plain_request(const Turn& t) {
    return ModelRequest{t.brain->providers, t.settings, tool_results_message(t.messages), t.tools, t.system, t.cancel};
}

Task<ProviderResult<ModelReply>> streamed_call(Turn& t, std::atomic<bool>& answer_flag,
                                               std::atomic<bool>& reasoning_flag) {
    Brain* brain = t.brain.get();
    StreamRequest request{t.brain->providers,
                          t.settings,
                          tool_results_message(t.messages),
                          t.tools,
                          t.system,
                          *t.cancel,
                          [brain, &answer_flag](std::string_view piece) {
                              answer_flag = true;
                              emit_brain_event(*brain, Json{{"type", "assistant_delta"}, {"text", piece}});
                          },
                          [brain, &reasoning_flag](std::string_view piece) {
                              reasoning_flag = true;
                              emit_brain_event(*brain, Json{{"type", "thinking_delta"}, {"text", piece}});
                          }};
    co_return co_await stream_model(request);
}

// Runs the step's calls and stores their results with the conversation.
Task<void> run_tool_calls(Turn& t, const std::vector<ToolCall>& calls) {
    Json results = co_await run_step_tool_calls(t.brain, calls, t.settings, RuleAgent::current_run(), t.repeats);
    t.messages.push_back({{"role", "tool"}, {"results", std::move(results)}});
    auto ctx = conversation_context(*t.brain);
    save_conversation_messages(ctx, t.conversation, t.messages);
}

enum class StepEnd { next, done };

// A reply that arrived: its cost against the budget, a stop, the notice, storing it, its events,
// then its tool calls.
Task<StepEnd> take_reply(Turn& t, ModelReply reply, bool answer_streamed, int64_t step) {
    if (const auto cost = reply_cost_euro(reply, t.prices)) {
        t.spent += *cost;
        emit_budget(t);
    }
    if (stopped(t)) {
        emit_stopped(t);
        co_return StepEnd::done;
    }
    fallback_notice(t, reply);
    t.messages.push_back(reply.message);
    auto ctx = conversation_context(*t.brain);
    save_conversation_messages(ctx, t.conversation, t.messages);
    if (answer_streamed) emit(t, Json{{"type", "assistant_done"}, {"text", reply.text}});
    else if (!reply.text.empty()) emit(t, Json{{"type", "assistant"}, {"text", reply.text}});
    if (reply.tool_calls.empty()) {
        emit_type(t, "done");
        co_return StepEnd::done;
    }
    co_await run_tool_calls(t, reply.tool_calls);
    // Sub-agents priced on the run's table spent from the same budget.
    const double delegated = take_delegated_cost(*t.brain);
    if (delegated > 0) {
        t.spent += delegated;
        emit_budget(t);
    }
    if (step + 1 == t.step_limit) {
        t.step_cap_hit = true;
        emit_activity(*t.brain,
                      fmt::format("Reached the step limit ({} actions). Type \"continue\" to keep going, or raise the "
                                  "limit in Settings → Behavior.",
                                  t.step_limit),
                      "warn");
        co_return StepEnd::done;
    }
    co_return StepEnd::next;
}

Task<StepEnd> run_step(Turn& t, int64_t step) {
    if (stopped(t)) {
        emit_stopped(t);
        co_return StepEnd::done;
    }
    if (t.budget > 0 && t.spent >= t.budget) {
        emit_activity(*t.brain,
                      fmt::format("Task budget reached (€{:.2f} of €{:.2f}). Stopped before the next step — raise the "
                                  "budget in Settings → Behavior to continue.",
                                  t.spent, t.budget),
                      "warn");
        co_return StepEnd::done;
    }
    std::atomic<bool> answer_flag{false}, reasoning_flag{false};
    const Json* stream = json_member(t.settings, "stream");
    const bool streamed = !(stream && stream->is_boolean() && !stream->get<bool>());

    ProviderResult<ModelReply> outcome = provider_fail("");
    if (streamed) outcome = co_await streamed_call(t, answer_flag, reasoning_flag);
    else outcome = co_await call_model(plain_request(t));
    if (outcome) {
        if (streamed) emit_type(t, "thinking_done");
        co_return co_await take_reply(t, std::move(*outcome), answer_flag.load(), step);
    }

    // The failure path: take back what was shown, then try once more in one piece. A stop keeps
    // what was shown on screen (marked stopped there); nothing of it is stored.
    const bool stop = stopped(t) || outcome.error().stopped;
    if (answer_flag.exchange(false)) emit(t, Json{{"type", "assistant_delta_cancel"}, {"stopped", stop}});
    if (reasoning_flag.exchange(false)) emit_type(t, "thinking_done");
    if (stop) {
        emit_stopped(t);
        co_return StepEnd::done;
    }
    auto second = co_await call_model(plain_request(t));
    if (second) co_return co_await take_reply(t, std::move(*second), false, step);
    if (stopped(t) || second.error().stopped) emit_stopped(t);
    else classify_provider_error(brain_sink(t.brain), second.error());
    co_return StepEnd::done;
}

// --- Turn end ----------------------------------------------------------------------------------

Task<void> run_pending_graph(Turn& t) {
    auto pending = t.brain->pending_graph_run->with([](std::optional<PendingGraphRun>& slot) {
        return std::exchange(slot, std::nullopt);
    });
    if (!pending) co_return;
    const Json graphs = t.brain->app.store->store_get("workflowGraphs");
    const Json* found = nullptr;
    if (graphs.is_array())
        for (const Json& g : graphs)
            if (const Json* id = json_member(g, "id"); id && id->is_string() && id->get<std::string>() == pending->graph_id) {
                found = &g;
                break;
            }
    if (!found) {
        emit(t, Json{{"type", "info"}, {"level", "notice"}, {"text", "That workflow no longer exists."}});
        co_return;
    }
    std::optional<std::string> start;
    if (const Json* nodes = json_member(*found, "nodes"); nodes && nodes->is_array())
        for (const Json& n : *nodes)
            if (json_string_member(n, "type") == "trigger.chat") {
                start = value_to_string(json_member_or_null(n, "id"));
                break;
            }
    if (!t.brain->services.run_chat_graph) {
        log_line("turn", "A chat asked for a workflow run, but this build runs no workflows.");
        co_return;
    }
    co_await t.brain->services.run_chat_graph(t.brain, *found, std::move(start), std::move(pending->input));
}

Task<void> start_requested_long_task(Turn& t, bool& had_request) {
    auto request = t.brain->long_task_request.with([](std::optional<LongTaskRequest>& slot) {
        return std::exchange(slot, std::nullopt);
    });
    had_request = request.has_value();
    if (!request) co_return;
    std::string conversation;
    if (request->conversation && !request->conversation->empty()) conversation = *request->conversation;
    else {
        auto ctx = conversation_context(*t.brain);
        conversation = active_conversation_id(ctx);
    }
    if (t.brain->services.run_long_task)
        t.brain->services.run_long_task(t.brain, std::move(conversation), std::move(*request));
    else log_line("turn", "A chat asked for a long task, but this build runs no long tasks.");
}

void offer_long_task(Turn& t) {
    if (!t.step_cap_hit) return;
    if (const Json* automatic = json_member(t.settings, "longTaskAuto");
        automatic && automatic->is_boolean() && !automatic->get<bool>())
        return;
    const Store& store = *t.brain->app.store;
    if (auto task = load_long_task(store, t.conversation); task && is_active(task->status)) return;
    const Json plan = store.store_get("plan:" + t.conversation);
    if (!plan.is_array() || plan.empty()) return;
    bool unfinished = false;
    for (const Json& step : plan) unfinished = unfinished || json_string_member(step, "status") != "done";
    if (!unfinished) return;
    std::string goal;
    for (const Json& m : t.messages)
        if (json_string_member(m, "role") == "user") {
            goal = std::string(trim_unicode(json_string_member(m, "text").value_or("")));
            break;
        }
    if (goal.empty()) return;
    store_set(*t.brain, "longtaskOffer:" + t.conversation, Json{{"goal", goal}, {"reason", "step_cap"}});
    emit(t, Json{{"type", "longtask_offer"},
                 {"reason", "step_cap"},
                 {"goal", truncate_chars(goal, 400)},
                 {"conv", t.conversation}});
}

Task<void> title_task(std::shared_ptr<Brain> brain, std::string conversation) {
    co_await title_conversation(conversation_context(*brain), title_model_call(brain), std::move(conversation));
}

Task<void> turn_end(Turn& t) {
    emit(t, Json{{"type", "turn_done"}, {"conv", t.conversation}});
    end_run(*t.brain);
    t.brain->tasks.spawn("conversation title", title_task(t.brain, t.conversation));
    co_await run_pending_graph(t);
    bool had_request = false;
    co_await start_requested_long_task(t, had_request);
    if (!had_request) offer_long_task(t);
}

// --- Set-up ------------------------------------------------------------------------------------

Json accepted_images(const Json& images) {
    Json out = Json::array();
    if (!images.is_array()) return out;
    for (const Json& v : images)
        if (auto part = image_part(v)) out.push_back(std::move(*part));
    return out;
}

bool vision_off(const Json& settings) {
    const Json* v = json_member(settings, "visionEnabled");
    return v && v->is_boolean() && !v->get<bool>();
}

Task<void> agent_loop(Turn& t, Json images) {
    Brain& brain = *t.brain;
    // The agent this turn runs as, and the settings it brings.
    t.agents = load_agents_config(*brain.app.store);
    std::optional<std::string> requested;
    if (const Json active = brain.app.store->store_get("activeAgent"); active.is_string())
        if (const auto name = trim_unicode(active.get_ref<const std::string&>()); !name.empty())
            requested = std::string(name);
    if (auto profile = resolve_agent(t.agents.agents, requested, t.agents.config)) t.profile = clone_agent(*profile);
    t.settings = t.agents.settings;
    if (t.profile) {
        t.settings = apply_agent_model(std::move(t.settings), *t.profile).settings;
        apply_profile_sampling(t.settings, *t.profile);
    }
    set_run_agent(brain, t.profile ? std::optional<std::string>(t.profile->name) : std::nullopt);
    t.provider = json_string_member(t.settings, "provider").value_or("");

    // Exactly one sign-in check; a refusal frees the brain and tells the panel why.
    if (auto refusal = sign_in_refusal(t)) {
        classify_provider_error(brain_sink(t.brain), *refusal);
        end_run(brain);
        co_return;
    }

    // The conversation, the stop signal, "running".
    if (t.options.conversation_id && !t.options.conversation_id->empty()) t.conversation = *t.options.conversation_id;
    else {
        auto ctx = conversation_context(brain);
        t.conversation = active_conversation_id(ctx);
    }
    t.cancel = std::make_shared<StopSignal>(brain.runtime.executor());
    set_run_identity(brain, t.conversation, t.profile ? std::optional<std::string>(t.profile->name) : std::nullopt,
                     t.cancel);
    emit(t, Json{{"type", "running"}, {"value", true}});

    // The budget, the prices it is counted in, a fresh plan.
    t.budget = turn_budget(t.settings);
    if (t.provider == "cloud" && t.budget > 0) t.prices = co_await load_cloud_prices(t.brain, t.cancel);
    set_run_prices(brain, t.prices);
    emit_budget(t);
    store_remove_local(brain, "plan:" + t.conversation);
    emit(t, Json{{"type", "plan"}, {"steps", Json::array()}});

    // The pictures and the user message, stored before any model call so a failed call loses
    // nothing the user wrote.
    Json pictures = accepted_images(images);
    if (!pictures.empty() && vision_off(t.settings)) {
        pictures = Json::array();
        emit_activity(brain, std::string(kVisionOffText), "notice");
    }
    {
        auto ctx = conversation_context(brain);
        t.messages = load_conversation_messages(*brain.app.store, t.conversation);
        Json user{{"role", "user"}, {"text", t.text}};
        if (!pictures.empty()) user["images"] = std::move(pictures);
        t.messages.push_back(std::move(user));
        save_conversation_messages(ctx, t.conversation, t.messages);
        if (t.options.announce_history) emit(t, Json{{"type", "history"}, {"messages", t.messages}});
    }

    // The system prompt, the permission rules, the tools offered and the step limit.
    t.system = co_await system_prompt(t);
    t.rules = turn_permission_rules(t.settings, t.profile, t.agents.config);
    t.tools = offered_tools(brain, t.rules, false);
    t.step_limit = turn_step_limit(t.settings, t.profile);

    for (int64_t step = 0; step < t.step_limit; ++step)
        if (co_await run_step(t, step) == StepEnd::done) break;
    co_await turn_end(t);
}

}  // namespace

std::optional<Json> image_part(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto media = json_string_member(value, "mediaType");
    if (!media || (*media != "image/png" && *media != "image/jpeg" && *media != "image/webp")) return std::nullopt;
    const auto data = json_string_member(value, "data");
    if (!data || data->empty()) return std::nullopt;
    std::string payload = *data;
    constexpr std::string_view prefix = "data:", marker = ";base64,";
    if (payload.rfind(prefix, 0) == 0) {
        const size_t semi = payload.find(';', prefix.size());
        if (semi != std::string::npos && semi != prefix.size() && payload.compare(semi, marker.size(), marker) == 0)
            payload = payload.substr(semi + marker.size());
    }
    return Json{{"mediaType", *media}, {"data", std::move(payload)}};
}

std::string fallback_reason(std::string_view failure) { return fallback_reason(ProviderFailureKind::none, failure); }

std::string fallback_reason(ProviderFailureKind kind, std::string_view failure) {
    // The status at the start of a sentence made where no kind was known stands for the kind.
    const ProviderFailureKind status = failure_kind_or_status(kind, failure);
    const std::string lower = ascii_lower(failure);
    // A daily quota is told inside a 429 (or a 5xx), so the words go before the kinds.
    if (contains_any(lower, {"daily/free-tier quota", "quota is used up", "free_tier"}) || zero_limit(lower))
        return " (free-tier quota used up for that model)";
    if (status == ProviderFailureKind::rate_limited ||
        contains_any(lower, {"rate limit"}))
        return " (rate-limited)";
    if (status == ProviderFailureKind::not_found ||
        contains_any(lower, {"not found", "model name may be wrong"}))
        return " (model not found for your key)";
    if (status == ProviderFailureKind::server ||
        contains_any(lower, {"temporary error", "overloaded", "unavailable", "did not respond"}))
        return " (provider temporarily overloaded)";
    return "";
}

Task<void> run_agent_loop(std::shared_ptr<Brain> brain, std::string text, Json images, TurnOptions options) {
    Turn turn;
    turn.brain = std::move(brain);
    turn.text = std::move(text);
    turn.options = std::move(options);
    try {
        co_await agent_loop(turn, std::move(images));
    } catch (...) {
        // A turn that dies on its way must not keep the brain busy for good.
        if (agent_is_busy(*turn.brain)) end_run(*turn.brain);
        throw;
    }
}

TurnStart start_agent_turn(const std::shared_ptr<Brain>& brain, std::string text, Json images, TurnOptions options) {
    if (trim_unicode(text).empty() && accepted_images(images).empty()) return TurnStart::nothing_to_send;
    if (!try_begin_busy(*brain)) return TurnStart::busy;
    brain->tasks.spawn("agent turn", run_agent_loop(brain, std::move(text), std::move(images), std::move(options)));
    return TurnStart::started;
}

}  // namespace velmora
