// What a run offers to the model: tools denied on every site are left out, a sub-agent never
// gets spawn_subagents, the rest keeps its order.
#include "tools/catalogue/offered_tools.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/catalogue/tool_catalogues.hpp"

namespace velmora {
namespace {

std::vector<std::string> names_of(const Json& definitions) {
    std::vector<std::string> names;
    for (const Json& d : definitions) names.push_back(json_string_member(d, "name").value_or("<none>"));
    return names;
}

PermissionRule rule(const char* tool, const char* site, PermissionAction action) {
    return new_permission_rule(tool, site, action);
}

TEST(OfferedTools, LeavesOutOnlyWhatIsDeniedOnEverySite) {
    using enum PermissionAction;
    const Json list = parse_json(R"([{"name": "navigate"}, {"name": "run_command"}, {"name": "system_click"},
                                     {"name": "system_type"}, {"description": "no name"}, {"name": 5}])")
                          .value();
    struct Case {
        const char* what;
        PermissionRules rules;
        std::vector<std::string> want;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"no rules", {}, {"navigate", "run_command", "system_click", "system_type", "<none>", "<none>"}},
             {"deny everywhere", {rule("run_command", "*", deny)},
              {"navigate", "system_click", "system_type", "<none>", "<none>"}},
             {"deny on one site only", {rule("run_command", "example.com", deny)},
              {"navigate", "run_command", "system_click", "system_type", "<none>", "<none>"}},
             {"ask everywhere", {rule("run_command", "*", ask)},
              {"navigate", "run_command", "system_click", "system_type", "<none>", "<none>"}},
             {"a later allow wins", {rule("run_command", "*", deny), rule("run_*", "*", allow)},
              {"navigate", "run_command", "system_click", "system_type", "<none>", "<none>"}},
             {"a later deny wins", {rule("*", "*", allow), rule("SYSTEM_*", "*", deny)},
              {"navigate", "run_command", "<none>", "<none>"}},
             // a definition without a text name is judged as the empty name, which "*" matches
             {"deny all", {rule("*", "*", deny)}, {}},
             {"deny the empty name", {rule("", "*", deny)}, {"navigate", "run_command", "system_click", "system_type"}},
         }) {
        EXPECT_EQ(names_of(offered_tool_definitions(list, c.rules, ToolRunKind::agent_turn)), c.want) << c.what;
    }
}

TEST(OfferedTools, SubAgentsAreNeverOfferedSpawnSubagents) {
    const Json joined = joined_tool_definitions(Json::array());
    const PermissionRules allow_all = {new_permission_rule("*", "*", PermissionAction::allow)};
    const Json main = offered_tool_definitions(joined, allow_all, ToolRunKind::agent_turn);
    const Json sub = offered_tool_definitions(joined, allow_all, ToolRunKind::subagent);
    EXPECT_EQ(main.size(), 54u);
    ASSERT_EQ(sub.size(), 53u);
    std::vector<std::string> want = names_of(main);
    std::erase(want, "spawn_subagents");
    EXPECT_EQ(names_of(sub), want);
    EXPECT_EQ(dump_json(sub[0]), dump_json(joined[0]));
}

TEST(OfferedTools, NotAListOffersNothing) {
    for (const char* value : {"null", "{}", R"({"name":"navigate"})"})
        EXPECT_EQ(dump_json(offered_tool_definitions(parse_json(value).value(), {}, ToolRunKind::agent_turn)), "[]");
}

}  // namespace
}  // namespace velmora
