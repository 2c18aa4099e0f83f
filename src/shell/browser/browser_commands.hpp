#pragma once
// The bodies of the tab and shell commands the shell page calls, with their arguments already
// decoded by the command layer. All run on the UI thread and answer at once.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "util/json.hpp"
#include "util/result.hpp"

namespace velmora {

struct Browser;

Result<Json> tabs_create(Browser& b, std::optional<std::string> url, std::optional<bool> active);
Result<Json> tabs_update(Browser& b, std::optional<uint64_t> tab_id, const Json& props);
Result<Json> tabs_navigate(Browser& b, std::optional<uint64_t> tab_id, const std::string& url);
// Stop, find and find-stop act on the web view of the target tab; with no such tab they fail
// rather than claim to have done something.
Result<Json> tabs_stop(Browser& b, std::optional<uint64_t> tab_id);
Result<Json> tabs_find(Browser& b, uint64_t tab_id, const std::string& text, const Json& opts);
Result<Json> tabs_find_stop(Browser& b, uint64_t tab_id);

class CommandTable;

// The shell page has loaded: the last session (or one new tab) the first time, and only
// "tabs-state" again after the page reloads. (The command applies the theme first.)
Result<Json> shell_ready(Browser& b);
// Where the side panel and the browser area lie in "main".
Result<Json> shell_viewport(Browser& b, const Json& browser, const Json& sidebar);
// A named command of the shell page; an unknown name comes back to it as "app-command".
Result<Json> shell_run_command(Browser& b, const std::string& cmd, const std::function<void()>& open_settings);

class DesktopServices;

// Registers the tab, shell, history, bookmark, download, open_external and tabs_send_message
// commands over the browser, and the page bridge's commands; the shell page's "settings" command
// opens the options window through `desktop`.
void add_browser_commands(CommandTable& table, Browser& browser, DesktopServices& desktop);
// The page bridge's own commands (page_bridge, tabs_capture_active), which reach the tabs through
// the program's state rather than a browser in hand: a shell without a browser still takes the
// pages' answers.
void add_page_bridge_commands(CommandTable& table);

}  // namespace velmora
