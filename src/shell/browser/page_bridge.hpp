#pragma once
// The page bridge: native code (the agent's browser tools above all) asks the page of a tab
// something and waits for the page's answer; the page answers, and reports its title, icon and
// load state, through `page_bridge`, the one command a tab page may call.
//
// The tab script (scripts/content-shim.js, content.js, page-hooks.js) runs in an isolated
// script world of each tab web view, `kContentWorld`, and the page API with its message handler
// exists only there. The page's own scripts share the DOM with it but none of its JavaScript:
// they cannot see `__avoContentDeliver`, call the bridge, or answer a request in its place. An
// answer completes a request only when it comes from the web view the request was sent to.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/async/runtime.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace velmora {

struct AppState;
struct Browser;
struct CallOrigin;
class PageRequests;

// The isolated script world of the tab web views.
inline constexpr const char* kContentWorld = "velmora-content";

// The tab script: content-shim, content and page-hooks, joined by "\n;\n". Built once at
// start-up and installed in `kContentWorld` of every tab web view.
std::string build_tab_script();

struct PageRequestTiming {
    // The content script is looked for this many times, `attempt_interval` apart; a page that
    // never defines it answers null after the last look.
    unsigned attempts = 13;
    std::chrono::milliseconds attempt_interval{400};
    // From the delivery to giving up on the answer.
    std::chrono::milliseconds deadline{20000};
};

// The script, evaluated in `kContentWorld`, that hands one request to the content script.
std::string delivery_script(std::string_view request_id, const Json& message, const PageRequestTiming& timing);

// Sends `message` to the page in the tab web view `label` and answers the page's reply, or null
// when there is none: the view is missing, the script cannot be started, the page never defines
// the content script, or no answer comes before the deadline. Never fails otherwise. Runs on
// the runtime; the script is started on the UI thread.
Task<Json> request_page_in_view(AppState& app, std::string label, Json message, PageRequestTiming timing = {});

// The same for the page of the browser's tab with that id; null when no tab has it.
Task<Json> request_page(AppState& app, Browser& browser, uint64_t tab_id, Json message, PageRequestTiming timing = {});

// The body of `tabs_send_message`: the page's answer, null when there is none.
Task<Result<Json>> tabs_send_message(AppState& app, Browser& browser, uint64_t tab_id, Json message);
// The body of `tabs_capture_active`: the active tab's picture as a JPEG data URL, or the reason.
Task<Result<Json>> tabs_capture_active(AppState& app);

// A page's answer, {reqId, resp}, from the web view `label`: it completes the request only when
// the request was sent to that view; anything else (a payload that is not an object, no "reqId"
// text, an unknown id, another tab's request) is ignored.
void accept_page_response(PageRequests& requests, std::string_view label, const Json& payload);

// The body of the command `page_bridge` {kind, payload}: "response" answers a request, "report"
// keeps the calling tab's title, icon and load state current. Null, or a failure when the
// caller is not a tab web view.
Result<Json> page_bridge(AppState& app, const CallOrigin& origin, const std::string& kind, const Json& payload);

}  // namespace velmora
