#include "brain/memory/memory_commands.hpp"

#include <map>
#include <set>
#include <tuple>

#include "brain/memory/knowledge.hpp"
#include "shell/ipc/commands.hpp"
#include "shell/store/store.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

std::string text_or_empty(const Json& item, std::string_view key) { return json_string_member(item, key).value_or(""); }

// Chunks of one save share these: save_memory_chunks gives them one title, address and time.
using SaveKey = std::tuple<std::string, std::string, Json::number_integer_t>;

Json::number_integer_t saved_at(const Json& item) {
    const Json* at = json_member(item, "createdAt");
    if (at && at->is_number_integer()) return at->get<Json::number_integer_t>();
    if (at && at->is_number_unsigned()) return static_cast<Json::number_integer_t>(at->get<Json::number_unsigned_t>());
    return 0;
}

// Named coroutines: the commands read and rewrite the whole list, which may be large, so they
// run off the GTK thread.
Task<Result<Json>> list_command(Store& store, std::shared_ptr<CommandCall>) { co_return memory_entries(store); }

Task<Result<Json>> delete_command(Store& store, std::shared_ptr<CommandCall> call) {
    co_return remove_memory_items(store, call->texts("ids"));
}

}  // namespace

Json memory_entries(const Store& store) {
    const Json list = load_knowledge(store);
    std::map<SaveKey, size_t> place;  // save → its entry in `entries`
    std::vector<Json> entries;
    for (const Json& item : list) {
        const Json* id = json_member(item, "id");
        if (!id || !id->is_string()) continue;
        SaveKey key{text_or_empty(item, "title"), text_or_empty(item, "url"), saved_at(item)};
        auto [it, added] = place.try_emplace(key, entries.size());
        if (added) {
            const std::string text = squash_whitespace(text_or_empty(item, "text"));
            entries.push_back(Json{{"ids", Json::array()},
                                   {"title", std::get<0>(key)},
                                   {"url", std::get<1>(key)},
                                   {"savedAt", std::get<2>(key)},
                                   {"snippets", 0},
                                   {"preview", truncate_chars(text, kMemoryPreviewChars)}});
        }
        Json& entry = entries[it->second];
        entry["ids"].push_back(*id);
        entry["snippets"] = entry["ids"].size();
    }
    Json out = Json::array();
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) out.push_back(std::move(*it));
    return out;
}

Json remove_memory_items(Store& store, const std::vector<std::string>& ids) {
    const std::set<std::string> gone(ids.begin(), ids.end());
    size_t removed = 0;
    store.store_update("local", kKnowledgeKey, [&](std::optional<Json> current) -> std::optional<Json> {
        if (!current || !current->is_array()) return std::nullopt;
        Json kept = Json::array();
        for (Json& item : *current) {
            const Json* id = json_member(item, "id");
            if (id && id->is_string() && gone.count(id->get_ref<const std::string&>())) ++removed;
            else kept.push_back(std::move(item));
        }
        if (removed == 0) return std::nullopt;
        return kept;
    });
    return Json{{"removed", removed}};
}

void add_memory_commands(CommandTable& t, Store& store) {
    t.add_async("memory_list", {}, [&store](std::shared_ptr<CommandCall> call) { return list_command(store, std::move(call)); });
    t.add_async("memory_delete", {{"ids", ArgType::TextArray}},
                [&store](std::shared_ptr<CommandCall> call) { return delete_command(store, std::move(call)); });
}

}  // namespace velmora
