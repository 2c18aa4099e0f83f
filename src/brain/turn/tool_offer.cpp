#include "brain/turn/tool_offer.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include "brain/brain.hpp"
#include "brain/turn/step_helpers.hpp"
#include "brain/memory/knowledge.hpp"
#include "brain/memory/retrieval.hpp"
#include "providers/reply.hpp"
#include "shell/app_state.hpp"
#include "shell/store/store.hpp"
#include "util/text.hpp"

namespace velmora {

PermissionRules turn_permission_rules(const Json& settings, const std::optional<AgentProfile>& profile,
                                      const Json& config) {
    const std::string mode = json_string_member(settings, "permissionMode").value_or("");
    PermissionRules own = profile ? clone_permission_rules(profile->rules)
                                  : permission_rules_from_value(json_member_or_null(config, "permission"));
    return flatten_permission_rules({mode_permission_rules(mode), std::move(own)});
}

Json offered_tools(Brain& brain, const PermissionRules& rules, bool subagent) {
    if (!brain.services.tools) return Json::array();
    return brain.services.tools->tool_definitions(brain, rules, subagent);
}

void apply_profile_sampling(Json& settings, const AgentProfile& profile) {
    const auto value = [](double v) { return std::isfinite(v) ? Json(v) : Json(); };
    if (profile.temperature) settings["temperature"] = value(*profile.temperature);
    if (profile.topP) settings["topP"] = value(*profile.topP);
}

namespace {

Task<ToolResult> run_agent_tool(const std::shared_ptr<Brain>& brain, const ToolCall& call, const Json& settings,
                                const RuleAgent& agent) {
    if (!brain->services.tools)
        co_return ToolResult{call.id, call.name, "No tools are available in this version.", std::nullopt};
    co_return co_await brain->services.tools->run_tool_call(brain, call, settings, agent, true);
}

}  // namespace

Task<Json> run_step_tool_calls(std::shared_ptr<Brain> brain, const std::vector<ToolCall>& calls, const Json& settings,
                               const RuleAgent& agent, std::map<std::string, uint32_t>& repeats) {
    Json results = Json::array();
    for (const ToolCall& call : calls) {
        if (stop_requested(*brain)) {
            results.push_back({{"id", call.id}, {"name", call.name}, {"content", "Stopped by the user."}});
            continue;
        }
        // A call whose arguments were cut off in the stream is never run with what arrived.
        if (auto cut = cut_off_call_result(call)) {
            results.push_back(std::move(*cut));
            continue;
        }
        ToolResult result = co_await run_agent_tool(brain, call, settings, agent);
        const uint32_t count = ++repeats[tool_call_signature(call.name, call.args)];
        // What is stored is what the model is given: the answer and its note in kToolResultChars.
        const std::string note = repeat_call_note(call.name, count);
        const size_t note_chars = std::min(utf8_length(note), kToolResultChars);
        std::string text = cut_tool_text(std::move(result.text), kToolResultChars - note_chars);
        text += note;
        Json part{{"id", call.id}, {"name", call.name}, {"content", std::move(text)}};
        if (result.image) part["image"] = std::move(*result.image);
        results.push_back(std::move(part));
        if (is_paced_tool(call.name)) {
            auto b = brain;
            // Named: a lambda capturing by copy inside co_await is destroyed twice.
            std::function<bool()> stopped = [b] { return stop_requested(*b); };
            co_await humanize_pause(std::move(stopped), settings);
        }
    }
    co_return results;
}

Task<RecalledMemory> recall_memory(std::shared_ptr<Brain> brain, std::string text, Json settings) {
    RecalledMemory out;
    const Json* rag = json_member(settings, "ragEnabled");
    const Json* automatic = json_member(settings, "ragAutoRetrieve");
    if (!rag || !is_truthy(*rag) || !automatic || !is_truthy(*automatic)) co_return out;
    const Json knowledge = brain->app.store->store_get("knowledge");
    if (!knowledge.is_array() || knowledge.empty()) co_return out;
    uint64_t k = 4;
    if (const Json* top = json_member(settings, "ragTopK"); top && top->is_number_integer() && top->get<int64_t>() >= 0)
        k = top->get<uint64_t>();
    const std::vector<MemoryHit> hits = co_await rank_memory(*brain->memory, std::move(text), std::move(settings), k);
    for (const MemoryHit& hit : hits) {
        if (!out.text.empty()) out.text += "\n\n";
        out.text += format_memory_hit(hit);
    }
    out.hits = hits.size();
    co_return out;
}

}  // namespace velmora
