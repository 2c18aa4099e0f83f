#include "brain/watcher.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/strand.hpp>

#include "brain/brain.hpp"
#include "brain/events.hpp"
#include "brain/rules/run_rules.hpp"
#include "platform/log.hpp"
#include "settings/settings.hpp"
#include "shell/app_state.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

bool has_key(const Json& changes, std::string_view key) { return json_member(changes, key) != nullptr; }

bool has_mcp_auth_key(const Json& changes) {
    if (!changes.is_object()) return false;
    for (auto it = changes.begin(); it != changes.end(); ++it)
        if (it.key().starts_with("mcpAuth:")) return true;
    return false;
}

// Whether a write of "settings" changed what `read` takes from the effective settings.
template <class Read>
bool settings_value_changed(const Json& changes, Read read) {
    const Json* record = json_member(changes, "settings");
    if (!record) return false;
    const Json* before = json_member(*record, "oldValue");
    const Json* after = json_member(*record, "newValue");
    return read(resolve_settings(before ? *before : Json())) != read(resolve_settings(after ? *after : Json()));
}

// What the system-action confirmations depend on.
bool os_automation_changed(const Json& changes) {
    return settings_value_changed(changes, [](const Json& s) { return os_automation_mode(s); });
}

// The permission mode, whose rules come first in every page action's rule list.
bool permission_mode_changed(const Json& changes) {
    return settings_value_changed(changes,
                                  [](const Json& s) { return json_string_member(s, "permissionMode").value_or(""); });
}


Task<void> register_webhooks(std::shared_ptr<Brain> brain) {
    if (auto wf = brain->services.workflows) co_await run_step("brain", "webhook triggers", wf->register_webhook_triggers(brain));
}

Task<void> register_schedules(std::shared_ptr<Brain> brain) {
    if (auto wf = brain->services.workflows)
        co_await run_step("brain", "schedule triggers", wf->register_schedule_triggers(brain));
}

Task<void> sync_mcp(std::shared_ptr<Brain> brain) {
    if (auto mcp = brain->services.mcp) co_await run_step("brain", "MCP servers", mcp->sync_mcp_servers(brain));
}


// Answers the pending confirmations that the changed values now decide. Each question is decided
// by what governs its asker, never by its host text (a web site may be called "system"):
// the gate's by "osAutomation", a tool call's by the permission rules. Requests from outside this
// computer are left to the user, and each kind is looked at only when what governs it changed,
// so an unrelated write (a theme toggle) never answers anything.
void redecide_confirmations(Brain& brain, bool system_rules_changed, bool site_rules_changed) {
    const auto pending = pending_confirmation_list(brain);
    if (pending.empty()) return;
    const PermissionRules rules = site_rules_changed ? permission_rules(brain, RuleAgent::current_run()) : PermissionRules{};
    const std::string mode = os_automation_mode(load_settings(*brain.app.store));
    for (const auto& p : pending) {
        if (p.tool == "share_screen") continue;
        if (p.origin == ConfirmOrigin::system_gate) {
            if (!system_rules_changed) continue;
            // Only the exact texts decide; any other spelling keeps asking.
            if (mode == kOsAutomationOff) resolve_confirmation(brain, p.id, false, false);
            else if (mode == kOsAutomationAuto) resolve_confirmation(brain, p.id, true, false);
            continue;
        }
        if (p.origin != ConfirmOrigin::site_rules || !site_rules_changed) continue;
        switch (match_permission(rules, p.tool.empty() ? std::string_view("*") : std::string_view(p.tool), p.site)) {
            case PermissionAction::allow: resolve_confirmation(brain, p.id, true, false); break;
            case PermissionAction::deny: resolve_confirmation(brain, p.id, false, false); break;
            case PermissionAction::ask: break;
        }
    }
}

}  // namespace

Task<void> watch_store_changes(std::shared_ptr<Brain> brain, Broadcast<StoreChange>::Receiver changes) {
    while (auto change = co_await changes.recv()) brain->tasks.spawn("applying a settings change", on_settings_changed(brain, std::move(*change)));
}

Task<void> on_settings_changed(std::shared_ptr<Brain> brain, StoreChange change) {
    if (change.area != "local") co_return;
    if (!change.changes) co_return;
    const Json& keys = *change.changes;
    const bool settings = has_key(keys, "settings");

    const auto remote = brain->services.remote;
    if (remote && settings) remote->apply_bridge_setting(*brain);
    if (remote && (settings || has_key(keys, "cloudSession"))) {
        remote->apply_remote_approval_scope(*brain);
        co_await run_step("brain", "remote control", remote->sync_remote_control(brain));
    }
    const bool system_rules = settings && os_automation_changed(keys);
    const bool site_rules = has_key(keys, "sitePermissions") || has_key(keys, "config") ||
                            (settings && permission_mode_changed(keys));
    if (system_rules || site_rules) redecide_confirmations(*brain, system_rules, site_rules);
    if (has_key(keys, "config") || has_key(keys, "agents") || has_key(keys, "activeAgent")) refresh_agents(*brain);
    if (has_key(keys, "workflowGraphs")) {
        co_await register_schedules(brain);
        co_await register_webhooks(brain);
    }
    if (settings) co_await register_webhooks(brain);
    if (has_key(keys, "mcpServers") || has_mcp_auth_key(keys)) co_await sync_mcp(brain);
}

Json agent_list_event(const AgentsConfig& config, const Json& active_agent) {
    std::string preferred = json_string_member(config.config, "default_agent").value_or("");
    if (preferred.empty()) preferred = "build";

    std::vector<const AgentProfile*> listed;
    for (const auto& p : config.agents)
        if (p.mode != "subagent" && !p.hidden) listed.push_back(&p);
    std::stable_sort(listed.begin(), listed.end(), [&](const AgentProfile* a, const AgentProfile* b) {
        const bool a_first = a->label == preferred;
        const bool b_first = b->label == preferred;
        if (a_first != b_first) return a_first;
        const std::string la = unicode_lower(a->label);
        const std::string lb = unicode_lower(b->label);
        if (la != lb) return la < lb;
        return a->label < b->label;
    });

    Json list = Json::array();
    for (const AgentProfile* p : listed) {
        Json entry = Json::object();
        entry["name"] = p->label;
        entry["description"] = p->description;
        entry["color"] = p->color;
        entry["native"] = p->native;
        list.push_back(std::move(entry));
    }

    std::optional<std::string> requested;
    if (active_agent.is_string()) requested = active_agent.get<std::string>();
    const auto active = resolve_agent(config.agents, requested, config.config);

    Json event = Json::object();
    event["type"] = "agents";
    event["list"] = std::move(list);
    event["active"] = active ? active->label : std::string("build");
    return event;
}

void refresh_agents(Brain& brain) {
    const AgentsConfig config = load_agents_config(*brain.app.store);
    emit_brain_event(brain, agent_list_event(config, brain.app.store->store_get("activeAgent")));
}

}  // namespace velmora
