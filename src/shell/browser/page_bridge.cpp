#include "shell/browser/page_bridge.hpp"

#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/async/channels.hpp"
#include "platform/async/ui_queue.hpp"
#include "platform/embedded.hpp"
#include "platform/web/view_host.hpp"
#include "shell/app_state.hpp"
#include "shell/browser/browser.hpp"
#include "shell/browser/tab_capture.hpp"
#include "shell/browser/tab_host.hpp"
#include "shell/browser/tabs.hpp"
#include "shell/ipc/commands.hpp"

namespace velmora {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

}  // namespace

std::string build_tab_script() {
    std::string script(embedded_file("content-shim.js"));
    script += "\n;\n";
    script += embedded_file("content.js");
    script += "\n;\n";
    script += embedded_file("page-hooks.js");
    return script;
}

std::string delivery_script(std::string_view request_id, const Json& message, const PageRequestTiming& timing) {
    // Looks for the content script until it appears (a page still loading defines it a little
    // later); a page that never gets it answers null itself, long before the deadline.
    std::string s;
    s += "(function () {\n";
    s += "  var rid = " + dump_json(Json(std::string(request_id))) + ";\n";
    s += "  var msg = " + dump_json(message) + ";\n";
    s += "  var attempts = " + std::to_string(timing.attempts) + ";\n";
    s += "  var interval = " + std::to_string(timing.attempt_interval.count()) + ";\n";
    s += R"js(  var n = 0;
  function step() {
    try {
      var deliver = window.__avoContentDeliver;
      if (typeof deliver === 'function') {
        deliver.call(window, rid, msg);
        return;
      }
    } catch (e) {
      // Counted as a miss: try again.
    }
    n += 1;
    if (n >= attempts) {
      try {
        window.__VELMORA__.invoke('page_bridge', { kind: 'response', payload: { reqId: rid, resp: null } })
          .catch(function () {});
      } catch (e) {
        // Native code gives up at its deadline.
      }
      return;
    }
    setTimeout(step, interval);
  }
  step();
})();
)js";
    return s;
}

Task<Json> request_page_in_view(AppState& app, std::string label, Json message, PageRequestTiming timing) {
    PageRequests& requests = app.page_requests;
    const std::string id = requests.next_id();
    auto [sender, receiver] = make_oneshot<Json>(co_await boost::asio::this_coro::executor);
    // In place before the script runs: the answer may come at once.
    requests.insert(id, PendingPageRequest{label, std::move(sender)});

    ViewHost* views = &app.views;
    std::string script = delivery_script(id, message, timing);
    auto start_script = [views, label, script = std::move(script)] {
        return views->evaluate_in_world(label, kContentWorld, script);
    };
    auto on_ui = app.ui.call(std::move(start_script));
    const bool started = co_await std::move(on_ui);
    if (!started) {
        requests.remove(id);
        co_return Json();
    }

    auto outcome = co_await (receiver.get() || sleep_for(timing.deadline));
    if (auto* answer = std::get_if<0>(&outcome); answer && answer->has_value()) co_return std::move(**answer);
    // The deadline passed or the request was dropped: a late answer finds nothing.
    requests.remove(id);
    co_return Json();
}

Task<Json> request_page(AppState& app, Browser& browser, uint64_t tab_id, Json message, PageRequestTiming timing) {
    std::optional<std::string> label = browser.tabs.target_label(tab_id);
    if (!label) co_return Json();
    co_return co_await request_page_in_view(app, std::move(*label), std::move(message), timing);
}

Task<Result<Json>> tabs_send_message(AppState& app, Browser& browser, uint64_t tab_id, Json message) {
    co_return co_await request_page(app, browser, tab_id, std::move(message));
}

Task<Result<Json>> tabs_capture_active(AppState& app) {
    const auto label = app.browser ? app.browser->tabs.active_tab_label() : std::nullopt;
    if (!label) co_return fail("no active tab");
    auto capture = co_await capture_tab(app, *label);
    if (!capture) co_return fail(capture.error());
    co_return Json(std::move(capture->data_url));
}

void accept_page_response(PageRequests& requests, std::string_view label, const Json& payload) {
    const auto id = json_string_member(payload, "reqId");
    if (!id) return;
    const Json* resp = json_member(payload, "resp");
    auto request = requests.take_answer(*id, label);
    if (!request) return;
    // The waiter may have gone already; its answer is then dropped with the sender.
    request->reply.send(resp ? *resp : Json());
}

Result<Json> page_bridge(AppState& app, const CallOrigin& origin, const std::string& kind, const Json& payload) {
    if (origin.label.size() <= 3 || origin.label.rfind("tab-", 0) != 0)
        return fail("page_bridge is only callable from tab webviews");
    if (kind == "response") {
        accept_page_response(app.page_requests, origin.label, payload);
    } else if (kind == "report" && app.browser && payload.is_object()) {
        // The address is not taken from the page: a tab's address follows the web view's own
        // navigations, which a page cannot fake.
        const auto slot = tab_slot_of(origin.label);
        if (!slot) return Json();
        app.browser->loads.on_page_report(*slot, json_string_member(payload, "title"),
                                          json_string_member(payload, "favicon"));
    }
    return Json();
}

}  // namespace velmora
