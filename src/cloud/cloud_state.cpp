#include "cloud/cloud_state.hpp"

#include "brain/brain.hpp"

namespace velmora {

std::optional<Json> take_recent_call_notice(Brain& brain, std::chrono::steady_clock::time_point now,
                                            std::chrono::milliseconds max_age) {
    return brain.cloud->last_call_notice.with([&](std::optional<CallNotice>& slot) -> std::optional<Json> {
        if (!slot) return std::nullopt;
        if (now - slot->at <= max_age) return slot->event;
        slot.reset();
        return std::nullopt;
    });
}

std::vector<Json> take_unseen_outside_lines(Brain& brain) {
    return brain.cloud->unseen_outside_lines.with([](std::deque<Json>& lines) {
        std::vector<Json> out(std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
        lines.clear();
        return out;
    });
}

}  // namespace velmora
