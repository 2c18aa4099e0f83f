#pragma once
// What the options page shows of the user's memory and lets them remove: the saved pages and
// notes of "knowledge", one entry a save, and the removal of a save's chunks.
#include <string>
#include <vector>

#include "util/json.hpp"

namespace velmora {

class CommandTable;
class Store;

// How much of a save's first chunk its entry shows.
inline constexpr size_t kMemoryPreviewChars = 200;

// One entry per save (the chunks that share a title, an address and a save time), newest first:
// {"ids", "title", "url", "savedAt", "snippets", "preview"}. Vectors never leave the program.
// Items that are not objects or have no text id cannot be named for removal and are left out.
Json memory_entries(const Store& store);

// Removes the items with these ids in one update of the list; {"removed": count}.
Json remove_memory_items(Store& store, const std::vector<std::string>& ids);

// memory_list (no arguments) and memory_delete {ids}, both for the options window.
void add_memory_commands(CommandTable& table, Store& store);

}  // namespace velmora
