#include "shell/browser/tab_menus.hpp"

#include "shell/store/store.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

bool context_applies(std::string_view context, const ContextMenuAsk& ask, bool has_selection) {
    if (context == "all") return true;
    if (context == "selection") return has_selection;
    if (context == "link") return ask.on_link;
    if (context == "image") return ask.on_image;
    if (context == "editable") return ask.on_editable;
    if (context == "video" || context == "audio") return ask.on_media;
    if (context == "page")
        return !has_selection && !ask.on_link && !ask.on_image && !ask.on_editable && !ask.on_media;
    return false;
}

// What a chosen item asks; nothing for an id whose action the program does not know.
std::optional<std::string> chat_text_for(std::string_view id, const std::string& selection) {
    if (id == "ask-selection") {
        if (selection.empty()) return std::nullopt;
        return selection;
    }
    if (id == "summarize-page") return std::string("Summarize this page.");
    return std::nullopt;
}

std::string with_selection(const std::string& title, const std::string& selection) {
    const size_t at = title.find("%s");
    if (at == std::string::npos) return title;
    return title.substr(0, at) + truncate_chars(squash_whitespace(selection), kMenuSelectionChars) + title.substr(at + 2);
}

}  // namespace

std::vector<TabMenuItem> tab_menu_items(const Json& stored, const ContextMenuAsk& ask) {
    std::vector<TabMenuItem> out;
    if (!stored.is_array()) return out;
    const std::string selection(trim_unicode(ask.selection));
    const bool has_selection = ask.on_selection && !selection.empty();
    for (const Json& item : stored) {
        const auto id = json_string_member(item, "id");
        const auto title = json_string_member(item, "title");
        const Json* contexts = json_member(item, "contexts");
        if (!id || !title || title->empty() || !contexts || !contexts->is_array()) continue;
        bool applies = false;
        for (const Json& c : *contexts)
            if (c.is_string() && context_applies(c.get_ref<const std::string&>(), ask, has_selection)) applies = true;
        if (!applies) continue;
        auto chat = chat_text_for(*id, has_selection ? selection : std::string());
        if (!chat) continue;
        out.push_back({*id, with_selection(*title, selection), std::move(*chat)});
    }
    return out;
}

std::vector<ContextMenuEntry> tab_context_menu(const Store& store, const ContextMenuAsk& ask,
                                               const std::function<void(const std::string&)>& ask_panel) {
    const Json stored = store.store_get_items("session", Json("__contextMenus"));
    const Json* list = json_member(stored, "__contextMenus");
    std::vector<ContextMenuEntry> out;
    for (auto& item : tab_menu_items(list ? *list : Json(), ask))
        out.push_back({std::move(item.title), [ask_panel, text = std::move(item.chat_text)] {
                           if (ask_panel) ask_panel(text);
                       }});
    return out;
}

}  // namespace velmora
