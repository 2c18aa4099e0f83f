#include "brain/migration.hpp"

#include <cmath>
#include <optional>

#include "brain/conversations/conversations.hpp"
#include "settings/settings.hpp"
#include "shell/store/store.hpp"
#include "util/text.hpp"

namespace velmora {
namespace {

constexpr std::string_view kLocal = "local";

bool is_known_old_provider(const Json& p) {
    if (!p.is_string()) return false;
    const std::string& s = p.get_ref<const std::string&>();
    return s == "claude" || s == "openai" || s == "gemini" || s == "custom";
}

// The member's number when present, not null, finite and not 0.
std::optional<Json> usable_number(const Json& s, const char* key) {
    const Json* v = json_member(s, key);
    if (!v || v->is_null()) return std::nullopt;
    const double n = value_to_number(*v);
    if (!std::isfinite(n) || n == 0) return std::nullopt;
    return number_to_value(n);
}

// Whether the old settings name a provider at all: a missing, null or empty one does not, and
// the old version then used its default provider, which the key belongs to.
bool names_provider(const Json* p) {
    return p && !p->is_null() && !(p->is_string() && p->get_ref<const std::string&>().empty());
}

Json from_old_layout(const Json& s) {
    Json n = default_settings();
    const Json* provider = json_member(s, "provider");
    const bool known = provider && is_known_old_provider(*provider);
    const std::string p = known ? provider->get<std::string>() : "claude";
    n["provider"] = p;
    // A layout that names no provider keeps its key with the default provider.
    // Only a key of a named provider this version does not know is dropped: handing it to
    // another provider would send the key to the wrong service.
    if (known || !names_provider(provider)) {
        const Json& key = s["apiKey"];
        if (p == "custom") {
            if (!n["custom"].is_object()) n["custom"] = Json::object();
            n["custom"]["apiKey"] = key;
        } else {
            if (!n["keys"].is_object()) n["keys"] = Json::object();
            n["keys"][p] = key;
        }
        if (!n["models"].is_object()) n["models"] = Json::object();
        const Json* model = json_member(s, "model");
        n["models"][p] = model && is_truthy(*model) ? *model : Json("");
    }
    // Only an explicit "auto" carries auto-approval over; everything else keeps asking.
    const Json* mode = json_member(s, "permissionMode");
    n["permissionMode"] = mode && mode->is_string() && *mode == "auto" ? "auto" : "ask";
    for (const char* key : {"maxTokens", "maxSteps"})
        if (auto v = usable_number(s, key)) n[key] = *v;
    const Json* stream = json_member(s, "stream");
    n["stream"] = !(stream && stream->is_boolean() && !stream->get<bool>());
    const Json* bridge = json_member(s, "bridgeEnabled");
    n["bridgeEnabled"] = bridge ? is_truthy(*bridge) : false;
    if (auto v = usable_number(s, "bridgePort")) n["bridgePort"] = *v;
    return n;
}

Json value_or_null(const Json& items, const char* key) {
    const Json* v = json_member(items, key);
    return v ? *v : Json();
}

}  // namespace

Json migrate_settings(const Json& stored) {
    Json s = stored.is_object() ? stored : Json::object();
    const Json* api_key = json_member(s, "apiKey");
    if (api_key && api_key->is_string()) s = from_old_layout(s);

    const Json d = default_settings();
    Json m = d;
    for (auto it = s.begin(); it != s.end(); ++it) m[it.key()] = it.value();
    for (const char* k : {"keys", "models", "custom", "cloud", "userProfile"}) {
        const Json* dk = json_member(d, k);
        Json merged = dk && dk->is_object() ? *dk : Json::object();
        const Json* sk = json_member(s, k);
        if (sk && sk->is_object())
            for (auto it = sk->begin(); it != sk->end(); ++it) merged[it.key()] = it.value();
        m[k] = std::move(merged);
    }
    const Json* gemini = json_member(m["models"], "gemini");
    if (gemini && gemini->is_string()) {
        const std::string lower = ascii_lower(gemini->get_ref<const std::string&>());
        if (lower.starts_with("gemini-1.") || lower.starts_with("gemini-2.0")) m["models"]["gemini"] = "";
    }
    const Json* steps = json_member(m, "maxSteps");
    if (steps && steps->is_number() && value_to_number(*steps) == 12) m["maxSteps"] = d["maxSteps"];
    return m;
}

MigrationResult migrate_state(Store& store,
                              const std::function<void(const std::string& area, const Json& changes)>& storage_changed) {
    const Json keys = Json::array({"settings", "tasks", "workflows", "workflowGraphs", "messages", "conversations",
                                   "activeConversationId", "sitePermissions", "agents", "config", "mcpServers"});
    const Json stored = store.store_get_items(kLocal, keys);
    MigrationResult result;
    Json& writes = result.written;

    const Json* old_settings = json_member(stored, "settings");
    Json settings = migrate_settings(old_settings ? *old_settings : Json());
    if (!old_settings || !json_equal(settings, *old_settings)) writes["settings"] = std::move(settings);

    // The list goes through one atomic update, so a conversation added meanwhile is kept.
    const Json* messages = json_member(stored, "messages");
    const bool import = messages && messages->is_array() && !messages->empty();
    Json imported = import ? new_conversation("Imported chat") : Json();
    Json list;
    bool list_written = false;
    const Json list_changes = store.store_update(kLocal, "conversations", [&](std::optional<Json> current) -> std::optional<Json> {
        const bool usable = current && current->is_array();
        Json c = usable ? *current : Json::array();
        const bool was_empty = c.empty();
        if (import) c.insert(c.begin(), imported);
        if (c.empty()) c.push_back(new_conversation(kNewChatTitle));
        list = c;
        list_written = was_empty || !usable || import;
        if (!list_written) return std::nullopt;
        return c;
    });
    if (list_written) result.written["conversations"] = list;
    if (storage_changed && !list_changes.empty()) storage_changed(std::string(kLocal), list_changes);

    Json active = value_or_null(stored, "activeConversationId");
    if (import) {
        writes["conv:" + imported["id"].get<std::string>()] = *messages;
        active = imported["id"];
        writes["activeConversationId"] = active;
    }
    if (messages && messages->is_array()) result.removed.push_back("messages");
    bool active_found = false;
    for (const Json& entry : list) {
        const Json* id = json_member(entry, "id");
        if (id && json_equal(*id, active)) active_found = true;
    }
    if (!active_found) writes["activeConversationId"] = list.empty() ? Json() : value_or_null(list[0], "id");

    for (const char* key : {"tasks", "workflows", "workflowGraphs", "agents", "mcpServers"}) {
        const Json* v = json_member(stored, key);
        if (!v || !v->is_array()) writes[key] = Json::array();
    }
    const Json* site = json_member(stored, "sitePermissions");
    if (!site || !(site->is_object() || site->is_array())) writes["sitePermissions"] = Json::object();
    const Json* config = json_member(stored, "config");
    if (!config || !config->is_object()) writes["config"] = Json::object();

    Json rest = Json::object();
    for (auto it = writes.begin(); it != writes.end(); ++it)
        if (it.key() != "conversations") rest[it.key()] = it.value();
    if (!rest.empty()) {
        const Json changes = store.store_write_area(kLocal, rest);
        if (storage_changed && !changes.empty()) storage_changed(std::string(kLocal), changes);
    }
    if (!result.removed.empty()) {
        const Json changes = store.store_remove_items(kLocal, result.removed);
        if (storage_changed && !changes.empty()) storage_changed(std::string(kLocal), changes);
    }
    return result;
}

}  // namespace velmora
