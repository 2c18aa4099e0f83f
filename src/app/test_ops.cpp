#include "app/test_ops.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "brain/brain.hpp"
#include "platform/async/runtime.hpp"
#include "platform/desktop/dialogs.hpp"
#include "platform/desktop/popup_menu.hpp"
#include "platform/desktop/tray.hpp"
#include "platform/log.hpp"
#include "platform/web/test_hook.hpp"
#include "platform/web/web_shell.hpp"
#include "shell/app_state.hpp"
#include "shell/browser/page_bridge.hpp"
#include "shell/desktop/desktop.hpp"
#include "shell/events/ports.hpp"
#include "shell/ipc/commands.hpp"
#include "shell/pages/web_login.hpp"
#include "settings/settings.hpp"
#include "shell/store/store.hpp"
#include "tools/tool_executor.hpp"

namespace velmora {

namespace {

// {"op": "page_request", "label" or "tabId", "message", "timing"}: a page request to a tab web
// view, or to the page of a tab as native code sends it, with delivery and deadline times of the
// test's own.
Task<void> answer_test_page_request(AppState& state, Browser& browser, Json request, TestHookReply reply) {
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
        answer = co_await request_page(state, browser, tab_id->get<uint64_t>(), std::move(message), timing);
    else
        answer = co_await request_page_in_view(state, request.value("label", ""), std::move(message), timing);
    state.ui.post([reply = std::move(reply), answer = std::move(answer)] { reply(answer); });
}

// {"op": "run_tool", "name", "args", "settings"}: one tool through the table, as the executor
// runs it, with the stored settings and the request's "settings" members over them. Answers
// {"text", "image"} (image null when there is none).
Task<void> answer_test_tool_run(AppState& state, std::shared_ptr<Brain> brain, Json request, TestHookReply reply) {
    const std::string name = request.value("name", "");
    Json args = request.value("args", Json::object());
    Json settings = load_settings(*state.store);
    if (const Json* over = json_member(request, "settings"); over && over->is_object())
        for (auto it = over->begin(); it != over->end(); ++it) settings[it.key()] = it.value();
    ToolOutput out = co_await execute_tool(std::move(brain), name, std::move(args), std::move(settings));
    Json answer{{"text", std::move(out.text)}, {"image", out.image ? std::move(*out.image) : Json()}};
    state.ui.post([reply = std::move(reply), answer = std::move(answer)] { reply(answer); });
}

// The test's answer to the system-action gate, and what it was asked.
struct TestGate {
    std::mutex mutex;
    std::optional<std::string> refusal;
    Json asked = Json::array();
};

Task<std::optional<std::string>> ask_test_gate(std::shared_ptr<TestGate> gate, Json action) {
    std::lock_guard lock(gate->mutex);
    gate->asked.push_back(std::move(action));
    co_return gate->refusal;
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
    // {"op": "app-menu", "choose": id}: whether the main window's menu is open and its item
    // texts; with "choose", that item is chosen as a click on it would.
    add_test_hook_op("app-menu", [&desktop = deps.desktop](const Json& request) -> Result<Json> {
        PopupMenu* menu = desktop.app_menu();
        if (!menu) return Json{{"shown", false}, {"items", Json::array()}};
        Json answer{{"shown", menu->shown()}, {"items", menu->item_texts()}};
        if (const std::string id = request.value("choose", ""); !id.empty() && !menu->activate(id))
            return fail("the menu has no item " + id);
        return answer;
    });
    // {"op": "dialogs"}: the message dialogs waiting for an answer, oldest first, as [{title,
    // text, buttons: [confirming, refusing]}], then the folder choosers as [{title, folder: true}].
    add_test_hook_op("dialogs", [&dialogs = deps.dialogs](const Json&) -> Result<Json> {
        Json out = Json::array();
        for (const ShownDialog& d : dialogs.open_dialogs())
            out.push_back(Json{{"title", d.request.title},
                               {"text", d.request.text},
                               {"buttons", Json::array({d.request.confirm_button, d.request.refuse_button})}});
        for (const std::string& title : dialogs.open_folder_choosers())
            out.push_back(Json{{"title", title}, {"folder", true}});
        return out;
    });
    // {"op": "answer_dialog", "button": text}: presses that button of the newest dialog that has it;
    // {"op": "answer_dialog", "path": folder}: chooses that folder in the newest folder chooser.
    add_test_hook_op("answer_dialog", [&dialogs = deps.dialogs](const Json& request) -> Result<Json> {
        if (const Json* path = json_member(request, "path"); path && path->is_string()) {
            if (!dialogs.answer_folder(path->get<std::string>())) return fail("no folder chooser is open");
            return Json();
        }
        const std::string button = request.value("button", "");
        if (!dialogs.answer(button)) return fail("no dialog has a button " + button);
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
    // {"op": "log", "component", "text"}: one line in the program's log, as a module would write it.
    add_test_hook_op("log", [](const Json& request) -> Result<Json> {
        log_line(request.value("component", "test"), request.value("text", ""));
        return Json();
    });
    add_async_test_hook_op("run_tool", [&state = deps.state, &runtime = deps.runtime, brain = deps.brain](
                                           const Json& request, TestHookReply reply) {
        runtime.spawn(answer_test_tool_run(state, brain, request, std::move(reply)));
    });
    // The element labels of the last page reading, as {"index": label}.
    add_test_hook_op("element-labels", [brain = deps.brain](const Json&) -> Result<Json> {
        Json out = Json::object();
        brain->element_labels.with([&out](const std::map<int64_t, std::string>& labels) {
            for (const auto& [index, label] : labels) out[std::to_string(index)] = label;
        });
        return out;
    });
    // {"op": "system-gate", "refusal": text or null}: from now on the gate answers that (null
    // lets every action run); answers the actions it was asked since the last call.
    add_test_hook_op("system-gate", [&slot = deps.system_gate](const Json& request) -> Result<Json> {
        static auto gate = std::make_shared<TestGate>();
        Json asked;
        {
            std::lock_guard lock(gate->mutex);
            const Json* refusal = json_member(request, "refusal");
            gate->refusal = refusal && refusal->is_string() ? std::optional<std::string>(refusal->get<std::string>())
                                                            : std::nullopt;
            asked = std::exchange(gate->asked, Json::array());
        }
        slot = [](Json action, Json) { return ask_test_gate(gate, std::move(action)); };
        return asked;
    });
    add_async_test_hook_op("page_request", [&state = deps.state, &browser = deps.browser, &runtime = deps.runtime](
                                               const Json& request, TestHookReply reply) {
        runtime.spawn(answer_test_page_request(state, browser, request, std::move(reply)));
    });
}

}  // namespace velmora
