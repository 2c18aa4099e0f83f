#include "tools/tool_runner.hpp"

#include <cmath>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "brain/brain.hpp"
#include "brain/confirmations.hpp"
#include "brain/events.hpp"
#include "brain/rules/agents.hpp"
#include "brain/turn/step_helpers.hpp"
#include "platform/async/channels.hpp"
#include "platform/async/task_group.hpp"
#include "shell/app_state.hpp"
#include "shell/browser/browser.hpp"
#include "shell/browser/url.hpp"
#include "shell/store/store.hpp"
#include "tools/browser/tab_lookup.hpp"
#include "tools/system_gate.hpp"
#include "tools/tool_executor.hpp"
#include "tools/tool_registry.hpp"
#include "tools/tool_urls.hpp"
#include "tools/tool_values.hpp"
#include "util/js_string.hpp"

namespace velmora {

namespace {

// Tools that act on the page of the active tab.
constexpr std::string_view kPageTools[] = {
    "read_page",  "click",      "click_at",          "fill",        "select_option",  "scroll",
    "press_key",  "go_back",    "screenshot",        "screenshot_elements", "move_mouse", "find_text",
    "read_selection", "remember_page", "get_current_url", "upload_image",
};

bool is_page_tool(std::string_view tool) {
    for (auto t : kPageTools)
        if (t == tool) return true;
    return false;
}

const Json& arg(const Json& args, std::string_view key) {
    static const Json null;
    const Json* v = json_member(args, key);
    return v ? *v : null;
}

// A whole number that fits a tab or element id, else nothing.
std::optional<int64_t> integral(const Json& value) {
    const double x = value_to_number(value);
    if (!std::isfinite(x) || x != std::trunc(x) || std::fabs(x) > 9.0e15) return std::nullopt;
    return static_cast<int64_t>(x);
}

std::string tab_site(const Json& tab) {
    const Json& url = arg(tab, "url");
    if (!url.is_string() || url.get_ref<const std::string&>().empty()) return "";
    return site_host(url.get_ref<const std::string&>());
}

// The address the shell really loads: it completes a tool's address once more with its own rules.
std::string loaded_site(const std::string& address) {
    if (address.empty()) return "";
    return site_host(normalise_url(address));
}

// The short line the side panel shows on a call's card when it did not run or did not finish;
// the result text is meant for the model.
constexpr std::string_view kNoteNotAllowed = "You did not allow this.";
constexpr std::string_view kNoteRuleDenied = "Your permission rules block this here.";
constexpr std::string_view kNoteSystemOff = "Actions on this computer are turned off in Settings → Behavior.";
constexpr std::string_view kNoteStopped = "Stopped before it finished.";
constexpr std::string_view kNoteFailed = "The tool ended without an answer.";

void emit_refusal(Brain& brain, const ToolCall& call, std::string_view result, const std::string& label,
                  std::string_view note) {
    Json event = Json::object();
    event["type"] = "tool_result";
    event["id"] = call.id;
    event["name"] = call.name;
    event["result"] = std::string(result);
    event["rejected"] = true;
    event["label"] = label;
    event["note"] = std::string(note);
    emit_brain_event(brain, std::move(event));
}

// The system-action gate answers in place of the tool; its refusals are refusals on the card.
std::optional<std::string_view> gate_refusal_note(const std::string& text) {
    if (text == kSystemActionNotApprovedText) return kNoteNotAllowed;
    if (text == kSystemControlOffText) return kNoteSystemOff;
    return std::nullopt;
}

std::string text_member(const Json& image, std::string_view key) {
    const Json& v = arg(image, key);
    return v.is_string() ? v.get<std::string>() : std::string();
}

// Adds the site as "auto" within one store update, so two answers at once both stay.
void remember_site_approval(Store& store, const std::string& site) {
    store.store_update("local", "sitePermissions", [&](std::optional<Json> current) -> std::optional<Json> {
        Json sites = current && current->is_object() ? std::move(*current) : Json::object();
        sites[site] = "auto";
        return sites;
    });
}

// The tab a call was judged by and its address then: the active tab for the page tools, the
// named tab for close_tab; none for the other tools.
struct JudgedTab {
    Json id;
    Json url;
};

std::optional<JudgedTab> judged_tab(const Brain& brain, std::string_view tool, const Json& args) {
    if (!brain.app.browser) return std::nullopt;
    Json tab;
    if (tool == "close_tab") {
        const auto id = integral(arg(args, "id"));
        if (!id || *id < 0) return std::nullopt;
        tab = brain.app.browser->tabs.get_tab(static_cast<uint64_t>(*id));
    } else if (is_page_tool(tool)) {
        tab = active_tab(brain.app);
    } else {
        return std::nullopt;
    }
    return JudgedTab{json_member_or_null(tab, "id"), json_member_or_null(tab, "url")};
}

// While the question waited the page may have moved on (a redirect, a script, the user switching
// tabs): the person approved acting on the page they were shown, not on whatever came after.
bool tab_moved_on(const Brain& brain, std::string_view tool, const Json& args, const JudgedTab& judged) {
    const std::optional<JudgedTab> now = judged_tab(brain, tool, args);
    if (!now) return true;
    return !json_equal(now->id, judged.id) || !json_equal(now->url, judged.url);
}

// Read as the permission rules read it.
bool permission_mode_is_ask(const Brain& brain) {
    const AgentsConfig cfg = load_agents_config(*brain.app.store);
    const Json* mode = json_member(cfg.settings, "permissionMode");
    return mode && mode->is_string() && mode->get_ref<const std::string&>() == "ask";
}

Task<void> deliver_output(Task<ToolOutput> run, OneShotSender<ToolOutput> out) {
    ToolOutput output = co_await std::move(run);
    out.send(std::move(output));
}

enum class ToolEnd { answered, stopped, failed };

struct ToolOutcome {
    ToolEnd end = ToolEnd::failed;
    ToolOutput output;
};

// The tool runs as a task of the brain's own and the call waits for its answer or the run's stop,
// whichever comes first: a Stop ends the call at once even when the tool cannot be interrupted
// (a read on the blocking pool), the same stop cancels the tool (a command's process group dies
// with it), and whatever the tool answers after the stop goes nowhere.
Task<ToolOutcome> run_until_stopped(Brain& brain, Task<ToolOutput> run, std::shared_ptr<StopSignal> stop) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (stop->fired()) co_return ToolOutcome{ToolEnd::stopped, {}};
    auto channel = make_oneshot<ToolOutput>(brain.runtime.executor());
    brain.tasks.spawn("tool call", until_aborted(deliver_output(std::move(run), std::move(channel.first)), stop));
    auto got = co_await (channel.second.get() || stop->wait());
    if (got.index() == 1) co_return ToolOutcome{ToolEnd::stopped, {}};
    std::optional<ToolOutput> output = std::move(std::get<0>(got));
    // No answer and no stop: the tool threw (logged by the task group) or exit dropped it.
    if (!output) co_return ToolOutcome{stop->fired() ? ToolEnd::stopped : ToolEnd::failed, {}};
    co_return ToolOutcome{ToolEnd::answered, std::move(*output)};
}

}  // namespace

std::string tool_call_site(const Brain& brain, std::string_view tool, const Json& args) {
    if (tool == "navigate") return loaded_site(navigate_target_url(json_to_js_string_or_empty(arg(args, "url"))));
    if (tool == "open_tab") return loaded_site(normalize_tool_url(json_to_js_string_or_empty(arg(args, "url"))));
    if (tool == "close_tab") {
        // It closes the tab it names, which need not be the active one.
        const auto id = integral(arg(args, "id"));
        if (!id || !brain.app.browser || *id < 0) return "";
        return tab_site(brain.app.browser->tabs.get_tab(static_cast<uint64_t>(*id)));
    }
    if (is_page_tool(tool)) return tab_site(active_tab(brain.app));
    return "";
}

std::string tool_call_label(const Brain& brain, std::string_view tool, const Json& args) {
    if (tool != "click" && tool != "fill" && tool != "select_option") return "";
    const Json& index = arg(args, "index");
    if (index.is_null()) return "";
    const auto n = integral(index);
    if (!n) return "";
    return brain.element_labels.with([&](const ElementLabels& labels) {
        const auto it = labels.find(*n);
        return it == labels.end() ? std::string() : it->second;
    });
}

Task<ToolResult> run_tool_call(std::shared_ptr<Brain> brain, ToolCall call, std::optional<Json> settings,
                               RuleAgent agent, bool emit_events, ToolAsker asker) {
    const bool from_outside = static_cast<bool>(asker);
    const std::string label = tool_call_label(*brain, call.name, call.args);
    const Json& shown_args = call.shown_args ? *call.shown_args : call.args;
    if (emit_events) {
        Json event = Json::object();
        event["type"] = "tool";
        event["id"] = call.id;
        event["name"] = call.name;
        event["args"] = shown_args;
        event["label"] = label;
        emit_brain_event(*brain, std::move(event));
    }

    const std::string site = tool_call_site(*brain, call.name, call.args);
    PermissionAction decision = match_permission(permission_rules(*brain, agent), call.name, site);
    // A tool whose risk depends on the call (a graph that sends credentials or calls out) asks
    // under mode "ask" when this call is a risky one, in its own words. The mode is read only for
    // the few tools that have such a question.
    std::optional<std::string> own_question;
    if (decision == PermissionAction::allow)
        if (const auto registry = brain->tool_registry.copy())
            if (const ToolQuestion* question = registry->find_question(call.name); question && permission_mode_is_ask(*brain))
                own_question = (*question)(call.args);
    if (own_question) decision = PermissionAction::ask;

    if (decision == PermissionAction::deny) {
        std::string text = site.empty()
                               ? fmt::format("This action ({}) is denied by the user's permission rules.", call.name)
                               : fmt::format("This action ({}) is denied by the user's permission rules on {}.",
                                             call.name, site);
        if (emit_events) emit_refusal(*brain, call, text, label, kNoteRuleDenied);
        co_return ToolResult{call.id, call.name, std::move(text), std::nullopt};
    }

    if (decision == PermissionAction::ask) {
        // The page the person is asked about, to compare with once they answer.
        const std::optional<JudgedTab> judged = judged_tab(*brain, call.name, call.args);
        Json action = tool_action(call.name, shown_args, own_question ? *own_question : label);
        auto question = ask_about_tool(brain, asker, std::move(action), site, ConfirmOrigin::site_rules);
        const ConfirmAnswer answer = co_await std::move(question);
        if (!answer.approved) {
            if (emit_events) emit_refusal(*brain, call, kRejectedByUserText, label, kNoteNotAllowed);
            co_return ToolResult{call.id, call.name, std::string(kNotApprovedText), std::nullopt};
        }
        if (judged && tab_moved_on(*brain, call.name, call.args, *judged)) {
            if (emit_events) emit_refusal(*brain, call, kPageChangedText, label, kPageChangedText);
            co_return ToolResult{call.id, call.name, std::string(kPageChangedText), std::nullopt};
        }
        if (answer.always && !site.empty()) remember_site_approval(*brain->app.store, site);
    }

    Json args = call.args.is_null() ? Json::object() : call.args;
    auto run = execute_tool(brain, call.name, std::move(args), std::move(settings), std::move(call.shown_args),
                            std::move(asker));
    ToolOutput output;
    ToolEnd end = ToolEnd::answered;
    std::shared_ptr<StopSignal> stop = from_outside ? nullptr : run_cancel(*brain);
    if (stop) {
        ToolOutcome outcome = co_await run_until_stopped(*brain, std::move(run), std::move(stop));
        end = outcome.end;
        output = std::move(outcome.output);
        if (end == ToolEnd::stopped) output.text = std::string(kStoppedByUserText);
        if (end == ToolEnd::failed) output.text = std::string(kToolFailedText);
    } else {
        // Nothing runs that a stop could end (a test, a tool called outside a run, a call from
        // outside this computer).
        output = co_await std::move(run);
    }

    // A call with events is a run's: its model is given at most kToolResultChars of the answer,
    // and the side panel and the conversation keep what it was given. The rest goes here, before
    // anything copies it.
    if (emit_events) output.text = cut_tool_text(std::move(output.text));

    if (emit_events) {
        Json event = Json::object();
        event["type"] = "tool_result";
        event["id"] = call.id;
        event["name"] = call.name;
        event["result"] = output.text;
        event["label"] = label;
        if (end == ToolEnd::stopped) {
            event["stopped"] = true;
            event["note"] = std::string(kNoteStopped);
        } else if (end == ToolEnd::failed) {
            event["failed"] = true;
            event["note"] = std::string(kNoteFailed);
        } else if (const auto note = gate_refusal_note(output.text)) {
            event["rejected"] = true;
            event["note"] = std::string(*note);
        }
        if (output.image)
            event["imageDataUrl"] =
                fmt::format("data:{};base64,{}", text_member(*output.image, "mediaType"), text_member(*output.image, "data"));
        emit_brain_event(*brain, std::move(event));
    }
    co_return ToolResult{std::move(call.id), std::move(call.name), std::move(output.text), std::move(output.image)};
}

}  // namespace velmora
