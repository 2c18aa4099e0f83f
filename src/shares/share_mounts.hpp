#pragma once
// The shares of other computers opened on this one, as the share list reports them: their
// records and the note left for the person about them, which is shown once.
#include <optional>
#include <string>

#include "util/json.hpp"

namespace velmora {

class Shares;

// The "mounts" of the share list: one record per opened share, in no set order.
Json mount_records_json(Shares& shares);
// The note waiting for the person, taken so that the next list has none.
std::optional<std::string> take_share_note(Shares& shares);

}  // namespace velmora
