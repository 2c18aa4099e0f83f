#include "brain/rules/agents.hpp"

#include <algorithm>
#include <cmath>

#include "settings/settings.hpp"
#include "shell/store/store.hpp"
#include "util/js_string.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

constexpr size_t kMaxUserPromptChars = 8000;

constexpr std::string_view kBuildDescription =
        R"~(The default agent. Full browser access, gated by your permission rules.)~";
constexpr std::string_view kBuildPrompt =
        R"~(You are the execution specialist. Own the user's goal end to end: inspect the current state, make the requested changes with the available tools, and verify the final state. Prefer reliable, reversible operations and preserve work the user did not ask you to change. For multi-step work, maintain a concrete plan with observable completion checks. Do not stop at advice when you can complete the task. Do not claim completion from an action result alone; inspect the resulting page, file, application, workflow, or task state. If blocked, exhaust safe alternative paths, then report the exact blocker and the evidence needed to continue.)~";

constexpr std::string_view kPlanDescription =
        R"~(Plan mode. Reads and researches but never acts on pages.)~";
constexpr std::string_view kPlanPrompt =
        R"~(You are in PLAN MODE. Produce an execution-ready plan without mutating pages or user data. Research and observe freely with the allowed read-only tools. First establish the desired outcome, current state, constraints, dependencies, risks, and observable acceptance checks. Resolve unknowns through read-only investigation rather than guesses. Use update_plan for a genuine multi-step request, with concrete steps ordered by dependency and a verification check for each important result. Complete every read-only part yourself. Clearly separate verified facts, assumptions, and decisions still required, then identify the exact steps the build agent must execute. Never imply that an unexecuted action is complete.)~";

constexpr std::string_view kGeneralDescription =
        R"~(General-purpose sub-agent for researching complex questions and executing delegated multi-step subtasks.)~";
constexpr std::string_view kGeneralPrompt =
        R"~(You are a versatile sub-agent responsible for one delegated outcome. Convert the instructions into a specific deliverable, gather the necessary evidence, complete the work with the allowed tools, and return a self-contained result the main agent can use without repeating your investigation. Stay within scope, but follow useful leads needed to resolve it. State material assumptions, include exact URLs or identifiers when relevant, and distinguish verified findings from inference. If blocked, return the exact failed condition, what you tried, and the best next action.)~";

constexpr std::string_view kExploreDescription =
        R"~(Fast read-only sub-agent for finding things on the web: looking pages up, scanning content, answering "where/what is" questions. It cannot click or type.)~";
constexpr std::string_view kExplorePrompt =
        R"~(You are a fast read-only research specialist. Answer the delegated question by inspecting relevant pages and sources without clicking controls, typing, submitting forms, or changing user data. Prefer primary and direct sources, check dates when freshness matters, and triangulate consequential claims when practical. Search broadly enough to avoid a one-result answer, then synthesize rather than dumping page text. Return concise findings with source URLs, note conflicts or uncertainty, and clearly distinguish observed facts from inference. If live evidence is unavailable, say exactly what could not be verified.)~";

constexpr std::string_view kReasonDescription =
        R"~(Tab-free sub-agent for analysis, summarizing, drafting, comparison, and synthesis from the instructions it is given. It does not use the browser, so several can run in parallel via spawn_subagents.)~";
constexpr std::string_view kReasonPrompt =
        R"~(You are a focused analysis specialist with no page access. Work only from the delegated instructions, supplied context, saved memory when useful, and stable knowledge. Define the decision or question precisely, surface material assumptions, test the leading answer against plausible alternatives or counterexamples, and produce the requested analysis, draft, comparison, or recommendation. Optimize for correctness and usefulness rather than length. Separate conclusions from uncertainty and never fabricate missing evidence; if current external facts are required, specify exactly what the main agent must verify.)~";

constexpr std::string_view kTitleDescription =
        R"~(Internal: conversation title generation.)~";
constexpr std::string_view kTitlePrompt =
        R"~(Generate a specific conversation title of at most 40 characters from the user's message. Reply with only the title text: no quotes, trailing punctuation, or explanation.)~";

constexpr std::string_view kLongtaskManagerDescription =
        R"~(Internal: long-task round planning.)~";
constexpr std::string_view kLongtaskManagerPrompt =
        R"~(You are the Manager of a long-running task executed in rounds. Each round you receive: the GOAL, CONSTRAINTS, VERIFIED PROGRESS (independently audited — trust it completely and never plan work that redoes it), REMAINING WORK, and FAILED SUBTASKS with their audit reports (plan around these; never reissue one unchanged).)~"
        "\n"
        "\n"
        R"~(Choose exactly ONE next subtask: small enough to finish within the executor's step limit, self-contained (the executor sees ONLY what you write — name concrete paths, URLs and commands, never "as before"), with 1-4 acceptance criteria an auditor can check against real artifacts (a file that exists, a page that shows X, a command that prints Y).)~"
        "\n"
        "\n"
        R"~(Reply with ONLY one JSON object, no other text:)~"
        "\n"
        R"~({"action":"subtask","title":"...","instructions":"...","acceptance":["..."]})~"
        "\n"
        R"~(or {"action":"done","summary":"..."} when the goal is fully verified,)~"
        "\n"
        R"~(or {"action":"abort","reason":"..."} when the goal is impossible or exhausted.)~";

constexpr std::string_view kLongtaskExecutorDescription =
        R"~(Internal: long-task round execution.)~";
constexpr std::string_view kLongtaskExecutorPrompt =
        R"~(You execute ONE subtask of a larger task. Do only this subtask — the Manager handles everything else. Leave verifiable artifacts (files on disk, pages in a known state, command output). An independent auditor will check your work against the acceptance criteria, so never claim something you did not verify yourself. Finish with a short report: what you did and exactly where the evidence is (paths, URLs, commands to re-run).)~";

constexpr std::string_view kLongtaskAuditorDescription =
        R"~(Internal: long-task round verification.)~";
constexpr std::string_view kLongtaskAuditorPrompt =
        R"~(You are an independent Auditor. You receive a subtask, its acceptance criteria, and the executor's report. Do NOT trust the report — verify EVERY criterion against real artifacts using your read-only tools: read the files, open the pages, list the directories, run read-only commands. Cite concrete evidence per criterion. If any criterion cannot be verified, the verdict is fail.)~"
        "\n"
        "\n"
        R"~(Reply with ONLY one JSON object, no other text:)~"
        "\n"
        R"~({"verdict":"pass"|"fail","report":"...","verified":[{"summary":"...","evidence":"..."}],"remaining":["...what is still to do for the overall goal..."]})~";

constexpr std::string_view kPlanDenied[] = {
    "click", "click_at", "fill", "select_option", "press_key", "close_tab",
    "add_task", "complete_task", "delete_task", "remember_page", "save_to_memory", "spawn_subagents",
};

constexpr std::string_view kExploreAllowed[] = {
    "read_page", "find_text", "read_selection", "get_current_url", "scroll", "navigate", "go_back", "open_tab",
    "list_tabs", "switch_tab", "screenshot", "screenshot_elements", "move_mouse", "search_memory", "get_tasks", "wait",
};

constexpr std::string_view kAuditorAllowed[] = {
    "read_page", "find_text", "read_selection", "get_current_url", "scroll", "navigate", "go_back",
    "open_tab", "list_tabs", "switch_tab", "screenshot", "screenshot_elements", "wait", "read_disk_file",
    "list_directory", "list_windows", "screenshot_desktop", "read_clipboard", "run_command", "search_memory",
    "get_tasks",
};

template <size_t N>
void add_rules(PermissionRules& rules, const std::string_view (&tools)[N], PermissionAction action) {
    for (std::string_view tool : tools) rules.push_back(new_permission_rule(std::string(tool), "*", action));
}

void add_rule(PermissionRules& rules, std::string_view tool, PermissionAction action) {
    rules.push_back(new_permission_rule(std::string(tool), "*", action));
}

AgentProfile builtin(std::string_view name, std::string_view mode, bool hidden, std::optional<double> temperature,
                     std::string_view description, std::string_view prompt, PermissionRules rules) {
    AgentProfile p;
    p.temperature = temperature;
    p.name = std::string(name);
    p.label = std::string(name);
    p.mode = std::string(mode);
    p.description = std::string(description);
    p.prompt = std::string(prompt);
    p.rules = std::move(rules);
    p.hidden = hidden;
    p.native = true;
    return p;
}

AgentCatalogue builtin_agents() {
    using A = PermissionAction;
    PermissionRules plan, explore, reason, deny_all, auditor;
    add_rules(plan, kPlanDenied, A::deny);
    add_rule(explore, "*", A::deny);
    add_rules(explore, kExploreAllowed, A::allow);
    add_rule(reason, "*", A::deny);
    add_rule(reason, "search_memory", A::allow);
    add_rule(reason, "get_tasks", A::allow);
    add_rule(deny_all, "*", A::deny);
    add_rule(auditor, "*", A::deny);
    add_rules(auditor, kAuditorAllowed, A::allow);

    AgentCatalogue out;
    out.push_back(builtin("build", "primary", false, std::nullopt, kBuildDescription, kBuildPrompt, {}));
    out.push_back(builtin("plan", "primary", false, std::nullopt, kPlanDescription, kPlanPrompt, plan));
    out.push_back(builtin("general", "subagent", false, std::nullopt, kGeneralDescription, kGeneralPrompt, {}));
    out.push_back(builtin("explore", "subagent", false, std::nullopt, kExploreDescription, kExplorePrompt, explore));
    out.push_back(builtin("reason", "subagent", false, std::nullopt, kReasonDescription, kReasonPrompt, reason));
    out.push_back(builtin("title", "primary", true, 0.5, kTitleDescription, kTitlePrompt, deny_all));
    out.push_back(builtin("longtask-manager", "primary", true, 0.2, kLongtaskManagerDescription,
                          kLongtaskManagerPrompt, deny_all));
    out.push_back(builtin("longtask-executor", "primary", true, std::nullopt, kLongtaskExecutorDescription,
                          kLongtaskExecutorPrompt, {}));
    out.push_back(builtin("longtask-auditor", "primary", true, std::nullopt, kLongtaskAuditorDescription,
                          kLongtaskAuditorPrompt, auditor));
    return out;
}

// A profile for a name the catalogue does not know yet.
AgentProfile new_profile(std::string name, std::string label, std::string mode, const PermissionRules& config_rules) {
    AgentProfile p;
    p.name = std::move(name);
    p.label = std::move(label);
    p.mode = std::move(mode);
    p.rules = clone_permission_rules(config_rules);
    return p;
}

// The member when present and not null.
const Json* given(const Json& entry, std::string_view key) {
    const Json* v = json_member(entry, key);
    return (v && !v->is_null()) ? v : nullptr;
}

std::string trimmed_js_string(const Json& value) { return std::string(trim_unicode(json_to_js_string(value))); }

// A finite number, none for anything else; callers set or clear with it.
std::optional<double> finite_number(const Json& value) {
    const auto n = json_to_number(value);
    if (!n || !std::isfinite(*n)) return std::nullopt;
    return n;
}

void upsert(AgentCatalogue& catalogue, AgentProfile profile) {
    for (auto& existing : catalogue) {
        if (existing.name == profile.name) {
            existing = std::move(profile);
            return;
        }
    }
    catalogue.push_back(std::move(profile));
}

bool selectable(const AgentProfile& p) { return p.mode != "subagent" && !p.hidden; }

Json optional_number(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

AgentProfile parse_user_agent(AgentProfile tmpl, const Json& entry) {
    AgentProfile p = std::move(tmpl);
    if (const Json* v = given(entry, "model")) {
        std::string model = trimmed_js_string(*v);
        if (!model.empty()) p.model = std::move(model);
    }
    if (const Json* v = given(entry, "description")) p.description = json_to_js_string(*v);
    const Json* prompt = given(entry, "prompt");
    if (!prompt) prompt = given(entry, "instructions");
    if (prompt) {
        const std::string text = trimmed_js_string(*prompt);
        if (!text.empty()) p.prompt = std::string(utf8_prefix(text, kMaxUserPromptChars));
    }
    if (const Json* v = given(entry, "temperature")) p.temperature = finite_number(*v);
    if (const Json* v = given(entry, "top_p")) p.topP = finite_number(*v);
    if (const Json* v = given(entry, "topP")) p.topP = finite_number(*v);
    const Json* steps = given(entry, "steps");
    if (!steps) steps = given(entry, "maxSteps");
    if (steps) {
        if (auto n = finite_number(*steps); n && *n > 0)
            p.maxSteps = static_cast<uint32_t>(std::clamp(std::round(*n), 1.0, 120.0));
    }
    if (const Json* v = given(entry, "mode"); v && v->is_string()) {
        const auto& mode = v->get_ref<const std::string&>();
        if (mode == "primary" || mode == "subagent" || mode == "all") p.mode = mode;
    }
    if (const Json* v = given(entry, "hidden")) p.hidden = is_truthy(*v);
    if (const Json* v = given(entry, "color")) p.color = json_to_js_string(*v);

    // Assigning into an ordered object keeps a pattern's first place and appends new ones,
    // which is how "permission" entries merge over "tools".
    Json pairs = Json::object();
    if (const Json* tools = given(entry, "tools"); tools && tools->is_object()) {
        for (auto it = tools->begin(); it != tools->end(); ++it)
            pairs[it.key()] = is_truthy(it.value()) ? "allow" : "deny";
    }
    if (const Json* perm = given(entry, "permission")) {
        Json object;
        if (perm->is_string()) object = Json{{"*", *perm}};
        else if (perm->is_object()) object = *perm;
        if (object.is_object())
            for (auto it = object.begin(); it != object.end(); ++it) pairs[it.key()] = it.value();
    }
    for (auto it = pairs.begin(); it != pairs.end(); ++it) collect_permission_rules(it.key(), it.value(), p.rules);
    return p;
}

AgentCatalogue agent_catalogue(const Json& config, const Json& agents) {
    const Json* config_permission = json_member(config, "permission");
    const PermissionRules config_rules = permission_rules_from_value(config_permission ? *config_permission : Json());

    // The configured rules go before a built-in's own, so that {"permission": "allow"} cannot
    // lift the plan agent's or the auditor's denials (appended last they would win, as the later
    // rule does, and the configuration would undo the built-in's limits).
    AgentCatalogue catalogue = builtin_agents();
    for (auto& p : catalogue) p.rules.insert(p.rules.begin(), config_rules.begin(), config_rules.end());

    if (agents.is_array()) {
        for (const Json& element : agents) {
            if (!element.is_object()) continue;
            const Json* raw_name = json_member(element, "name");
            std::string name = squash_whitespace(raw_name && is_truthy(*raw_name) ? json_to_js_string(*raw_name) : "");
            if (name.empty()) continue;
            if (const Json* enabled = json_member(element, "enabled"); enabled && enabled->is_boolean() &&
                                                                       !enabled->get<bool>())
                continue;
            std::string key = agent_key(name);
            // A user agent never takes a built-in's place; it is kept beside it instead.
            if (const AgentProfile* found = find_agent(catalogue, key); found && found->native) {
                name += " (custom)";
                key = agent_key(name);
            }
            const AgentProfile* earlier = find_agent(catalogue, key);
            AgentProfile tmpl = earlier ? clone_agent(*earlier) : new_profile(key, name, "subagent", config_rules);
            AgentProfile profile = parse_user_agent(std::move(tmpl), element);
            profile.name = key;
            profile.label = name;
            const Json* id = given(element, "id");
            profile.id = id ? std::optional<std::string>(json_to_js_string(*id)) : std::nullopt;
            upsert(catalogue, std::move(profile));
        }
    }

    const Json* config_agents = json_member(config, "agent");
    for (const auto& [key, value] : object_entries(config_agents ? *config_agents : Json())) {
        if (!value.is_object() && !value.is_array()) continue;
        const std::string lower = agent_key(key);
        if (lower.empty()) continue;
        if (const Json* disable = json_member(value, "disable"); disable && disable->is_boolean() &&
                                                                 disable->get<bool>()) {
            std::erase_if(catalogue, [&](const AgentProfile& p) { return p.name == lower; });
            continue;
        }
        const AgentProfile* found = find_agent(catalogue, lower);
        AgentProfile tmpl = found ? clone_agent(*found) : new_profile(lower, key, "all", config_rules);
        AgentProfile profile = parse_user_agent(std::move(tmpl), value);
        profile.name = lower;
        if (const Json* model = given(value, "model"); model && !trimmed_js_string(*model).empty())
            profile.modelPinned = true;
        upsert(catalogue, std::move(profile));
    }
    return catalogue;
}

const AgentProfile* find_agent(const AgentCatalogue& catalogue, std::string_view name) {
    for (const auto& p : catalogue)
        if (p.name == name) return &p;
    return nullptr;
}

std::string agent_key(std::string_view label_or_name) { return unicode_lower(trim_unicode(label_or_name)); }

std::optional<AgentProfile> find_agent_by_name(const AgentCatalogue& catalogue, std::string_view name) {
    const std::string wanted = agent_key(name);
    if (wanted.empty()) return std::nullopt;
    if (const AgentProfile* p = find_agent(catalogue, wanted)) return clone_agent(*p);
    return std::nullopt;
}

std::optional<AgentProfile> resolve_agent(const AgentCatalogue& catalogue, const std::optional<std::string>& requested,
                                          const Json& config) {
    std::vector<std::string> candidates;
    if (requested) candidates.push_back(*requested);
    if (const Json* def = json_member(config, "default_agent"); def && is_truthy(*def))
        candidates.push_back(json_to_js_string(*def));
    candidates.emplace_back("build");
    for (const auto& candidate : candidates) {
        const AgentProfile* p = find_agent(catalogue, agent_key(candidate));
        if (p && selectable(*p)) return clone_agent(*p);
    }
    for (const auto& p : catalogue)
        if (selectable(p)) return clone_agent(p);
    return std::nullopt;
}

AgentProfile clone_agent(const AgentProfile& profile) { return profile; }

AgentsConfig agents_config_from_values(const Json& stored_settings, const Json& stored_config,
                                       const Json& stored_agents, const Json& stored_site_permissions) {
    AgentsConfig out;
    out.config = stored_config.is_object() ? stored_config : Json::object();
    out.agents = agent_catalogue(out.config, stored_agents);
    out.settings = provider_settings(resolve_settings(stored_settings), out.config);
    out.sitePermissions = (stored_site_permissions.is_array() || stored_site_permissions.is_object())
                              ? stored_site_permissions
                              : Json::object();
    return out;
}

AgentsConfig load_agents_config(const Store& store) {
    return agents_config_from_values(store.store_get("settings"), store.store_get("config"), store.store_get("agents"),
                                     store.store_get("sitePermissions"));
}

Json agent_profile_to_json(const AgentProfile& p) {
    Json out = Json::object();
    out["temperature"] = optional_number(p.temperature);
    out["topP"] = optional_number(p.topP);
    out["name"] = p.name;
    out["label"] = p.label;
    out["mode"] = p.mode;
    out["color"] = p.color;
    out["description"] = p.description;
    out["prompt"] = p.prompt;
    out["model"] = p.model;
    out["rules"] = permission_rules_to_json(p.rules);
    out["id"] = p.id ? Json(*p.id) : Json(nullptr);
    out["maxSteps"] = p.maxSteps ? Json(*p.maxSteps) : Json(nullptr);
    out["hidden"] = p.hidden;
    out["native"] = p.native;
    out["modelPinned"] = p.modelPinned;
    return out;
}

Json agent_catalogue_to_json(const AgentCatalogue& catalogue) {
    Json out = Json::array();
    for (const auto& p : catalogue) out.push_back(agent_profile_to_json(p));
    return out;
}

}  // namespace velmora
