#include "brain/router/port_router.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <exception>
#include <utility>
#include <vector>

#include "brain/brain.hpp"
#include "brain/brain_store.hpp"
#include "brain/conversations/brain_conversations.hpp"
#include "brain/events.hpp"
#include "brain/longtask/longtask_records.hpp"
#include "brain/rules/agents.hpp"
#include "brain/turn/agent_turn.hpp"
#include "brain/watcher.hpp"
#include "cloud/cloud_state.hpp"
#include "providers/reply.hpp"
#include "platform/log.hpp"
#include "settings/settings.hpp"
#include "shell/app_state.hpp"
#include "shell/events/storage_events.hpp"
#include "shell/store/store.hpp"
#include "util/text.hpp"

namespace velmora {
namespace {

constexpr std::string_view kOfferKeyPrefix = "longtaskOffer:";
constexpr std::string_view kNoGoalText = "A long task needs a goal.";
constexpr size_t kOfferGoalChars = 400;
constexpr size_t kStateGoalChars = 200;

constexpr std::array<std::string_view, 12> kLongTaskPhrases = {
    "long task",
    "long-running task",
    "long running task",
    "don't stop until",
    "do not stop until",
    "keep going until",
    "keep working until",
    "work on this overnight",
    "however long it takes",
    "however many steps it takes",
    "until it's completely done",
    "until it is completely done",
};

std::string offer_key(std::string_view conversation) { return std::string(kOfferKeyPrefix) + std::string(conversation); }

// A text field of the message; the empty text when missing or not a text.
std::string text_field(const Json& message, std::string_view key) {
    return json_string_member(message, key).value_or(std::string());
}

bool truthy_field(const Json& message, std::string_view key) {
    const Json* v = json_member(message, key);
    return v && is_truthy(*v);
}

void emit_notice(Brain& brain, std::string text) {
    Json event = Json::object();
    event["type"] = "info";
    event["level"] = "notice";
    event["text"] = std::move(text);
    emit_brain_event(brain, std::move(event));
}

// The message's "conv", or the active conversation when it is empty.
std::string conversation_or_active(Brain& brain, const Json& message) {
    std::string conv = text_field(message, "conv");
    if (!conv.empty()) return conv;
    auto ctx = conversation_context(brain);
    return active_conversation_id(ctx);
}

Task<void> remember_page_task(std::shared_ptr<Brain> brain) {
    std::string text = co_await brain->services.remember_page(brain);
    emit_notice(*brain, std::move(text));
}

void start_long_task_run(const std::shared_ptr<Brain>& brain, std::string conversation,
                         std::optional<LongTaskRequest> task) {
    if (!brain->services.run_long_task) {
        emit_notice(*brain, "Long tasks are not available in this build.");
        return;
    }
    brain->services.run_long_task(brain, std::move(conversation), std::move(task));
}

Json offer_event(const std::string& conv, std::string_view goal, std::string_view reason) {
    Json event = Json::object();
    event["type"] = "longtask_offer";
    event["reason"] = std::string(reason);
    event["goal"] = truncate_chars(goal, kOfferGoalChars);
    event["conv"] = conv;
    return event;
}

// The stored offer of a conversation whose long task is not under way, as the panel is sent it.
std::optional<Json> stored_offer_event(Brain& brain, const std::string& conv) {
    const Json offer = brain.app.store->store_get(offer_key(conv));
    const auto goal = json_string_member(offer, "goal");
    if (!goal || trim_unicode(*goal).empty()) return std::nullopt;
    if (const auto task = load_long_task(*brain.app.store, conv); task && is_active(task->status)) return std::nullopt;
    const auto reason = json_string_member(offer, "reason");
    return offer_event(conv, *goal, reason ? *reason : std::string_view("user_phrase"));
}

// --- Handlers ------------------------------------------------------------------------------

void handle_init(const std::shared_ptr<Brain>& brain) {
    Brain& b = *brain;
    emit_brain_event(b, Json{{"type", "hello"}, {"running", agent_is_busy(b)}});

    auto ctx = conversation_context(b);
    send_chats(ctx);
    send_history(ctx);

    refresh_agents(b);
    refresh_router_mcp_tools(b);

    // Copied under the lock, emitted after it: emitting may wait on the page's queue.
    const std::vector<Json> pending =
        b.confirmations.with([](const PendingConfirmations& c) { return c.announced_requests(); });
    for (const Json& request : pending) emit_brain_event(b, request);

    screen_share_status(b);

    if (auto call = take_recent_call_notice(b, std::chrono::steady_clock::now())) emit_brain_event(b, std::move(*call));
    // What ran from outside while no panel was there to say so.
    for (Json& line : take_unseen_outside_lines(b)) emit_brain_event(b, std::move(line));
    if (auto waiting = current_questions_waiting(b)) emit_brain_event(b, std::move(*waiting));

    // A prompt a page left for the brain runs once, and only when nothing else is running.
    if (!agent_is_busy(b)) {
        Store& store = *b.app.store;
        const Json items = store.store_get_items("session", Json("pendingPrompt"));
        const Json* prompt = json_member(items, "pendingPrompt");
        if (prompt && is_truthy(*prompt)) {
            std::string text = prompt->is_string() ? prompt->get<std::string>() : std::string();
            notify_storage_changed(b.app, "session", store.store_remove_items("session", {"pendingPrompt"}));
            TurnOptions options;
            options.announce_history = true;
            start_agent_turn(brain, std::move(text), Json::array(), std::move(options));
        }
    }

    const Json active = b.app.store->store_get("activeConversationId");
    if (active.is_string() && !active.get_ref<const std::string&>().empty()) {
        const std::string conv = active.get<std::string>();
        if (auto event = long_task_state_event(b, conv)) emit_brain_event(b, std::move(*event));
        // An offer not yet taken up comes back with the panel, so a reload or a Start refused
        // while busy never loses it.
        if (auto offer = stored_offer_event(b, conv)) emit_brain_event(b, std::move(*offer));
    }
}

void handle_chat(const std::shared_ptr<Brain>& brain, const Json& message) {
    Brain& b = *brain;
    if (agent_is_busy(b)) return;  // the panel already shows the run that holds the brain
    std::string text = text_field(message, "text");
    Json images = Json::array();
    if (const Json* given = json_member(message, "images"); given && given->is_array()) images = *given;

    if (mentions_long_task(text)) {
        const Json settings = load_settings(*b.app.store);
        const Json* auto_offer = json_member(settings, "longTaskAuto");
        const bool offers = !(auto_offer && auto_offer->is_boolean() && !auto_offer->get<bool>());
        if (offers) {
            auto ctx = conversation_context(b);
            const std::string conv = active_conversation_id(ctx);
            const auto task = load_long_task(*b.app.store, conv);
            if (!task || !is_active(task->status)) {
                // The stored goal is the whole text; only the panel's copy is shortened.
                store_set(b, offer_key(conv), Json{{"goal", text}, {"reason", "user_phrase"}});
                emit_brain_event(b, offer_event(conv, text, "user_phrase"));
            }
        }
    }
    start_agent_turn(brain, std::move(text), std::move(images), TurnOptions{});
}

void handle_set_agent(Brain& brain, const Json& message) {
    const AgentsConfig config = load_agents_config(*brain.app.store);
    std::optional<std::string> requested;
    if (std::string name = text_field(message, "name"); !name.empty()) requested = std::move(name);
    const auto profile = resolve_agent(config.agents, requested, config.config);
    store_set(brain, "activeAgent", Json(profile ? profile->name : std::string("build")));
    refresh_agents(brain);
}

void handle_longtask_start(const std::shared_ptr<Brain>& brain, const Json& message) {
    Brain& b = *brain;
    if (agent_is_busy(b)) return emit_busy_notice(b);
    const std::string conv = conversation_or_active(b, message);
    const Json offer = b.app.store->store_get(offer_key(conv));
    std::string goal;
    if (auto offered = json_string_member(offer, "goal")) goal = std::string(trim_unicode(*offered));
    if (goal.empty()) goal = std::string(trim_unicode(text_field(message, "goal")));
    if (goal.empty()) return emit_notice(b, std::string(kNoGoalText));  // the offer stays for another try
    store_remove_local(b, offer_key(conv));
    LongTaskRequest task;
    task.goal = std::move(goal);
    task.conversation = conv;
    start_long_task_run(brain, conv, std::move(task));
}

void handle_longtask_resume(const std::shared_ptr<Brain>& brain, const Json& message) {
    if (agent_is_busy(*brain)) return emit_busy_notice(*brain);
    start_long_task_run(brain, conversation_or_active(*brain, message), std::nullopt);
}

void handle_longtask_dismiss(Brain& brain, const Json& message) {
    // Only the conversation named: a dismiss must never touch the active one's task by accident.
    const std::string conv = text_field(message, "conv");
    store_remove_local(brain, offer_key(conv));
    if (auto task = load_long_task(*brain.app.store, conv); task && task->status == LongTaskStatus::paused) {
        task->status = LongTaskStatus::cancelled;
        task->updated_ms = now_ms();
        save_long_task(*brain.app.store, conv, *task, [&brain](const std::string& area, const Json& changes) {
            notify_storage_changed(brain.app, area, changes);
        });
    }
    if (auto event = long_task_state_event(brain, conv)) emit_brain_event(brain, std::move(*event));
}

void handle_remember_page(const std::shared_ptr<Brain>& brain) {
    if (agent_is_busy(*brain)) return emit_busy_notice(*brain);
    if (!brain->services.remember_page) {
        emit_notice(*brain, "Saving pages to memory is not available in this build.");
        return;
    }
    brain->tasks.spawn("saving the page to memory", remember_page_task(brain));
}

void handle_workflow_message(const std::shared_ptr<Brain>& brain, Json message, bool refused_while_busy) {
    if (refused_while_busy && agent_is_busy(*brain)) return emit_busy_notice(*brain);
    if (brain->services.workflow_messages) brain->services.workflow_messages(brain, std::move(message));
}

void dispatch(const std::shared_ptr<Brain>& brain, Json message) {
    const std::optional<std::string> type = json_string_member(message, "type");
    if (!message.is_object() || !type) return;
    const std::string_view t = *type;
    Brain& b = *brain;
    if (t == "init") return handle_init(brain);
    if (t == "chat") return handle_chat(brain, message);
    if (t == "stop") return request_stop(b);
    if (t == "new_chat" || t == "switch_chat" || t == "delete_chat" || t == "rename_chat") {
        auto ctx = conversation_context(b);
        if (t == "new_chat") new_chat(ctx);
        else if (t == "switch_chat") switch_chat(ctx, json_member_or_null(message, "id"));
        else if (t == "delete_chat") delete_chat(ctx, json_member_or_null(message, "id"));
        else rename_chat(ctx, json_member_or_null(message, "id"), json_member_or_null(message, "title"));
        return;
    }
    if (t == "set_agent") return handle_set_agent(b, message);
    if (t == "remember_page") return handle_remember_page(brain);
    if (t == "confirm_response")
        return resolve_confirmation(b, text_field(message, "id"), truthy_field(message, "approved"),
                                    truthy_field(message, "always"));
    if (t == "stop_screen_share") {
        if (b.services.screen_share) b.services.screen_share->screen_share_stop(b);
        return;
    }
    if (t == "run_workflow" || t == "run_workflow_graph" || t == "run_workflow_node" || t == "wf_chat")
        return handle_workflow_message(brain, std::move(message), true);
    if (t == "wf_eval") return handle_workflow_message(brain, std::move(message), false);
    if (t == "longtask_start") return handle_longtask_start(brain, message);
    if (t == "longtask_resume") return handle_longtask_resume(brain, message);
    if (t == "longtask_dismiss") return handle_longtask_dismiss(b, message);
}

}  // namespace

bool mentions_long_task(std::string_view text) {
    const std::string lower = unicode_lower(text);
    for (std::string_view phrase : kLongTaskPhrases)
        if (lower.find(phrase) != std::string::npos) return true;
    return false;
}

std::optional<Json> long_task_state_event(Brain& brain, const std::string& conversation) {
    const auto task = load_long_task(*brain.app.store, conversation);
    if (!task) return std::nullopt;
    Json event = Json::object();
    event["type"] = "longtask";
    event["phase"] = "state";
    event["conv"] = conversation;
    event["status"] = std::string(long_task_status_str(task->status));
    event["reason"] = task->pause_reason ? Json(*task->pause_reason) : Json();
    event["goal"] = truncate_chars(task->goal, kStateGoalChars);
    event["rounds"] = static_cast<uint64_t>(task->rounds.size());
    event["verifiedCount"] = static_cast<uint64_t>(task->verified.size());
    event["spentEuro"] = std::isfinite(task->spent_euro) ? Json(task->spent_euro) : Json();
    return event;
}

void refresh_router_mcp_tools(Brain& brain) {
    Json list = brain.services.mcp ? brain.services.mcp->router_tools(brain) : Json::array();
    if (!list.is_array()) list = Json::array();
    emit_brain_event(brain, Json{{"type", "mcp_tools"}, {"list", std::move(list)}});
}

void screen_share_status(Brain& brain) {
    Json session = brain.services.screen_share ? brain.services.screen_share->screen_share_session(brain) : Json();
    emit_brain_event(brain, Json{{"type", "screen_share"}, {"session", std::move(session)}});
}

Task<void> handle_port_message(std::shared_ptr<Brain> brain, Json message) {
    // A fault in one message must not end the panel's conversation with the brain.
    try {
        dispatch(brain, std::move(message));
    } catch (const std::exception& e) {
        log_line("router", std::string("A side panel message failed: ") + e.what());
    }
    co_return;
}

Task<void> run_port_router(std::shared_ptr<Brain> brain, std::shared_ptr<PortQueue> queue) {
    co_await wait_until_ready(brain);
    while (auto message = co_await queue->pop()) co_await handle_port_message(brain, std::move(*message));
}

}  // namespace velmora
