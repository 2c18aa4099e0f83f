#include "brain/confirmations.hpp"

#include <exception>
#include <utility>

#include "brain/events.hpp"
#include "platform/log.hpp"
#include "util/random_id.hpp"

namespace velmora {

namespace {

// Withdraws the question when its asker stops waiting before an answer came (the asker's own
// deadline cancelled it): nothing stays in the map for an answer that could reach no one, and
// the panel is told, so it does not go on showing a question nobody waits for.
class QuestionWithdrawal {
public:
    QuestionWithdrawal(std::shared_ptr<Brain> brain, std::string id) : brain_(std::move(brain)), id_(std::move(id)) {}
    QuestionWithdrawal(const QuestionWithdrawal&) = delete;
    QuestionWithdrawal& operator=(const QuestionWithdrawal&) = delete;
    ~QuestionWithdrawal() {
        try {
            auto taken = brain_->confirmations.with([&](PendingConfirmations& c) { return c.take(id_, false); });
            if (taken && taken->announce) emit_confirm_resolved(*brain_, id_, false);
        } catch (const std::exception& e) {
            log_event("brain", "withdrawing a question failed: {}", e.what());
        }
    }

private:
    std::shared_ptr<Brain> brain_;
    std::string id_;
};

}  // namespace

Task<ConfirmAnswer> confirm_prompt(std::shared_ptr<Brain> brain, Json action, std::string host, ConfirmOrigin origin) {
    if (stop_requested(*brain)) co_return ConfirmAnswer{};

    const std::string id = new_uuid();
    Json request = Json::object();
    request["type"] = "confirm";
    request["id"] = id;
    request["action"] = std::move(action);
    request["host"] = std::move(host);
    // A request from outside is approved for itself alone: the panel offers no "Always".
    if (origin == ConfirmOrigin::outside) request["once"] = true;

    auto [sender, receiver] = make_oneshot<ConfirmAnswer>(brain->runtime.executor());
    PendingConfirmation entry(request, std::move(sender), origin);
    entry.announced = false;
    // A replaced entry is dropped after the lock is released; dropping it refuses its waiter.
    auto replaced = brain->confirmations.with(
        [&](PendingConfirmations& c) { return c.insert(id, std::move(entry)); });
    replaced.reset();
    QuestionWithdrawal withdrawal(brain, id);

    emit_brain_event(*brain, std::move(request));
    // An answer that came before the question was out (a stop, a settings change, a panel that
    // saw the question when it connected) was left for this announcement.
    const auto early = brain->confirmations.with([&](PendingConfirmations& c) { return c.mark_announced(id); });
    if (early) emit_confirm_resolved(*brain, id, *early);

    const auto answer = co_await receiver.get();
    co_return answer.value_or(ConfirmAnswer{});
}

void answer_confirmation(OneShotSender<ConfirmAnswer>& answer, bool approved, bool always) {
    answer.send(ConfirmAnswer{approved, always});
}

std::optional<PendingConfirmationInfo> next_pending_confirmation(const PendingConfirmations& pending, size_t& cursor) {
    return pending.next(cursor);
}

}  // namespace velmora
