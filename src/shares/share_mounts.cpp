#include "shares/share_mounts.hpp"

#include "shares/shares.hpp"

namespace velmora {

// Nothing opens another computer's share here yet.
Json mount_records_json(Shares&) { return Json::array(); }

std::optional<std::string> take_share_note(Shares&) { return std::nullopt; }

}  // namespace velmora
