#include "app/test_ops.hpp"

#include <string>
#include <vector>

#include "platform/async/runtime.hpp"
#include "platform/desktop/tray.hpp"
#include "platform/web/test_hook.hpp"
#include "platform/web/web_shell.hpp"
#include "shell/app_state.hpp"
#include "shell/browser/page_bridge.hpp"
#include "shell/desktop/desktop.hpp"
#include "shell/events/ports.hpp"
#include "shell/ipc/commands.hpp"
#include "shell/pages/web_login.hpp"

namespace velmora {

namespace {

// {"op": "page_request", "label" or "tabId", "message", "timing"}: a page request to a tab web
// view, or to the page of a tab as native code sends it, with delivery and deadline times of the
// test's own.
Task<void> answer_test_page_request(AppState& state, Json request, TestHookReply reply) {
    PageRequestTiming timing;
    const Json timing_in = request.value("timing", Json::object());
    timing.attempts = timing_in.value("attempts", timing.attempts);
    timing.attempt_interval = std::chrono::milliseconds(timing_in.value("intervalMs", timing.attempt_interval.count()));
    timing.deadline = std::chrono::milliseconds(timing_in.value("deadlineMs", timing.deadline.count()));
    Json message = request.value("message", Json());
    const Json* tab_id = json_member(request, "tabId");
    // Two plain statements: g++ 12 miscompiles co_await inside a conditional expression.
    Json answer;
    if (tab_id && tab_id->is_number_unsigned())
        answer = co_await request_page(state, tab_id->get<uint64_t>(), std::move(message), timing);
    else
        answer = co_await request_page_in_view(state, request.value("label", ""), std::move(message), timing);
    state.ui.post([reply = std::move(reply), answer = std::move(answer)] { reply(answer); });
}

}  // namespace

void add_program_test_ops(const TestOpsDeps& deps) {
    add_test_hook_op("tray-menu", [&desktop = deps.desktop](const Json& request) -> Result<Json> {
        Tray* tray = desktop.tray();
        if (!tray) return fail("there is no tray");
        std::vector<std::string> ids;
        if (const Json* list = json_member(request, "ids"); list && list->is_array()) {
            for (const auto& id : *list) ids.push_back(id.is_string() ? id.get<std::string>() : "");
        } else {
            ids.push_back(request.value("id", ""));
        }
        for (const auto& id : ids)
            if (!tray->activate(id)) return fail("the tray has no item " + id);
        return Json();
    });
    add_test_hook_op("close-window", [&shell = deps.shell](const Json& request) -> Result<Json> {
        shell.close_window(request.value("label", ""));
        return Json();
    });
    // A message from the brain on a page's port, without a brain.
    add_test_hook_op("port-message", [&state = deps.state, &commands = deps.commands](const Json& request) -> Result<Json> {
        const auto brain = commands.port_brain();
        deliver_port_message(state.ports, state.bus, brain.get(), kBrainSender, request.value("portId", ""),
                             request.contains("message") ? request["message"] : Json());
        return Json();
    });
    // {"op": "one-time-login", "url"}: an address handed to a tab as a one-time login, as the
    // cloud link hands them out.
    add_test_hook_op("one-time-login", [](const Json& request) -> Result<Json> {
        remember_one_time_login_url(request.value("url", ""));
        return Json();
    });
    add_async_test_hook_op("page_request", [&state = deps.state, &runtime = deps.runtime](const Json& request,
                                                                                         TestHookReply reply) {
        runtime.spawn(answer_test_page_request(state, request, std::move(reply)));
    });
}

}  // namespace velmora
