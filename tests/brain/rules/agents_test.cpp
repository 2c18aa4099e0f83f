#include "brain/rules/agents.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "settings/settings.hpp"
#include "shell/store/store.hpp"
#include "support/golden.hpp"

namespace velmora {
namespace {

Json parse(const char* text) { return parse_json(text).value(); }

std::string rules_of(const AgentProfile& p) { return dump_json(permission_rules_to_json(p.rules)); }

std::vector<std::string> names_of(const AgentCatalogue& catalogue) {
    std::vector<std::string> out;
    for (const auto& p : catalogue) out.push_back(p.name);
    return out;
}

const AgentProfile& agent(const AgentCatalogue& catalogue, std::string_view name) {
    const AgentProfile* p = find_agent(catalogue, name);
    if (!p) throw std::runtime_error("no agent " + std::string(name));
    return *p;
}

TEST(AgentCatalogue, EmptyStoreGivesTheNineBuiltInsMatchingTheGoldenDump) {
    asio::io_context io;
    Store store(io.get_executor(), StoreArea{}, StoreArea{});
    const AgentsConfig cfg = load_agents_config(store);
    EXPECT_EQ(names_of(cfg.agents), (std::vector<std::string>{"build", "plan", "general", "explore", "reason", "title",
                                                              "longtask-manager", "longtask-executor",
                                                              "longtask-auditor"}));
    EXPECT_TRUE(testing::matches_golden("tests/brain/rules/golden/catalogue_empty_store.json",
                                        dump_json(agent_catalogue_to_json(cfg.agents), 2) + "\n"));
    EXPECT_EQ(dump_json(cfg.config), "{}");
    EXPECT_EQ(dump_json(cfg.sitePermissions), "{}");
    EXPECT_EQ(dump_json(cfg.settings), dump_json(default_settings()));
}

TEST(AgentCatalogue, LoadReadsConfigAgentsAndSitePermissionsFromTheStore) {
    asio::io_context io;
    Store store(io.get_executor(), StoreArea{}, StoreArea{});
    store.store_write_area("local", parse(R"({
        "settings": {"provider": "openai", "maxSteps": 999},
        "config": {"model": "anthropic/opus", "provider": {"anthropic": {"options": {"apiKey": "cfg-key"}}}},
        "agents": [{"name": "Helper", "prompt": "Help."}],
        "sitePermissions": [{"site": "x"}]})"));
    const AgentsConfig cfg = load_agents_config(store);
    EXPECT_EQ(cfg.agents.back().name, "helper");
    EXPECT_EQ(cfg.settings["provider"], "claude");
    EXPECT_EQ(cfg.settings["models"]["claude"], "opus");
    EXPECT_EQ(cfg.settings["keys"]["claude"], "cfg-key");
    EXPECT_EQ(dump_json(cfg.settings["maxSteps"]), "120");
    EXPECT_TRUE(cfg.sitePermissions.is_array());
    // The stored settings are not changed by the config.
    EXPECT_EQ(load_settings(store)["provider"], "openai");

    store.store_write_area("local", parse(R"({"config": [1], "sitePermissions": "all"})"));
    const AgentsConfig odd = load_agents_config(store);
    EXPECT_EQ(dump_json(odd.config), "{}");
    EXPECT_EQ(dump_json(odd.sitePermissions), "{}");
}

// The Part appends the configured rules after a built-in's own; they go first here, so that a
// configuration can never lift a built-in's own limits.
TEST(AgentCatalogue, ConfigPermissionComesBeforeEachBuiltInsOwnRules) {
    const AgentCatalogue c = agent_catalogue(parse(R"({"permission": "ask"})"), nullptr);
    const AgentProfile& plan = agent(c, "plan");
    ASSERT_EQ(plan.rules.size(), 13u);
    EXPECT_EQ(dump_json(permission_rule_to_json(plan.rules[0])), R"({"tool":"*","site":"*","action":"ask"})");
    for (size_t i = 1; i < 13; ++i) EXPECT_EQ(plan.rules[i].action, PermissionAction::deny);
    EXPECT_EQ(rules_of(agent(c, "build")), R"([{"tool":"*","site":"*","action":"ask"}])");
}

TEST(AgentCatalogue, AllowInTheConfigNeverLiftsABuiltInsLimits) {
    // denied: evaluate_permission says the tool is left out of the list the model is offered.
    struct Case {
        const char* agent;
        const char* tool;
        bool denied;
    };
    const std::vector<Case> cases = {
        {"plan", "click", true},          {"plan", "fill", true},
        {"plan", "spawn_subagents", true}, {"plan", "read_page", false},
        {"longtask-auditor", "write_disk_file", true}, {"longtask-auditor", "click", true},
        {"longtask-auditor", "read_disk_file", false}, {"explore", "fill", true},
        {"explore", "read_page", false},  {"reason", "navigate", true},
        {"title", "read_page", true},     {"longtask-manager", "run_command", true},
        {"build", "click", false},        {"build", "write_disk_file", false},
    };
    for (const char* permission : {R"({"permission": "allow"})", R"({"permission": {"*": "allow"}})",
                                   R"({"permission": {"click": "allow", "fill": "allow", "write_disk_file": "allow"}})"}) {
        const AgentCatalogue c = agent_catalogue(parse(permission), nullptr);
        for (const auto& k : cases) {
            const bool denied = evaluate_permission(agent(c, k.agent).rules, k.tool);
            // The last object only allows three tools; the others keep what the agent says.
            EXPECT_EQ(denied, k.denied) << permission << ": " << k.agent << " " << k.tool;
        }
    }

    // A user agent's order: the configured rules, then its own, which win.
    const AgentCatalogue users = agent_catalogue(
        parse(R"({"permission": "deny"})"),
        parse(R"([{"name": "Clicker", "permission": {"click": "allow"}}, {"name": "Plain"}])"));
    EXPECT_EQ(rules_of(agent(users, "clicker")),
              R"([{"tool":"*","site":"*","action":"deny"},{"tool":"click","site":"*","action":"allow"}])");
    EXPECT_FALSE(evaluate_permission(agent(users, "clicker").rules, "click"));
    EXPECT_TRUE(evaluate_permission(agent(users, "plain").rules, "click"));
}

TEST(AgentCatalogue, UserAgentsAreNamedByTheirSquashedLowerCaseName) {
    const AgentCatalogue c = agent_catalogue(Json::object(), parse(R"([
        {"name": "  Research \t  Buddy\n", "prompt": "Dig."},
        "not an object",
        {"name": "   "},
        {"name": 0},
        {"name": "Off", "enabled": false},
        {"name": "Zero", "enabled": 0},
        {"name": "Nul", "enabled": null},
        {"name": "BUILD", "description": "mine"},
        {"name": 42, "id": 7}])"));
    ASSERT_EQ(c.size(), 14u);
    const AgentProfile& buddy = c[9];
    EXPECT_EQ(buddy.label, "Research Buddy");
    EXPECT_EQ(buddy.name, "research buddy");
    EXPECT_EQ(buddy.mode, "subagent");
    EXPECT_FALSE(buddy.native);
    EXPECT_EQ(c[10].name, "zero");
    EXPECT_EQ(c[11].name, "nul");
    // A user agent named like a built-in sits beside it; the built-in is untouched.
    EXPECT_EQ(c[12].label, "BUILD (custom)");
    EXPECT_EQ(c[12].name, "build (custom)");
    EXPECT_EQ(c[12].description, "mine");
    EXPECT_EQ(agent(c, "build").description, "The default agent. Full browser access, gated by your permission rules.");
    EXPECT_TRUE(agent(c, "build").native);
    EXPECT_EQ(c[13].name, "42");
    EXPECT_EQ(c[13].id, "7");
    EXPECT_FALSE(buddy.id);
}

TEST(AgentCatalogue, LaterUserAgentOfTheSameNameStartsFromTheEarlierOne) {
    const AgentCatalogue c = agent_catalogue(Json::object(), parse(R"([
        {"name": "Writer", "prompt": "Write well.", "color": "#f00", "steps": 5, "id": "a1", "mode": "primary"},
        {"name": "Other"},
        {"name": "WRITER", "description": "second"}])"));
    ASSERT_EQ(c.size(), 11u);
    const AgentProfile& w = c[9];
    EXPECT_EQ(w.label, "WRITER");
    EXPECT_EQ(w.name, "writer");
    EXPECT_EQ(w.prompt, "Write well.");
    EXPECT_EQ(w.color, "#f00");
    EXPECT_EQ(w.maxSteps, 5u);
    EXPECT_EQ(w.mode, "primary");
    EXPECT_EQ(w.description, "second");
    EXPECT_FALSE(w.id);  // the id is the later entry's own
    EXPECT_EQ(c[10].name, "other");
}

TEST(AgentCatalogue, UserEntryFieldsParseLikeJavaScript) {
    AgentProfile base;
    base.prompt = "keep";
    base.temperature = 0.3;
    base.topP = 0.5;
    base.maxSteps = 9;
    struct Case { const char* entry; const char* field; const char* want; };
    const std::vector<Case> cases = {
        {R"({"prompt": "   "})", "prompt", "keep"},
        {R"({"prompt": null, "instructions": " Go. "})", "prompt", "Go."},
        {R"({"prompt": 12})", "prompt", "12"},
        {R"({"steps": 0})", "maxSteps", "9"},
        {R"({"steps": -3})", "maxSteps", "9"},
        {R"({"steps": 2.5})", "maxSteps", "3"},
        {R"({"maxSteps": 500})", "maxSteps", "120"},
        {R"({"steps": null, "maxSteps": 7})", "maxSteps", "7"},
        {R"({"steps": "4"})", "maxSteps", "4"},
        {R"({"steps": "lots"})", "maxSteps", "9"},
        {R"({"steps": 0.4})", "maxSteps", "1"},
        {R"({"temperature": "0.7"})", "temperature", "0.7"},
        {R"({"temperature": "warm"})", "temperature", "null"},
        {R"({"temperature": null})", "temperature", "0.3"},
        {R"({"temperature": []})", "temperature", "0.0"},
        {R"({"top_p": 0.8, "topP": 0.9})", "topP", "0.9"},
        {R"({"top_p": 0.8})", "topP", "0.8"},
        {R"({"topP": {}})", "topP", "null"},
        {R"({"mode": "all"})", "mode", "\"all\""},
        {R"({"mode": "Primary"})", "mode", "\"\""},
        {R"({"hidden": 1})", "hidden", "true"},
        {R"({"hidden": ""})", "hidden", "false"},
        {R"({"color": null})", "color", "\"\""},
        {R"({"color": 5})", "color", "\"5\""},
        {R"({"description": "  spaced  "})", "description", "\"  spaced  \""},
        {R"({"model": "  anthropic/x  "})", "model", "\"anthropic/x\""},
        {R"({"model": "   "})", "model", "\"\""},
    };
    for (const auto& c : cases) {
        const Json got = agent_profile_to_json(parse_user_agent(base, parse(c.entry)));
        const Json& field = got[c.field];
        const std::string text = field.is_string() && std::string_view(c.field) == "prompt" ? field.get<std::string>()
                                                                                           : dump_json(field);
        EXPECT_EQ(text, c.want) << c.entry;
    }

    const std::string long_prompt(9000, 'x');
    const AgentProfile cut = parse_user_agent(base, Json{{"prompt", long_prompt}});
    EXPECT_EQ(cut.prompt, std::string(8000, 'x'));
    // The cut counts characters, not bytes.
    std::string accents;
    for (int i = 0; i < 8005; ++i) accents += "é";
    EXPECT_EQ(parse_user_agent(base, Json{{"prompt", accents}}).prompt.size(), 16000u);
}

TEST(AgentCatalogue, ToolsAndPermissionEntriesBecomeRulesAfterTheTemplatesRules) {
    struct Case { const char* entry; const char* want; };
    for (auto [entry, want] : std::initializer_list<Case>{
             {R"({"tools": {"click": false, "read_page": true}, "permission": {"click": "ask"}})",
              R"([{"tool":"*","site":"*","action":"ask"},{"tool":"click","site":"*","action":"ask"},)"
              R"({"tool":"read_page","site":"*","action":"allow"}])"},
             {R"({"permission": "deny"})",
              R"([{"tool":"*","site":"*","action":"ask"},{"tool":"*","site":"*","action":"deny"}])"},
             {R"({"permission": {"navigate": {"*.bad.example": "deny", "*": "allow"}}})",
              R"([{"tool":"*","site":"*","action":"ask"},{"tool":"navigate","site":"*.bad.example","action":"deny"},)"
              R"({"tool":"navigate","site":"*","action":"allow"}])"},
             {R"({"permission": 5, "tools": "click"})", R"([{"tool":"*","site":"*","action":"ask"}])"},
             {R"({"permission": {"fill": "Deny"}})", R"([{"tool":"*","site":"*","action":"ask"}])"}}) {
        Json element = parse(entry);
        element["name"] = "x";
        const AgentCatalogue c = agent_catalogue(parse(R"({"permission": "ask"})"), Json::array({element}));
        EXPECT_EQ(rules_of(agent(c, "x")), want) << entry;
    }
}

TEST(AgentCatalogue, ConfigAgentEntriesChangeAddAndRemoveAgents) {
    const AgentCatalogue c = agent_catalogue(parse(R"({
        "agent": {
            "plan": {"disable": true},
            "BUILD": {"model": "anthropic/claude-x", "temperature": 0.1},
            " New Helper ": {"prompt": "Help."},
            "   ": {"prompt": "blank key"},
            "explore": "not an object",
            "reason": {"disable": "yes", "color": "blue"}
        }})"),
                                             parse(R"([{"name": "Mine"}])"));
    EXPECT_EQ(names_of(c), (std::vector<std::string>{"build", "general", "explore", "reason", "title",
                                                     "longtask-manager", "longtask-executor", "longtask-auditor",
                                                     "mine", "new helper"}));
    const AgentProfile& build = agent(c, "build");
    EXPECT_EQ(build.label, "build");
    EXPECT_EQ(build.model, "anthropic/claude-x");
    EXPECT_TRUE(build.modelPinned);
    EXPECT_TRUE(build.native);
    EXPECT_EQ(build.temperature, 0.1);
    const AgentProfile& helper = agent(c, "new helper");
    EXPECT_EQ(helper.label, " New Helper ");
    EXPECT_EQ(helper.mode, "all");
    EXPECT_FALSE(helper.modelPinned);
    EXPECT_EQ(agent(c, "reason").color, "blue");
    EXPECT_EQ(agent(c, "mine").mode, "subagent");

    // A config entry may change a user agent, and may remove it too.
    const AgentCatalogue arr = agent_catalogue(parse(R"({"agent": [{"prompt": "zero"}], "permission": "deny"})"),
                                               parse(R"([{"name": "Mine"}])"));
    EXPECT_EQ(agent(arr, "0").prompt, "zero");
    EXPECT_EQ(rules_of(agent(arr, "0")), R"([{"tool":"*","site":"*","action":"deny"}])");
    const AgentCatalogue gone = agent_catalogue(parse(R"({"agent": {"Mine": {"disable": true}}})"),
                                                parse(R"([{"name": "Mine"}])"));
    EXPECT_FALSE(find_agent(gone, "mine"));
}

TEST(AgentCatalogue, ConfigModelOfAPinnedBuiltInSwitchesTheProviderEvenOnCustom) {
    const AgentCatalogue c = agent_catalogue(parse(R"({"agent": {"build": {"model": "anthropic/claude-x"}}})"),
                                             parse(R"([{"name": "Free", "model": "anthropic/claude-x"}])"));
    const Json on_custom = resolve_settings(parse(R"({"provider": "custom"})"));
    const auto pinned = apply_agent_model(on_custom, agent(c, "build"));
    EXPECT_EQ(pinned.settings["provider"], "claude");
    EXPECT_EQ(pinned.settings["models"]["claude"], "claude-x");
    const auto free = apply_agent_model(on_custom, agent(c, "free"));
    EXPECT_EQ(free.settings["provider"], "custom");
    EXPECT_EQ(free.settings["models"]["custom"], "anthropic/claude-x");
}

TEST(AgentLookup, ByLabelAndByResolution) {
    const AgentCatalogue c = agent_catalogue(Json::object(), parse(R"([{"name": "Sidekick", "mode": "primary"},
                                                                       {"name": "Ghost", "mode": "primary", "hidden": true}])"));
    EXPECT_EQ(find_agent_by_name(c, "  EXPLORE ")->name, "explore");
    EXPECT_EQ(find_agent_by_name(c, "sidekick")->label, "Sidekick");
    EXPECT_FALSE(find_agent_by_name(c, "   "));
    EXPECT_FALSE(find_agent_by_name(c, "nobody"));
    EXPECT_FALSE(find_agent(c, "Explore"));

    // A config agent keyed with spaces round it is found by its label, whatever the spaces.
    const AgentCatalogue spaced = agent_catalogue(parse(R"({"agent": {" Foo ": {"permission": "deny"}}})"), nullptr);
    EXPECT_EQ(agent(spaced, "foo").label, " Foo ");
    EXPECT_EQ(agent_key(" Foo "), "foo");
    for (const char* name : {" Foo ", "Foo", "FOO", "foo "}) EXPECT_EQ(find_agent_by_name(spaced, name)->name, "foo") << name;
    for (const auto& p : spaced) EXPECT_EQ(p.name, agent_key(p.label)) << "every name is the key of its label";

    struct Case { std::optional<std::string> requested; const char* config; const char* want; };
    const std::vector<Case> cases = {
        {std::nullopt, "{}", "build"},
        {" PLAN ", "{}", "plan"},
        {"explore", "{}", "build"},         // a sub-agent is never the active agent
        {"title", "{}", "build"},           // nor a hidden one
        {"ghost", R"({"default_agent": "sidekick"})", "sidekick"},
        {std::nullopt, R"({"default_agent": " Sidekick "})", "sidekick"},
        {std::nullopt, R"({"default_agent": ""})", "build"},
        {"nobody", R"({"default_agent": "explore"})", "build"},
    };
    for (const auto& k : cases) {
        const auto got = resolve_agent(c, k.requested, parse(k.config));
        EXPECT_EQ(got ? got->name : "", k.want) << k.requested.value_or("-") << " " << k.config;
    }

    const AgentCatalogue no_build = agent_catalogue(parse(R"({"agent": {"build": {"disable": true}}})"), nullptr);
    EXPECT_EQ(resolve_agent(no_build, std::nullopt, Json::object())->name, "plan");
    EXPECT_FALSE(resolve_agent({}, "build", Json::object()));
    AgentCatalogue only_hidden = {agent(no_build, "title"), agent(no_build, "general")};
    EXPECT_FALSE(resolve_agent(only_hidden, std::nullopt, Json::object()));
}

}  // namespace
}  // namespace velmora
