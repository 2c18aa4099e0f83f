#include "cloud/approvals.hpp"

#include <exception>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include "brain/brain.hpp"
#include "brain/confirmations.hpp"
#include "platform/desktop/notifications.hpp"
#include "platform/log.hpp"

namespace velmora {

namespace {

using namespace asio::experimental::awaitable_operators;

// Shown from the blocking pool without waiting: the question is put at once even when the
// notification service is slow to answer, and whether it showed is not looked at.
void announce(Brain& brain, const DesktopNotifier* notifier, const ApprovalPrompt& prompt) {
    if (!notifier) return;
    asio::post(brain.runtime.blocking_pool(),
               [notifier = *notifier, title = prompt.notification_title, body = prompt.notification_body] {
                   (void)notifier.show(title, body);
               });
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

}  // namespace

Task<bool> approval_with_deadline(Task<ConfirmAnswer> confirmation, std::chrono::milliseconds deadline) {
    // The deadline ends the wait for the card, which withdraws it (the panel sees it refused).
    auto passed = sleep_for(deadline);
    auto outcome = co_await (std::move(confirmation) || std::move(passed));
    if (outcome.index() != 0) co_return false;
    co_return std::get<0>(outcome).approved;
}

Task<bool> ask_approval(std::shared_ptr<Brain> brain, DialogRequest request) {
    const CloudDesktop desktop = brain->cloud->desktop.copy();
    if (!desktop.dialogs) co_return false;
    OpenedDialog opened = desktop.dialogs->show(co_await asio::this_coro::executor, std::move(request));
    DialogCloser closer(*desktop.dialogs, opened.id);
    auto answer = opened.answer.get();
    auto passed = sleep_for(desktop.approval_deadline);
    auto outcome = co_await (std::move(answer) || std::move(passed));
    if (outcome.index() != 0) co_return false;
    co_return std::get<0>(outcome).value_or(false);
}

Task<bool> run_approval_sequence(std::shared_ptr<Brain> brain, ApprovalPrompt prompt) {
    const CloudDesktop desktop = brain->cloud->desktop.copy();
    announce(*brain, desktop.notifier, prompt);
    if (brain->port.attached()) {
        auto question = confirm_prompt(brain, std::move(prompt.action), std::move(prompt.host), ConfirmOrigin::outside);
        co_return co_await approval_with_deadline(std::move(question), desktop.approval_deadline);
    }
    DialogRequest request;
    request.title = std::move(prompt.dialog_title);
    request.text = std::move(prompt.dialog_text);
    request.confirm_button = std::move(prompt.confirm_button);
    request.refuse_button = std::move(prompt.refuse_button);
    co_return co_await ask_approval(std::move(brain), std::move(request));
}

}  // namespace velmora
