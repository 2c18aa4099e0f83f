#include "brain/turn/tool_offer.hpp"

#include "brain/brain.hpp"
#include "brain/memory/knowledge.hpp"
#include "brain/memory/retrieval.hpp"
#include "providers/reply.hpp"
#include "shell/app_state.hpp"
#include "shell/store/store.hpp"

namespace velmora {

PermissionRules turn_permission_rules(const Json& settings, const std::optional<AgentProfile>& profile,
                                      const Json& config) {
    const std::string mode = json_string_member(settings, "permissionMode").value_or("");
    PermissionRules own = profile ? clone_permission_rules(profile->rules)
                                  : permission_rules_from_value(member_or_null(config, "permission"));
    return flatten_permission_rules({mode_permission_rules(mode), std::move(own)});
}

Json offered_tools(Brain& brain, const PermissionRules& rules, bool subagent) {
    if (!brain.services.tools) return Json::array();
    return brain.services.tools->tool_definitions(brain, rules, subagent);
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
