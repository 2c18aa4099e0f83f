#pragma once
// The brain's writes to the "local" area of the store, announced to the pages like their own
// ("storage-changed") and, through the store's change channel, to the brain's watcher.
#include <string_view>

#include "util/json.hpp"

namespace velmora {

class Brain;

// Replaces the value under `key`; nothing is announced when it was already equal.
void store_set(Brain& brain, std::string_view key, Json value);
// Removes `key`; nothing is announced when it was not there.
void store_remove_local(Brain& brain, std::string_view key);
// Replaces the object under `key` with `value` in one atomic step, only while its member
// `member` equals `expected`; true when written.
bool store_set_if_member(Brain& brain, std::string_view key, std::string_view member, const Json& expected, Json value);

}  // namespace velmora
