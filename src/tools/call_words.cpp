#include "tools/call_words.hpp"

#include <cmath>

#include <fmt/format.h>

#include "brain/brain.hpp"
#include "shell/app_state.hpp"
#include "shell/browser/browser.hpp"
#include "shell/browser/url.hpp"
#include "tools/browser/tab_lookup.hpp"
#include "tools/system_gate.hpp"
#include "tools/tool_runner.hpp"
#include "tools/tool_urls.hpp"
#include "util/js_string.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

constexpr size_t kValueChars = 120;
constexpr size_t kTitleChars = 80;
constexpr size_t kAddressChars = 200;

// An argument's text on one line, "" when it is missing or falsy.
std::string plain(const Json& args, std::string_view key, size_t max = kValueChars) {
    return truncate_chars(squash_whitespace(json_to_js_string_or_empty(json_member_or_null(args, key))), max);
}

std::string quoted(const std::string& text) { return "\u201c" + text + "\u201d"; }

// The tools that act on the active tab's page.
bool on_active_page(std::string_view tool) {
    for (std::string_view t : {"read_page", "click", "click_at", "fill", "select_option", "scroll", "press_key",
                               "go_back", "screenshot", "screenshot_elements", "move_mouse", "find_text",
                               "read_selection", "remember_page", "get_current_url", "upload_image", "navigate"})
        if (t == tool) return true;
    return false;
}

// The tab a call names: the one given by id for switch_tab and close_tab, the active one for
// the page tools; null when there is none (or no browser).
Json named_tab(const Brain& brain, std::string_view tool, const Json& args) {
    if (!brain.app.browser) return nullptr;
    if (tool == "switch_tab" || tool == "close_tab") {
        const double id = value_to_number(json_member_or_null(args, "id"));
        if (!std::isfinite(id) || id < 0 || id != std::trunc(id) || id > 9.0e15) return nullptr;
        return brain.app.browser->tabs.get_tab(static_cast<uint64_t>(id));
    }
    if (on_active_page(tool)) return active_tab(brain.app);
    return nullptr;
}

bool names_a_tab(std::string_view tool) { return tool == "switch_tab" || tool == "close_tab" || on_active_page(tool); }

// "tab 2: Example Domain": its number and title (its address when it has none).
std::string tab_words(const Json& tab, const Json& args, std::string_view tool) {
    if (!tab.is_object()) {
        if (tool == "switch_tab" || tool == "close_tab") return "tab " + plain(args, "id", 20);
        return "the active tab";
    }
    std::string name = squash_whitespace(json_to_js_string_or_empty(json_member_or_null(tab, "title")));
    if (name.empty()) name = squash_whitespace(json_to_js_string_or_empty(json_member_or_null(tab, "display")));
    if (name.empty()) name = squash_whitespace(json_to_js_string_or_empty(json_member_or_null(tab, "url")));
    std::string words = "tab " + json_to_js_string_or_empty(json_member_or_null(tab, "id"));
    if (!name.empty()) words += ": " + truncate_chars(name, kTitleChars);
    return words;
}

// The element click, fill and select_option aim at, by its label from the last page reading.
std::string element_words(const Brain& brain, std::string_view tool, const Json& args, std::string_view none) {
    const std::string label = squash_whitespace(tool_call_label(brain, tool, args));
    return label.empty() ? std::string(none) : quoted(truncate_chars(label, kValueChars));
}

std::string named_or(const Json& args, std::string_view thing, std::string_view none) {
    const std::string name = plain(args, "name");
    return name.empty() ? std::string(none) : fmt::format("{} {}", thing, quoted(name));
}

// The words of the tools that name no tab.
std::string other_words(std::string_view tool, const Json& args) {
    if (tool == "open_tab") {
        const std::string url =
            truncate_chars(normalize_tool_url(json_to_js_string_or_empty(json_member_or_null(args, "url"))), kAddressChars);
        return url.empty() ? "Open a new tab" : "Open " + url + " in a new tab";
    }
    if (tool == "list_tabs") return "List the open tabs with their titles and addresses";
    if (tool == "wait") {
        const std::string seconds = plain(args, "seconds", 20);
        return seconds.empty() ? "Wait" : "Wait " + seconds + " seconds";
    }
    if (tool == "get_tasks") return "Read your task list";
    if (tool == "add_task") return "Add " + quoted(plain(args, "text")) + " to your task list";
    if (tool == "complete_task") return "Mark a task on your task list as done";
    if (tool == "delete_task") return "Delete a task from your task list";
    if (tool == "get_workflows") return "Read your saved workflows";
    if (tool == "save_workflow") return "Save " + named_or(args, "the workflow", "a workflow");
    if (tool == "run_workflow") return "Run " + named_or(args, "the saved workflow", "a saved workflow");
    if (tool == "delete_workflow") return "Delete " + named_or(args, "the saved workflow", "a saved workflow");
    if (tool == "list_workflow_graphs") return "Read your workflows";
    if (tool == "save_workflow_graph") return "Save " + named_or(args, "the workflow", "a workflow");
    if (tool == "run_workflow_graph") return "Run " + named_or(args, "the workflow", "a workflow");
    if (tool == "delete_workflow_graph") return "Delete " + named_or(args, "the workflow", "a workflow");
    if (tool == "save_to_memory") {
        const std::string title = plain(args, "title");
        return title.empty() ? "Save a note to memory" : "Save a note to memory: " + quoted(title);
    }
    if (tool == "search_memory") return "Search memory for " + quoted(plain(args, "query"));
    if (tool == "update_plan") return "Change the plan of the current chat";
    if (tool == "spawn_subagents") return "Hand work to helper agents, which may use the tools of this computer";
    if (tool == "start_long_task") return "Start a long task: " + quoted(plain(args, "goal"));
    if (tool == "run_command") {
        std::string words = "Run the command " + quoted(plain(args, "command", kAddressChars));
        if (const std::string cwd = plain(args, "cwd", kAddressChars); !cwd.empty()) words += " in " + cwd;
        return words;
    }
    if (tool == "read_disk_file") return "Read the file " + plain(args, "path", kAddressChars);
    if (tool == "write_disk_file") {
        const std::string path = json_to_js_string_or_empty(json_member_or_null(args, "path"));
        std::string words = (is_truthy(json_member_or_null(args, "append")) ? "Add to the file " : "Write the file ") +
                            truncate_chars(squash_whitespace(path), kAddressChars);
        if (const auto target = write_link_target(path))
            words += " (a link to " + truncate_chars(*target, kAddressChars) + ")";
        return words;
    }
    if (tool == "list_directory") {
        const std::string path = plain(args, "path", kAddressChars);
        return path.empty() ? "List your home folder" : "List the folder " + path;
    }
    if (tool == "launch_app") return "Open " + quoted(plain(args, "target"));
    if (tool == "read_clipboard") return "Read the clipboard";
    if (tool == "set_clipboard") return "Put text on the clipboard";
    if (tool == "focus_window") return "Bring a window forward";
    if (tool == "list_windows") return "List the open windows";
    if (tool == "manage_window") return "Arrange a window";
    if (tool == "system_move_mouse") return "Move the pointer on the screen";
    if (tool == "system_click") return "Click on the screen";
    if (tool == "system_type") return "Type text on the screen";
    if (tool == "system_press_keys") return "Press keys on the screen";
    if (tool == "screenshot_desktop") return "Take a picture of the screen";
    // An MCP server's tool, "mcp__{server}__{tool}".
    if (tool.starts_with("mcp__")) {
        const std::string_view rest = tool.substr(5);
        if (const size_t split = rest.find("__"); split != std::string_view::npos && split > 0)
            return fmt::format("Use {} of the MCP server {}", quoted(std::string(rest.substr(split + 2))),
                               quoted(std::string(rest.substr(0, split))));
    }
    std::string name(tool);
    for (char& c : name)
        if (c == '_') c = ' ';
    return "Use the tool " + quoted(truncate_chars(squash_whitespace(name), kValueChars));
}

// The words of the tools that name a tab, `in` being that tab's words.
std::string tab_tool_words(const Brain& brain, std::string_view tool, const Json& args, const std::string& in) {
    const std::string page = "the page in " + in;
    if (tool == "read_page") return "Read " + page;
    if (tool == "click") return "Click " + element_words(brain, tool, args, "an element") + " on " + page;
    if (tool == "fill")
        return "Type " + quoted(plain(args, "text")) + " into " + element_words(brain, tool, args, "a field") + " on " +
               page;
    if (tool == "select_option")
        return "Choose " + quoted(plain(args, "value")) + " in " + element_words(brain, tool, args, "a list") + " on " +
               page;
    if (tool == "scroll") {
        const std::string direction = plain(args, "direction", 20);
        return direction.empty() ? "Scroll " + page : "Scroll " + page + " " + direction;
    }
    if (tool == "navigate") {
        const std::string url = navigate_target_url(json_to_js_string_or_empty(json_member_or_null(args, "url")));
        return "Open " + truncate_chars(url, kAddressChars) + " in " + in;
    }
    if (tool == "get_current_url") return "Read the address of " + in;
    if (tool == "switch_tab") return "Switch to " + in;
    if (tool == "close_tab") return "Close " + in;
    if (tool == "screenshot") return "Take a picture of " + page;
    if (tool == "screenshot_elements") return "Take a picture of " + page + " with its elements marked";
    if (tool == "move_mouse") return "Move the pointer over " + page;
    if (tool == "click_at") return "Click at a point on " + page;
    if (tool == "upload_image") {
        const std::string path = plain(args, "path", kAddressChars);
        return path.empty() ? "Upload a picture to " + page : "Upload the file " + path + " to " + page;
    }
    if (tool == "find_text") return "Find " + quoted(plain(args, "query")) + " on " + page;
    if (tool == "read_selection") return "Read the selected text on " + page;
    if (tool == "press_key") return "Press " + quoted(plain(args, "key", 40)) + " on " + page;
    if (tool == "go_back") return "Go back to the previous page in " + in;
    return "Save " + page + " to memory";  // remember_page
}

}  // namespace

CallWords call_words(const Brain& brain, std::string_view tool, const Json& args) {
    if (!names_a_tab(tool)) return CallWords{other_words(tool, args), std::nullopt};
    const Json tab = named_tab(brain, tool, args);
    CallWords out{tab_tool_words(brain, tool, args, tab_words(tab, args, tool)), std::nullopt};
    if (tab.is_object())
        out.tab = Json{{"id", json_member_or_null(tab, "id")}, {"url", json_member_or_null(tab, "url")}};
    return out;
}

bool call_words_still_hold(const Brain& brain, std::string_view tool, const Json& args, const CallWords& words) {
    if (!words.tab) return true;
    const Json now = named_tab(brain, tool, args);
    if (!now.is_object()) return false;
    return json_equal(json_member_or_null(now, "id"), json_member_or_null(*words.tab, "id")) &&
           json_equal(json_member_or_null(now, "url"), json_member_or_null(*words.tab, "url"));
}

}  // namespace velmora
