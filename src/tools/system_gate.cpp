#include "tools/system_gate.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "brain/brain.hpp"
#include "brain/confirmations.hpp"
#include "brain/rules/run_rules.hpp"
#include "settings/settings.hpp"
#include "shell/app_state.hpp"
#include "shell/store/store.hpp"
#include "tools/risk_patterns.hpp"
#include "tools/tool_values.hpp"
#include "util/js_string.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

std::string text_of(const Json& args, std::string_view key) { return json_to_js_string_or_undefined(json_member_or_null(args, key)); }

// The first `n` characters of an argument, "" when it is missing or falsy.
std::string prefix_of(const Json& args, std::string_view key, size_t n) {
    return std::string(utf8_prefix(json_to_js_string_or_empty(json_member_or_null(args, key)), n));
}

std::string truthy_or(const Json& args, std::string_view key, std::string fallback) {
    const Json& v = json_member_or_null(args, key);
    return is_truthy(v) ? json_to_js_string_or_undefined(v) : std::move(fallback);
}

std::string write_label(const Json& args) {
    const std::string path = text_of(args, "path");
    std::string label = "Write file: " + path;
    if (const auto target = write_link_target(path)) label += " (a link to " + *target + ")";
    return label;
}

std::optional<std::string> label_for(std::string_view name, const Json& args) {
    if (name == "run_command") return "Run: " + prefix_of(args, "command", 80);
    if (name == "read_disk_file") return "Read file: " + text_of(args, "path");
    if (name == "write_disk_file") return write_label(args);
    if (name == "list_directory") return "List: " + truthy_or(args, "path", "~");
    if (name == "launch_app") return "Launch: " + text_of(args, "target");
    if (name == "focus_window") return "Focus window: " + text_of(args, "title");
    if (name == "list_windows") return std::string("List open app windows");
    if (name == "manage_window") {
        const std::string target = is_truthy(json_member_or_null(args, "title")) ? json_to_js_string_or_undefined(json_member_or_null(args, "title"))
                                                                 : "PID " + text_of(args, "pid");
        return fmt::format("{} window: {}", truthy_or(args, "action", "focus"), target);
    }
    if (name == "system_move_mouse") return fmt::format("Move mouse ({},{})", text_of(args, "x"), text_of(args, "y"));
    if (name == "system_click") return "System click " + truthy_or(args, "button", "left");
    if (name == "system_type") return "Type: " + prefix_of(args, "text", 60);
    if (name == "system_press_keys") return "Keys: " + text_of(args, "keys");
    if (name == "screenshot_desktop") return std::string("Capture desktop screen");
    if (name == "read_clipboard") return std::string("Read clipboard");
    if (name == "set_clipboard") return std::string("Set clipboard");
    return std::nullopt;
}

// Tools this platform answers with a fixed "only implemented on …" text.
bool has_fixed_answer(std::string_view name) {
    for (std::string_view n : {"focus_window", "list_windows", "manage_window", "system_move_mouse", "system_click",
                               "system_type", "system_press_keys", "screenshot_desktop"})
        if (n == name) return true;
    return false;
}

// Only "osAutomation" changes: the rest of the stored settings stays exactly as the user left it
// (the defaults are not written in), and the read and write are one store update, so a settings
// change made meanwhile is not lost.
void remember_system_approval(Store& store) {
    store.store_update("local", "settings", [](std::optional<Json> current) -> std::optional<Json> {
        Json settings = current && current->is_object() ? std::move(*current) : Json::object();
        settings["osAutomation"] = std::string(kOsAutomationAuto);
        return settings;
    });
}

bool risky_action(const Json& record) {
    const Json* args = json_member(record, "args");
    return args && risky_call_args(*args);
}

}  // namespace

std::optional<std::string> write_link_target(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
    std::error_code ec;
    const std::filesystem::path asked = std::filesystem::absolute(path, ec).lexically_normal();
    if (ec) return std::nullopt;
    // The file itself may be a link to a file not there yet, which the write then creates: follow
    // it by hand, since a canonical path stops at the first part that does not exist.
    std::filesystem::path followed = asked;
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code link_ec;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(followed, link_ec))) break;
        const std::filesystem::path target = std::filesystem::read_symlink(followed, link_ec);
        if (link_ec) break;
        followed = target.is_absolute() ? target : followed.parent_path() / target;
    }
    const std::filesystem::path real = std::filesystem::weakly_canonical(followed, ec);
    if (ec || real == asked) return std::nullopt;
    return real.string();
}

bool risky_call_args(const Json& args) {
    const Json* command = json_member(args, "command");
    if (command && command->is_string() && is_risky(command->get_ref<const std::string&>())) return true;
    for (std::string_view key : {"cwd", "path"}) {
        const Json* v = json_member(args, key);
        if (v && v->is_string() && is_risky_path(v->get_ref<const std::string&>())) return true;
    }
    return false;
}

Json tool_action(std::string_view name, const Json& args, std::string label) {
    Json record = Json::object();
    record["name"] = std::string(name);
    record["args"] = args;
    record["label"] = std::move(label);
    return record;
}

std::optional<SystemAction> system_action_for(std::string_view name, const Json& args) {
    auto label = label_for(name, args);
    if (!label) return std::nullopt;
    return SystemAction{tool_action(name, args, std::move(*label)), !has_fixed_answer(name)};
}

Task<std::optional<std::string>> gate_system_action(std::shared_ptr<Brain> brain, SystemAction action,
                                                    ToolAsker asker) {
    // An asker of its own is the road of a call from outside this computer, which reads the
    // setting as every outside gate does.
    const bool from_outside = static_cast<bool>(asker);
    const Json settings = load_settings(*brain->app.store);
    const std::string mode = from_outside ? os_automation_outside_mode(settings) : os_automation_mode(settings);
    if (mode == kOsAutomationOff) co_return std::string(kSystemControlOffText);
    if (!action.asks) co_return std::nullopt;
    if (mode == kOsAutomationAuto && !(from_outside && risky_action(action.record))) co_return std::nullopt;

    auto question = ask_about_tool(brain, std::move(asker), std::move(action.record), std::string("system"),
                                   ConfirmOrigin::system_gate);
    const ConfirmAnswer answer = co_await std::move(question);
    if (!answer.approved) co_return std::string(kSystemActionNotApprovedText);
    if (answer.always) remember_system_approval(*brain->app.store);
    co_return std::nullopt;
}

}  // namespace velmora
