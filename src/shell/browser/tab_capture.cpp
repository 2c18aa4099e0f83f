#include "shell/browser/tab_capture.hpp"

#include <memory>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/async/channels.hpp"
#include "shell/app_state.hpp"
#include "shell/browser/browser.hpp"

namespace velmora {

using namespace boost::asio::experimental::awaitable_operators;

Task<Result<TabCapture>> capture_tab(AppState& app, std::string label, std::chrono::milliseconds limit) {
    if (!app.browser || !app.browser->host.has_view(label)) co_return fail("the active tab is not available");
    auto [sender, receiver] = make_oneshot<Result<TabCapture>>(co_await boost::asio::this_coro::executor);
    auto reply = std::make_shared<OneShotSender<Result<TabCapture>>>(std::move(sender));
    app.browser->host.capture_visible(label, [reply](Result<TabCapture> r) { reply->send(std::move(r)); });
    auto outcome = co_await (receiver.get() || sleep_for(limit));
    if (outcome.index() == 1) co_return fail("the tab gave no picture in time");
    auto& got = std::get<0>(outcome);
    if (!got) co_return fail("the active tab is not available");
    co_return std::move(*got);
}

}  // namespace velmora
