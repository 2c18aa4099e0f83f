#pragma once
// The program's items in a tab's context menu: the page context-menu items start-up stores in
// "__contextMenus" of the "session" area ({id, title, contexts}), shown for the clicks their
// contexts name. Choosing one hands the side panel a chat message to send.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/web/web_shell.hpp"
#include "util/json.hpp"

namespace velmora {

class Store;

inline constexpr size_t kMenuSelectionChars = 40;

struct TabMenuItem {
    std::string id;
    std::string title;        // with "%s" replaced by the selection, cut to kMenuSelectionChars
    std::string chat_text;    // what the side panel sends when the item is chosen
};

// The stored items that apply to the click, in their order. An item is shown when one of its
// contexts applies ("all"; "selection" with selected text; "link", "image", "editable"; "video"
// and "audio" on media; "page" when the click is on none of those) and the program knows what
// it does; anything malformed is skipped.
std::vector<TabMenuItem> tab_menu_items(const Json& stored, const ContextMenuAsk& ask);

// The menu entries for a tab's context menu from the stored items; choosing one calls
// `ask_panel` with its chat text.
std::vector<ContextMenuEntry> tab_context_menu(const Store& store, const ContextMenuAsk& ask,
                                               const std::function<void(const std::string& chat_text)>& ask_panel);

}  // namespace velmora
