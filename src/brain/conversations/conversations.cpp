#include "brain/conversations/conversations.hpp"

#include <cmath>
#include <vector>

#include "brain/rules/agents.hpp"
#include "settings/settings.hpp"
#include "shell/store/store.hpp"
#include "util/js_string.hpp"
#include "util/random_id.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velmora {
namespace {

constexpr std::string_view kLocal = "local";
constexpr std::string_view kConversations = "conversations";
constexpr std::string_view kActive = "activeConversationId";
constexpr const char* kTitleFallbackPrompt = "Reply with only a short title (max 40 characters) for this conversation.";

std::string conv_key(std::string_view id) { return "conv:" + std::string(id); }
std::string plan_key(std::string_view id) { return "plan:" + std::string(id); }

bool has_id(const Json& entry, std::string_view id) {
    const Json* v = json_member(entry, "id");
    return v && v->is_string() && v->get_ref<const std::string&>() == id;
}

// Index of the first entry with the id, or npos.
size_t find_entry(const Json& list, std::string_view id) {
    if (!list.is_array()) return std::string::npos;
    for (size_t i = 0; i < list.size(); ++i)
        if (has_id(list[i], id)) return i;
    return std::string::npos;
}

Json as_list(const std::optional<Json>& current) {
    return current && current->is_array() ? *current : Json::array();
}

// The first entry's "id" as stored (null when the list is empty or the entry lacks one).
Json first_id_value(const Json& list) {
    if (!list.is_array() || list.empty()) return nullptr;
    const Json* v = json_member(list[0], "id");
    return v ? *v : Json();
}

void announce(ConversationContext& ctx, std::string_view area, const Json& changes) {
    if (ctx.storage_changed && changes.is_object() && !changes.empty()) ctx.storage_changed(std::string(area), changes);
}

void write_local(ConversationContext& ctx, Json items) {
    announce(ctx, kLocal, ctx.store.store_write_area(kLocal, items));
}

void emit(ConversationContext& ctx, Json event) {
    if (ctx.emit) ctx.emit(std::move(event));
}

std::optional<std::string> running(ConversationContext& ctx) {
    return ctx.running_conversation ? ctx.running_conversation() : std::nullopt;
}

// UTF-8 decoding that never fails: an invalid byte counts as one character of its own, whose
// code point is the byte's value.
struct TextChar {
    char32_t cp;
    size_t begin;
    size_t size;
};

std::vector<TextChar> decode(std::string_view s) {
    std::vector<TextChar> out;
    for (size_t i = 0; i < s.size();) {
        const Utf8Char ch = decode_utf8_at(s, i, Utf8Reading::lenient);
        out.push_back({ch.valid ? ch.code_point : static_cast<unsigned char>(s[i]), i, ch.size});
        i += ch.size;
    }
    return out;
}

std::string char_prefix(std::string_view s, const std::vector<TextChar>& chars, size_t count) {
    if (count >= chars.size()) return std::string(s);
    return std::string(s.substr(0, chars[count].begin));
}

bool is_title_trailer(char32_t c) {
    if (is_unicode_space(c)) return true;
    switch (c) {
        case '!': case ',': case '-': case '.': case '/': case ':': case ';': case '?': case '\\': return true;
        default: return false;
    }
}

// Every run of white space, also at the ends, becomes one space.
std::string fold_whitespace_keep_ends(std::string_view s) {
    std::string out;
    bool in_space = false;
    for (const TextChar& c : decode(s)) {
        if (is_unicode_space(c.cp)) {
            if (!in_space) out += ' ';
            in_space = true;
        } else {
            out.append(s.substr(c.begin, c.size));
            in_space = false;
        }
    }
    return out;
}

}  // namespace

Json new_conversation(std::string_view title) {
    const uint64_t now = now_ms();
    Json meta = Json::object();
    meta["id"] = "c_" + random_id(8);
    meta["title"] = std::string(title);
    meta["createdAt"] = now;
    meta["updatedAt"] = now;
    return meta;
}

Json load_conversations(const Store& store) {
    Json list = store.store_get(kConversations);
    return list.is_array() ? list : Json::array();
}

Json load_conversation_messages(const Store& store, std::string_view id) {
    Json messages = store.store_get(conv_key(id));
    return messages.is_array() ? messages : Json::array();
}

bool save_conversation_messages(ConversationContext& ctx, std::string_view id, const Json& messages) {
    bool found = false;
    const uint64_t now = now_ms();
    Json changes = ctx.store.store_update(kLocal, kConversations, [&](std::optional<Json> current) -> std::optional<Json> {
        if (!current || !current->is_array()) return std::nullopt;
        const size_t at = find_entry(*current, id);
        if (at == std::string::npos) return std::nullopt;
        found = true;
        (*current)[at]["updatedAt"] = now;
        return current;
    });
    if (!found) return false;
    Json items = Json::object();
    items[conv_key(id)] = messages.is_array() ? messages : Json::array();
    write_local(ctx, std::move(items));
    announce(ctx, kLocal, changes);
    // A delete that ran between the check and the write has already removed the messages' key;
    // take the stray copy out again so the deleted conversation stays deleted.
    if (find_entry(load_conversations(ctx.store), id) == std::string::npos) {
        announce(ctx, kLocal, ctx.store.store_remove_items(kLocal, {conv_key(id)}));
        return false;
    }
    return true;
}

std::string active_conversation_id(ConversationContext& ctx) {
    const Json stored = ctx.store.store_get(kActive);
    std::string result;
    bool repaired = false;
    Json changes = ctx.store.store_update(kLocal, kConversations, [&](std::optional<Json> current) -> std::optional<Json> {
        result.clear();
        Json list = as_list(current);
        if (stored.is_string() && find_entry(list, stored.get_ref<const std::string&>()) != std::string::npos) {
            repaired = false;
            result = stored.get<std::string>();
            return std::nullopt;
        }
        repaired = true;
        bool write = false;
        if (list.empty()) {
            list.push_back(new_conversation(kNewChatTitle));
            write = true;
        }
        const Json first = first_id_value(list);
        result = first.is_string() ? first.get<std::string>() : std::string();
        if (!write) return std::nullopt;
        return list;
    });
    announce(ctx, kLocal, changes);
    if (repaired) {
        Json items = Json::object();
        items[std::string(kActive)] = result;
        write_local(ctx, std::move(items));
    }
    return result;
}

void send_chats(ConversationContext& ctx) {
    Json list = load_conversations(ctx.store);
    const Json stored = ctx.store.store_get(kActive);
    Json active = stored.is_string() && !stored.get_ref<const std::string&>().empty() ? stored : first_id_value(list);
    Json event = Json::object();
    event["type"] = "chats";
    event["list"] = std::move(list);
    event["activeId"] = std::move(active);
    emit(ctx, std::move(event));
}

void send_history(ConversationContext& ctx) {
    const std::string conv = active_conversation_id(ctx);
    Json messages = load_conversation_messages(ctx.store, conv);
    const std::optional<std::string> run = running(ctx);
    Json event = Json::object();
    event["type"] = "history";
    event["messages"] = std::move(messages);
    event["running"] = run.has_value() && *run == conv;
    emit(ctx, std::move(event));

    Json steps = ctx.store.store_get(plan_key(conv));
    if (steps.is_array() && !steps.empty()) {
        Json plan = Json::object();
        plan["type"] = "plan";
        plan["steps"] = std::move(steps);
        plan["conv"] = conv;
        emit(ctx, std::move(plan));
    }
}

void new_chat(ConversationContext& ctx) {
    Json meta = new_conversation(kNewChatTitle);
    const std::string id = meta["id"].get<std::string>();
    Json changes = ctx.store.store_update(kLocal, kConversations, [&](std::optional<Json> current) -> std::optional<Json> {
        Json list = as_list(current);
        list.insert(list.begin(), meta);
        return list;
    });
    announce(ctx, kLocal, changes);
    Json items = Json::object();
    items[std::string(kActive)] = id;
    write_local(ctx, std::move(items));
    send_chats(ctx);
    send_history(ctx);
}

void switch_chat(ConversationContext& ctx, const Json& id) {
    if (id.is_string() && find_entry(load_conversations(ctx.store), id.get_ref<const std::string&>()) != std::string::npos) {
        Json items = Json::object();
        items[std::string(kActive)] = id;
        write_local(ctx, std::move(items));
    }
    send_chats(ctx);
    send_history(ctx);
}

void delete_chat(ConversationContext& ctx, const Json& id_value) {
    if (!id_value.is_string() || find_entry(load_conversations(ctx.store), id_value.get_ref<const std::string&>()) ==
                                     std::string::npos) {
        send_chats(ctx);
        return;
    }
    const std::string id = id_value.get<std::string>();
    // The run writing into this conversation stops before the conversation goes.
    const std::optional<std::string> run = running(ctx);
    if (run && *run == id && ctx.request_stop) ctx.request_stop();

    const Json active = ctx.store.store_get(kActive);
    const bool active_changes = active.is_string() && active.get_ref<const std::string&>() == id;
    bool removed = false;
    Json first = nullptr;
    Json changes = ctx.store.store_update(kLocal, kConversations, [&](std::optional<Json> current) -> std::optional<Json> {
        removed = false;
        Json list = as_list(current);
        const size_t at = find_entry(list, id);
        if (at != std::string::npos) {
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(at));
            removed = true;
        }
        bool changed = removed;
        if (active_changes && list.empty()) {
            list.push_back(new_conversation(kNewChatTitle));
            changed = true;
        }
        first = first_id_value(list);
        if (!changed) return std::nullopt;
        return list;
    });
    announce(ctx, kLocal, changes);
    announce(ctx, kLocal, ctx.store.store_remove_items(kLocal, {conv_key(id), plan_key(id)}));
    if (active_changes) {
        Json items = Json::object();
        items[std::string(kActive)] = first;
        write_local(ctx, std::move(items));
    }
    send_chats(ctx);
    if (active_changes) send_history(ctx);
}

void rename_chat(ConversationContext& ctx, const Json& id, const Json& title_value) {
    const std::string title = squash_whitespace(value_to_string_or_empty(title_value), 120);
    if (!title.empty() && id.is_string()) {
        const std::string key = id.get<std::string>();
        const uint64_t now = now_ms();
        Json changes =
            ctx.store.store_update(kLocal, kConversations, [&](std::optional<Json> current) -> std::optional<Json> {
                if (!current || !current->is_array()) return std::nullopt;
                const size_t at = find_entry(*current, key);
                if (at == std::string::npos) return std::nullopt;
                (*current)[at]["title"] = title;
                (*current)[at]["updatedAt"] = now;
                return current;
            });
        announce(ctx, kLocal, changes);
    }
    send_chats(ctx);
}

// --- Titles --------------------------------------------------------------------------------

std::string shorten_title(std::string_view text) {
    const std::string collapsed = squash_whitespace(text);
    const std::vector<TextChar> chars = decode(collapsed);
    if (chars.size() <= 40) return collapsed;

    size_t keep = 39;
    for (size_t i = 39; i-- > 0;) {
        if (chars[i].cp == U' ') {
            if (i + 1 >= 22) keep = i;  // position i+1 counted from 1; keep what stands before it
            break;
        }
    }
    size_t end = keep;
    while (end > 0 && is_title_trailer(chars[end - 1].cp)) --end;
    if (end == 0) end = 39;
    return char_prefix(collapsed, chars, end) + "\u2026";
}

std::string title_from_text(std::string_view text) {
    std::string collapsed = squash_whitespace(text);
    if (collapsed.empty()) return "";
    bool any_letter = false, any_lower = false;
    for (char c : collapsed) {
        if (c >= 'a' && c <= 'z') any_lower = true;
        if (is_ascii_alpha(c)) any_letter = true;
    }
    if (any_letter && !any_lower) {
        collapsed = unicode_lower(collapsed);
        if (collapsed[0] >= 'a' && collapsed[0] <= 'z') collapsed[0] = static_cast<char>(collapsed[0] - 'a' + 'A');
    }
    return shorten_title(collapsed);
}

std::string clean_title_reply(std::string_view reply) {
    const std::string folded = fold_whitespace_keep_ends(reply);
    const std::vector<TextChar> chars = decode(folded);
    size_t begin = 0, end = chars.size();
    while (begin < end && (chars[begin].cp == U'"' || chars[begin].cp == U'\'' || chars[begin].cp == U'\u201C')) ++begin;
    while (end > begin && (chars[end - 1].cp == U'"' || chars[end - 1].cp == U'\'' || chars[end - 1].cp == U'\u201D'))
        --end;
    std::string_view middle;
    if (begin < end) {
        const size_t b = chars[begin].begin;
        const size_t e = chars[end - 1].begin + chars[end - 1].size;
        middle = std::string_view(folded).substr(b, e - b);
    }
    return shorten_title(trim_unicode(middle));
}

bool apply_conversation_title(ConversationContext& ctx, std::string_view id, const std::string& title) {
    bool written = false;
    const uint64_t now = now_ms();
    Json changes = ctx.store.store_update(kLocal, kConversations, [&](std::optional<Json> current) -> std::optional<Json> {
        written = false;
        if (!current || !current->is_array()) return std::nullopt;
        const size_t at = find_entry(*current, id);
        if (at == std::string::npos) return std::nullopt;
        const Json* old = json_member((*current)[at], "title");
        if (!old || !old->is_string() || old->get_ref<const std::string&>() != kNewChatTitle) return std::nullopt;
        (*current)[at]["title"] = title;
        (*current)[at]["updatedAt"] = now;
        written = true;
        return current;
    });
    announce(ctx, kLocal, changes);
    return written;
}

Task<void> title_conversation(ConversationContext ctx, TitleModelCall call, std::string id) {
    const Json list = load_conversations(ctx.store);
    const size_t at = find_entry(list, id);
    if (at == std::string::npos) co_return;
    const Json* old_title = json_member(list[at], "title");
    if (!old_title || !old_title->is_string() || old_title->get_ref<const std::string&>() != kNewChatTitle) co_return;

    std::string first_text;
    for (const Json& m : load_conversation_messages(ctx.store, id)) {
        const Json* role = json_member(m, "role");
        const Json* text = json_member(m, "text");
        if (role && role->is_string() && *role == "user" && text && text->is_string() &&
            !text->get_ref<const std::string&>().empty()) {
            first_text = text->get<std::string>();
            break;
        }
    }
    if (first_text.empty()) co_return;
    std::string title = title_from_text(first_text);

    if (call) {
        const AgentsConfig cfg = load_agents_config(ctx.store);
        const AgentProfile* agent = find_agent(cfg.agents, "title");
        const Json* small = json_member(cfg.config, "small_model");
        Json settings = small && small->is_string() && !small->get_ref<const std::string&>().empty()
                            ? provider_models_setting(cfg.settings, small->get_ref<const std::string&>())
                            : cfg.settings;
        if (agent && agent->temperature)
            settings["temperature"] = std::isfinite(*agent->temperature) ? Json(*agent->temperature) : Json();
        std::string system = agent && !agent->prompt.empty() ? agent->prompt : std::string(kTitleFallbackPrompt);
        Json messages = Json::array();
        messages.push_back({{"role", "user"}, {"text", std::string(utf8_prefix(first_text, 1000))}});

        Result<std::string> reply = fail("The title call did not run.");
        try {
            reply = co_await call(std::move(settings), std::move(system), std::move(messages));
        } catch (const std::exception&) {
            // A failed call keeps the title taken from the user's own words.
        }
        if (reply) {
            std::string cleaned = clean_title_reply(*reply);
            if (!cleaned.empty()) title = std::move(cleaned);
        }
    }

    if (title.empty()) co_return;
    if (!apply_conversation_title(ctx, id, title)) co_return;
    Json event = Json::object();
    event["type"] = "title";
    event["id"] = id;
    event["title"] = title;
    emit(ctx, std::move(event));
}

}  // namespace velmora
