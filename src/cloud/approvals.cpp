#include "cloud/approvals.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "brain/brain.hpp"
#include "brain/confirmations.hpp"
#include "brain/events.hpp"
#include "platform/desktop/notifications.hpp"
#include "platform/log.hpp"

namespace velmora {

namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

Clock::duration left_until(Clock::time_point deadline) {
    const auto now = Clock::now();
    return deadline > now ? deadline - now : Clock::duration::zero();
}

size_t places_on_screen(const ApprovalLimits& limits) { return std::max<size_t>(limits.shown_at_once, 1); }

// Brings the side panel's waiting line up to date once a burst of changes has settled, and
// again for every change that came while it was on its way; ends when the line says what is.
Task<void> tell_waiting(std::shared_ptr<Brain> brain, std::chrono::milliseconds delay) {
    for (;;) {
        co_await sleep_for(delay);
        const auto count = brain->cloud->questions.with([](QuestionLine& q) -> std::optional<size_t> {
            if (q.waiting.size() == q.told_waiting) {
                q.telling = false;
                return std::nullopt;
            }
            q.told_waiting = q.waiting.size();
            return q.told_waiting;
        });
        if (!count) co_return;
        emit_brain_event(*brain, questions_waiting_event(*count));
    }
}

void waiting_changed(const std::shared_ptr<Brain>& brain, std::chrono::milliseconds delay) {
    const bool start = brain->cloud->questions.with([](QuestionLine& q) { return !std::exchange(q.telling, true); });
    if (start) brain->tasks.spawn("the line of waiting questions", tell_waiting(brain, delay));
}

// A request's place among the questions from outside, from its arrival to its end. It is shown
// at once when a place on screen is free and nobody came before it; otherwise it waits in order.
// Leaving (answered, refused, past its deadline, its asker gone) hands its place on screen to the
// first one waiting.
class QuestionPlace {
public:
    QuestionPlace(std::shared_ptr<Brain> brain, const ApprovalLimits& limits)
        : brain_(std::move(brain)),
          limits_(limits),
          ticket_(std::make_shared<WaitingQuestion>(brain_->runtime.executor())) {
        const size_t at_once = places_on_screen(limits_);
        const bool queued = brain_->cloud->questions.with([&](QuestionLine& q) {
            if (q.waiting.empty() && q.shown < at_once) {
                ++q.shown;
                ticket_->shown = true;
                return false;
            }
            q.waiting.push_back(ticket_);
            return true;
        });
        if (queued) waiting_changed(brain_, limits_.waiting_line_delay);
    }
    QuestionPlace(const QuestionPlace&) = delete;
    QuestionPlace& operator=(const QuestionPlace&) = delete;

    ~QuestionPlace() {
        try {
            leave();
        } catch (const std::exception& e) {
            log_event("cloud", "a question's place could not be given up: {}", e.what());
        }
    }

    bool shown() const {
        return brain_->cloud->questions.with([&](const QuestionLine&) { return ticket_->shown; });
    }
    StopSignal& turn() { return ticket_->turn; }

private:
    void leave() {
        const size_t at_once = places_on_screen(limits_);
        std::shared_ptr<WaitingQuestion> next;
        const bool line_changed = brain_->cloud->questions.with([&](QuestionLine& q) {
            if (!ticket_->shown) {
                const auto it = std::find(q.waiting.begin(), q.waiting.end(), ticket_);
                if (it == q.waiting.end()) return false;
                q.waiting.erase(it);
                return true;
            }
            --q.shown;
            if (q.waiting.empty() || q.shown >= at_once) return false;
            next = std::move(q.waiting.front());
            q.waiting.pop_front();
            next->shown = true;
            ++q.shown;
            return true;
        });
        if (next) next->turn.fire();
        if (line_changed) waiting_changed(brain_, limits_.waiting_line_delay);
    }

    std::shared_ptr<Brain> brain_;
    ApprovalLimits limits_;
    std::shared_ptr<WaitingQuestion> ticket_;
};

// Shown from the blocking pool without waiting: the question is put at once even when the
// notification service is slow to answer, and whether it showed is not looked at.
void show_notification(Brain& brain, const DesktopNotifier& notifier, std::string title, std::string body) {
    asio::post(brain.runtime.blocking_pool(), [notifier, title = std::move(title), body = std::move(body)] {
        (void)notifier.show(title, body);
    });
}

// Draws attention to a question that has just joined the line, at most once a gap: a flood of
// requests is one notification, and a later one says how many wait rather than what one asks.
void announce(Brain& brain, const CloudDesktop& desktop, const ApprovalPrompt& prompt) {
    if (!desktop.notifier) return;
    const auto now = Clock::now();
    const auto unanswered = brain.cloud->questions.with([&](QuestionLine& q) -> std::optional<size_t> {
        if (q.last_notification && now - *q.last_notification < desktop.limits.notification_gap) return std::nullopt;
        q.last_notification = now;
        return q.shown + q.waiting.size();
    });
    if (!unanswered) return;
    if (*unanswered > 1)
        show_notification(brain, *desktop.notifier, "AI Velmora — approval needed",
                          fmt::format("{} requests are waiting for your answer.", *unanswered));
    else
        show_notification(brain, *desktop.notifier, prompt.notification_title, prompt.notification_body);
}

// Takes the dialog down however its wait ends: answered (nothing left to close), past its
// deadline, or with the asker cancelled.
class DialogCloser {
public:
    DialogCloser(MessageDialogs& dialogs, uint64_t id) : dialogs_(dialogs), id_(id) {}
    DialogCloser(const DialogCloser&) = delete;
    DialogCloser& operator=(const DialogCloser&) = delete;
    ~DialogCloser() {
        try {
            dialogs_.close(id_);
        } catch (const std::exception& e) {
            log_event("cloud", "closing a question's dialog failed: {}", e.what());
        }
    }

private:
    MessageDialogs& dialogs_;
    uint64_t id_;
};

Task<bool> ask_by_dialog(std::shared_ptr<Brain> brain, DialogRequest request, Clock::time_point deadline) {
    const CloudDesktop desktop = brain->cloud->desktop.copy();
    if (!desktop.dialogs) co_return false;
    OpenedDialog opened = desktop.dialogs->show(co_await asio::this_coro::executor, std::move(request));
    DialogCloser closer(*desktop.dialogs, opened.id);
    auto answer = opened.answer.get();
    auto passed = sleep_for(left_until(deadline));
    auto outcome = co_await (std::move(answer) || std::move(passed));
    if (outcome.index() != 0) co_return false;
    co_return std::get<0>(outcome).value_or(false);
}

}  // namespace

ApprovalPrompt share_question_prompt(ShareQuestion question) {
    ApprovalPrompt prompt;
    prompt.notification_title = std::move(question.notification_title);
    prompt.notification_body = question.detail;
    Json action = Json::object();
    action["name"] = std::move(question.name);
    action["args"] = std::move(question.args);
    action["label"] = std::move(question.label);
    action["detail"] = std::move(question.detail);
    prompt.action = std::move(action);
    prompt.host = "system";
    prompt.dialog_text = std::move(question.dialog_text);
    prompt.dialog_title = std::move(question.dialog_title);
    prompt.confirm_button = "Share";
    prompt.refuse_button = "Don't share";
    return prompt;
}

Task<bool> approval_with_deadline(Task<ConfirmAnswer> confirmation, std::chrono::milliseconds deadline) {
    // The deadline ends the wait for the card, which withdraws it (the panel sees it refused).
    auto passed = sleep_for(deadline);
    auto outcome = co_await (std::move(confirmation) || std::move(passed));
    if (outcome.index() != 0) co_return false;
    co_return std::get<0>(outcome).approved;
}

Task<bool> ask_approval(std::shared_ptr<Brain> brain, DialogRequest request) {
    const auto deadline = Clock::now() + brain->cloud->desktop.copy().approval_deadline;
    co_return co_await ask_by_dialog(std::move(brain), std::move(request), deadline);
}

Task<bool> run_approval_sequence(std::shared_ptr<Brain> brain, ApprovalPrompt prompt) {
    const CloudDesktop desktop = brain->cloud->desktop.copy();
    const auto deadline = Clock::now() + desktop.approval_deadline;
    QuestionPlace place(brain, desktop.limits);
    announce(*brain, desktop, prompt);
    if (!place.shown()) {
        auto turn = place.turn().wait();
        auto passed = sleep_for(left_until(deadline));
        auto outcome = co_await (std::move(turn) || std::move(passed));
        if (outcome.index() != 0) co_return false;  // still waiting at its deadline
    }
    if (const auto presence = brain->port.presence()) {
        auto question = confirm_prompt(brain, std::move(prompt.action), std::move(prompt.host), ConfirmOrigin::outside);
        auto passed = sleep_for(left_until(deadline));
        auto gone = presence->wait();
        auto outcome = co_await (std::move(question) || std::move(passed) || std::move(gone));
        if (outcome.index() == 0) co_return std::get<0>(outcome).approved;
        if (outcome.index() == 1) co_return false;
        // The panel went away with the card on it, which withdrew the card: the same question
        // is put as a dialog for what is left of its time.
    }
    DialogRequest request;
    request.title = std::move(prompt.dialog_title);
    request.text = std::move(prompt.dialog_text);
    request.confirm_button = std::move(prompt.confirm_button);
    request.refuse_button = std::move(prompt.refuse_button);
    co_return co_await ask_by_dialog(std::move(brain), std::move(request), deadline);
}

}  // namespace velmora
