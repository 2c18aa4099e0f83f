#include "tools/agent/task_tools.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "brain/saved_workflows.hpp"
#include "shell/app_state.hpp"
#include "shell/events/storage_events.hpp"
#include "shell/store/store.hpp"
#include "tools/tool_values.hpp"
#include "util/js_string.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

using ListTool = std::string (*)(AppState&, const Json&);

// The body runs when the call is awaited, like every other tool's.
Task<ToolOutput> run_list_tool(ListTool tool, AppState& app, Json args) {
    co_return ToolOutput{tool(app, args), std::nullopt};
}

const Json& member(const Json& object, std::string_view key) {
    static const Json missing;
    const Json* m = json_member(object, key);
    return m ? *m : missing;
}

std::string argument_text(const Json& args, std::string_view key) { return json_to_js_string_or_empty(member(args, key)); }

std::string trimmed_argument(const Json& args, std::string_view key) {
    return std::string(trim_unicode(argument_text(args, key)));
}

// The argument text of a truthy argument; nothing for a falsy or missing one.
std::optional<std::string> truthy_argument(const Json& args, std::string_view key) {
    const Json& value = member(args, key);
    if (is_falsy(value)) return std::nullopt;
    return json_to_js_string_or_empty(value);
}

// How a stored member is shown: "undefined" when missing or null.
std::string display_text(const Json& entry, std::string_view key) { return json_to_js_string_or_undefined(member(entry, key)); }

// One read-change-write of a list under the store's lock: `change` gets the stored array (or []
// when there is none) and answers whether to store it. It runs under the lock, so it must not
// call the store.
template <class Change>
void update_list(AppState& app, std::string_view key, Change&& change) {
    const Json changes = app.store->store_update("local", key, [&](std::optional<Json> current) -> std::optional<Json> {
        Json list = current && current->is_array() ? std::move(*current) : Json::array();
        if (!change(list)) return std::nullopt;
        return list;
    });
    notify_storage_changed(app, "local", changes);
}

// The first millisecond from `now` on whose id no entry of `list` has yet.
uint64_t free_id_time(const Json& list, char prefix, uint64_t now) {
    std::unordered_set<std::string_view> taken;
    for (const Json& entry : list)
        if (const Json* id = json_member(entry, "id"); id && id->is_string()) taken.insert(id->get_ref<const std::string&>());
    while (taken.count(prefix + base36_text(now))) ++now;
    return now;
}

// complete_task and delete_task: the first task whose "id" is exactly the JSON text the "id"
// argument gives is changed by change(list, at) in one update; the answer names its text.
template <class Change>
std::string change_task(AppState& app, const Json& args, std::string_view answer, Change&& change) {
    const std::string id = argument_text(args, "id");
    std::optional<std::string> text;
    update_list(app, kTasksKey, [&](Json& list) {
        for (size_t at = 0; at < list.size(); ++at)
            if (json_string_member(list[at], "id") == id) {
                text = display_text(list[at], "text");
                change(list, at);
                return true;
            }
        return false;
    });
    if (!text) return fmt::format("No task with id {}.", id);
    return std::string(answer) + *text;
}

// show(element, position from 1) of each element of an array, joined with `separator`.
template <class Show>
std::string join_shown(const Json& list, std::string_view separator, Show&& show) {
    std::string out;
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += separator;
        out += show(list[i], i + 1);
    }
    return out;
}

std::string workflow_block(const Json& workflow, size_t) {
    std::string out = fmt::format("({}) {}", display_text(workflow, "id"), display_text(workflow, "name"));
    if (is_truthy(member(workflow, "description"))) out += " — " + display_text(workflow, "description");
    out += '\n';
    if (const Json& steps = member(workflow, "steps"); steps.is_array())
        out += join_shown(steps, "\n", [](const Json& step, size_t position) {
            return fmt::format("   {}. {}", position, json_to_js_string_or_undefined(step));
        });
    return out;
}

std::string task_line(const Json& task, size_t) {
    return fmt::format("{} ({}) {}", is_truthy(member(task, "done")) ? "[x]" : "[ ]", display_text(task, "id"),
                       display_text(task, "text"));
}

}  // namespace

Json load_tasks(const Store& store) {
    Json list = store.store_get(kTasksKey);
    return list.is_array() ? list : Json::array();
}

std::string base36_text(uint64_t n) {
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string out;
    do {
        out += kDigits[n % 36];
        n /= 36;
    } while (n);
    std::reverse(out.begin(), out.end());
    return out;
}

std::optional<std::string> next_step_text(const Json& values, size_t& cursor) {
    if (!values.is_array()) return std::nullopt;
    while (cursor < values.size()) {
        const std::string text(trim_unicode(json_to_js_string_or_empty(values[cursor++])));
        if (!text.empty()) return text;
    }
    return std::nullopt;
}

// --- Tasks ------------------------------------------------------------------------------------

std::string add_task_tool(AppState& app, const Json& args, uint64_t now) {
    const std::string text = trimmed_argument(args, "text");
    if (text.empty()) return "Cannot add an empty task.";
    std::string id;
    update_list(app, kTasksKey, [&](Json& list) {
        const uint64_t at = free_id_time(list, 't', now);
        id = "t" + base36_text(at);
        Json task = Json::object();
        task["id"] = id;
        task["text"] = text;
        task["done"] = false;
        task["createdAt"] = at;
        list.push_back(std::move(task));
        return true;
    });
    return fmt::format("Added task ({}): {}", id, text);
}

std::string complete_task_tool(AppState& app, const Json& args) {
    return change_task(app, args, "Marked done: ", [](Json& list, size_t at) { list[at]["done"] = true; });
}

std::string delete_task_tool(AppState& app, const Json& args) {
    return change_task(app, args, "Deleted: ",
                       [](Json& list, size_t at) { list.erase(list.begin() + static_cast<ptrdiff_t>(at)); });
}

std::string get_tasks_tool(const Store& store) {
    const Json list = load_tasks(store);
    if (list.empty()) return "The task list is empty.";
    return join_shown(list, "\n", task_line);
}

// --- Saved step workflows ---------------------------------------------------------------------

std::string save_workflow_tool(AppState& app, const Json& args, uint64_t now) {
    const std::string name = trimmed_argument(args, "name");
    Json steps = Json::array();
    size_t cursor = 0;
    while (auto step = next_step_text(member(args, "steps"), cursor)) steps.push_back(std::move(*step));
    if (name.empty()) return "A workflow needs a name.";
    if (steps.empty()) return "A workflow needs at least one step.";
    const std::string description = trimmed_argument(args, "description");
    const size_t count = steps.size();

    std::string answer;
    update_list(app, kSavedWorkflowsKey, [&](Json& list) {
        if (const auto at = find_saved_workflow(list, std::nullopt, name)) {
            // Found by its name, so it is an object; its id, name and creation time stay.
            Json& workflow = list[*at];
            workflow["steps"] = steps;
            workflow["description"] = description;
            workflow["updatedAt"] = now;
            answer = fmt::format("Updated workflow ({}) \"{}\" — {} step(s).", display_text(workflow, "id"), name, count);
            return true;
        }
        const uint64_t at = free_id_time(list, 'w', now);
        const std::string id = "w" + base36_text(at);
        Json workflow = Json::object();
        workflow["id"] = id;
        workflow["name"] = name;
        workflow["description"] = description;
        workflow["steps"] = steps;
        workflow["createdAt"] = at;
        workflow["updatedAt"] = at;
        list.push_back(std::move(workflow));
        answer = fmt::format("Saved workflow ({}) \"{}\" — {} step(s).", id, name, count);
        return true;
    });
    return answer;
}

std::string get_workflows_tool(const Store& store) {
    const Json list = load_saved_workflows(store);
    if (list.empty()) return "No saved workflows yet.";
    return join_shown(list, "\n\n", workflow_block);
}

std::string run_workflow_tool(const Store& store, const Json& args) {
    const auto id = truthy_argument(args, "id");
    const auto name = truthy_argument(args, "name");
    if (const auto workflow = lookup_saved_workflow(load_saved_workflows(store), id, name))
        return saved_workflow_prompt(*workflow);
    std::string named;
    if (id) named = fmt::format(" for \"{}\"", *id);
    else if (name) named = fmt::format(" for \"{}\"", *name);
    return fmt::format("No workflow found{}. Call get_workflows to see what's saved.", named);
}

std::string delete_workflow_tool(AppState& app, const Json& args) {
    const auto id = truthy_argument(args, "id");
    const auto name = truthy_argument(args, "name");
    std::optional<std::string> deleted;
    // The entry is found and removed in the same update, by its place: entries that share its id
    // (or have none) stay.
    update_list(app, kSavedWorkflowsKey, [&](Json& list) {
        const auto at = find_saved_workflow(list, id, name);
        if (!at) return false;
        deleted = display_text(list[*at], "name");
        list.erase(list.begin() + static_cast<ptrdiff_t>(*at));
        return true;
    });
    if (!deleted) return "No matching workflow to delete.";
    return fmt::format("Deleted workflow \"{}\".", *deleted);
}

void add_task_tools(ToolRegistry& registry, AppState& app) {
    static const std::pair<const char*, ListTool> kTools[] = {
        {"add_task", [](AppState& a, const Json& args) { return add_task_tool(a, args); }},
        {"complete_task", complete_task_tool},
        {"delete_task", delete_task_tool},
        {"get_tasks", [](AppState& a, const Json&) { return get_tasks_tool(*a.store); }},
        {"save_workflow", [](AppState& a, const Json& args) { return save_workflow_tool(a, args); }},
        {"get_workflows", [](AppState& a, const Json&) { return get_workflows_tool(*a.store); }},
        {"run_workflow", [](AppState& a, const Json& args) { return run_workflow_tool(*a.store, args); }},
        {"delete_workflow", delete_workflow_tool},
    };
    for (const auto& [name, tool] : kTools)
        registry.add(name, [tool, &app](Json args, Json) { return run_list_tool(tool, app, std::move(args)); });
}

}  // namespace velmora
