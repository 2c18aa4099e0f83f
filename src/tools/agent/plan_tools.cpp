#include "tools/agent/plan_tools.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "brain/brain.hpp"
#include "brain/brain_store.hpp"
#include "brain/events.hpp"
#include "tools/brain_text_tool.hpp"
#include "tools/tool_values.hpp"
#include "util/js_string.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

const Json& member(const Json& object, std::string_view key) {
    static const Json missing;
    const Json* m = json_member(object, key);
    return m ? *m : missing;
}

std::string plan_status(const Json& status) {
    if (status.is_string()) {
        const auto& s = status.get_ref<const std::string&>();
        if (s == "done" || s == "active") return s;
    }
    return "pending";
}

}  // namespace

std::optional<Json> parse_plan_item(const Json& value) {
    const std::string text = value.is_object() ? json_to_js_string_or_empty(member(value, "text")) : std::string();
    const std::string_view trimmed = trim_unicode(text);
    if (trimmed.empty()) return std::nullopt;
    Json item = Json::object();
    item["text"] = std::string(trimmed);
    item["status"] = plan_status(member(value, "status"));
    return item;
}

std::string update_plan_tool(Brain& brain, const Json& args) {
    Json steps = Json::array();
    if (const Json& given = member(args, "steps"); given.is_array())
        for (const Json& step : given)
            if (auto item = parse_plan_item(step)) steps.push_back(std::move(*item));
    size_t done = 0;
    for (const Json& step : steps) done += json_string_member(step, "status") == "done" ? 1 : 0;
    const size_t count = steps.size();

    // Outside a run (a workflow node, a remote request) there is no conversation to keep it for.
    if (const auto conversation = run_conversation(brain)) store_set(brain, "plan:" + *conversation, steps);
    Json event = Json::object();
    event["type"] = "plan";
    event["steps"] = std::move(steps);
    emit_brain_event(brain, std::move(event));
    return fmt::format("Plan updated ({}/{} steps done).", done, count);
}

std::string start_long_task_tool(Brain& brain, const Json& args) {
    const Json& goal = member(args, "goal");
    LongTaskRequest request;
    request.goal = goal.is_string() ? std::string(trim_unicode(goal.get_ref<const std::string&>())) : std::string();
    if (request.goal.empty()) return "start_long_task needs a goal.";
    if (const Json& given = member(args, "requirements"); given.is_array())
        for (const Json& r : given)
            if (r.is_string()) request.requirements.push_back(r.get<std::string>());
    request.conversation = run_conversation(brain);
    // A second request in the same turn replaces the first: the turn starts only one long task.
    brain.long_task_request.with([&](std::optional<LongTaskRequest>& slot) { slot = std::move(request); });
    return "Long-task mode will take over when this turn ends. Stop working on the goal now and reply with a "
           "one-line handoff summary.";
}

void add_plan_tools(ToolRegistry& registry, std::weak_ptr<Brain> brain) {
    static const std::pair<const char*, BrainTextTool> kTools[] = {
        {"update_plan", update_plan_tool},
        {"start_long_task", start_long_task_tool},
    };
    for (const auto& [name, tool] : kTools) registry.add(name, brain_text_tool(brain, tool));
}

}  // namespace velmora
