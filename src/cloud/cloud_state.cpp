#include "cloud/cloud_state.hpp"

#include <fmt/format.h>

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

Json questions_waiting_event(size_t count) {
    Json event = Json::object();
    event["type"] = "questions_waiting";
    event["count"] = count;
    if (count == 0) event["text"] = "";
    else if (count == 1) event["text"] = "1 more request is waiting for your answer.";
    else event["text"] = fmt::format("{} more requests are waiting for your answer.", count);
    return event;
}

std::optional<Json> current_questions_waiting(Brain& brain) {
    const size_t count = brain.cloud->questions.with([](const QuestionLine& q) { return q.waiting.size(); });
    if (count == 0) return std::nullopt;
    return questions_waiting_event(count);
}

}  // namespace velmora
