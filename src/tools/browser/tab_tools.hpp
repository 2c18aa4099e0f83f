#pragma once
// The agent's tab tools: list, open, switch, close, navigate, go back, the current address and
// a pause. They steer the shell's tab strip and, after a navigation, wait for the tab's own
// "complete" report on the tab-update channel.
#include <chrono>
#include <cstdint>
#include <string>

#include "platform/async/channels.hpp"
#include "platform/async/runtime.hpp"
#include "util/json.hpp"

namespace velmora {

struct Browser;

struct TabToolTimings {
    // How long a navigation or a step back may take to report its load complete.
    std::chrono::milliseconds load_wait{15000};
    // The pause after that report, for the page's own scripts to settle.
    std::chrono::milliseconds settle{500};
    // What one second of the wait tool lasts.
    std::chrono::milliseconds second{1000};
};

// Waits on `updates` (subscribed before the load began, so a fast report is not missed) for a
// "complete" of the tab `tab_id`, then the settle pause. False when `timeout` ran out first.
Task<bool> wait_for_page_load(Broadcast<Json>::Receiver updates, int64_t tab_id, std::chrono::milliseconds timeout,
                              std::chrono::milliseconds settle);

std::string list_tabs_tool(Browser& browser);
std::string open_tab_tool(Browser& browser, const Json& args);
std::string switch_tab_tool(Browser& browser, const Json& args);
std::string close_tab_tool(Browser& browser, const Json& args);
Task<std::string> navigate_tool(Browser& browser, Json args, TabToolTimings timings);
Task<std::string> go_back_tool(Browser& browser, TabToolTimings timings);
std::string get_current_url_tool(Browser& browser);
Task<std::string> wait_tool(Json args, TabToolTimings timings);

// The address navigate opens for its argument, or the sentence refusing it.
struct NavigateTarget {
    std::string url;
    std::optional<std::string> refusal;
};
NavigateTarget navigate_target(const Json* url_arg);

// The seconds the wait tool pauses for its argument: halves round up, 1 to 10, 1 for anything
// that is not a finite number.
int64_t wait_seconds(const Json* seconds_arg);

}  // namespace velmora
