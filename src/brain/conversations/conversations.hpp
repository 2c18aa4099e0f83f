#pragma once
// The side panel's conversations: the "conversations" list (newest first), the active one, each
// conversation's messages under "conv:<id>" and its plan under "plan:<id>", and the short title a
// new conversation gets after its first exchange.
//
// Every change of "conversations" is one atomic update of the stored list (Store::store_update),
// so a title written while a chat is created, or a save racing a delete, loses no entry and never
// brings a deleted conversation back.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "brain/event_sink.hpp"
#include "platform/async/runtime.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace velmora {

class Store;

inline constexpr std::string_view kNewChatTitle = "New chat";

// What the conversation code needs of the brain. The brain fills it in from itself.
struct ConversationContext {
    Store& store;
    BrainEventSink emit;  // brain events to the side panel
    // The conversation of the run holding the busy flag; nullopt while the brain is idle.
    std::function<std::optional<std::string>()> running_conversation;
    // Stops the current run (and refuses its pending confirmations).
    std::function<void()> request_stop;
    // Announces a change set the brain made to the pages ("storage-changed"); may be empty.
    std::function<void(const std::string& area, const Json& changes)> storage_changed;
};

// {"id": "c_" + 8 of 0-9a-z, "title", "createdAt", "updatedAt"}; not stored.
Json new_conversation(std::string_view title);

// The stored "conversations" array, or [] when missing or not an array.
Json load_conversations(const Store& store);
// The stored "conv:<id>" array, or [].
Json load_conversation_messages(const Store& store, std::string_view id);

// Stores the messages and marks the conversation updated. A conversation that is not (or no
// longer) in the list gets nothing stored; false then.
bool save_conversation_messages(ConversationContext& ctx, std::string_view id, const Json& messages);

// The active conversation's id, repairing a missing or stale "activeConversationId" (and creating
// a "New chat" when the list is empty).
std::string active_conversation_id(ConversationContext& ctx);

// "chats" {list, activeId}.
void send_chats(ConversationContext& ctx);
// "history" {messages, running} of the active conversation, then "plan" when it has steps.
void send_history(ConversationContext& ctx);

// The side panel's messages.
void new_chat(ConversationContext& ctx);
void switch_chat(ConversationContext& ctx, const Json& id);
void delete_chat(ConversationContext& ctx, const Json& id);
void rename_chat(ConversationContext& ctx, const Json& id, const Json& title);

// --- Titles --------------------------------------------------------------------------------

// White space collapsed, all-capitals text in sentence case, then shorten_title.
std::string title_from_text(std::string_view text);
// At most 40 characters: longer texts are cut at a late word break (or at 39), trailing
// punctuation removed, and end in "…".
std::string shorten_title(std::string_view text);
// The model's reply as a title: white space collapsed, outer quotation marks removed, shortened.
std::string clean_title_reply(std::string_view reply);

// Sets the title of a conversation still titled "New chat", in one atomic update. False (and
// nothing written) when the conversation is gone or was renamed meanwhile.
bool apply_conversation_title(ConversationContext& ctx, std::string_view id, const std::string& title);

// One non-streamed model call: the call settings, the system text and the messages; the answer
// text or the failure sentence. The brain passes call_model.
using TitleModelCall = std::function<Task<Result<std::string>>(Json settings, std::string system, Json messages)>;

// Names a conversation from its first user message (and the "title" agent's answer when the
// model call succeeds), then emits "title" {id, title}. Only for conversations titled "New chat".
// The store behind `ctx` must outlive the task.
Task<void> title_conversation(ConversationContext ctx, TitleModelCall call, std::string id);

}  // namespace velmora
