#include "cloud/outside_notices.hpp"

#include <utility>

#include <fmt/format.h>

#include "brain/brain.hpp"
#include "brain/events.hpp"
#include "cloud/cloud_state.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace velmora {

void tell_ran_unasked(Brain& brain, std::string_view line, std::string_view what) {
    Json event = Json::object();
    event["type"] = "info";
    event["level"] = "notice";
    event["text"] = fmt::format(fmt::runtime(line), truncate_chars(squash_whitespace(what), kRanLineChars));
    if (!brain.port.attached()) {
        brain.cloud->unseen_outside_lines.with([&](std::deque<Json>& lines) {
            lines.push_back(event);
            while (lines.size() > kUnseenOutsideLines) lines.pop_front();
        });
    }
    emit_brain_event(brain, std::move(event));
}

}  // namespace velmora
