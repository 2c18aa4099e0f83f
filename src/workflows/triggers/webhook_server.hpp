#pragma once
// The local webhook server: the routes of every enabled trigger.webhook node, served on
// 127.0.0.1 at the port of the setting "workflowHookPort" (9235 by default), its state in the
// store key "workflowHooks" for the pages. A change of the port or of any route replaces the
// server: the old listening socket is closed before the new one binds, so the same port can be
// taken again at once; connections already accepted finish with the routes they came in on.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "platform/async/channels.hpp"
#include "platform/async/runtime.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "workflows/triggers/webhook_requests.hpp"

namespace velmora {

class Brain;
struct GraphRunServices;

inline constexpr std::string_view kWorkflowHooksKey = "workflowHooks";
inline constexpr uint16_t kDefaultWebhookPort = 9235;

// The routes of "workflowGraphs" by path (a later node with the same path wins).
WebhookRoutes collect_webhook_routes(const Json& graphs);
// The port of the settings' "workflowHookPort": its integer part when 1 to 65535, else 9235.
uint16_t webhook_port(const Json& settings);
// Port and routes in one text; empty when there are no routes.
std::string webhook_fingerprint(uint16_t port, const WebhookRoutes& routes);

Json string_refs_to_array(const std::vector<std::string>& texts);

// A listening socket on 127.0.0.1 whose every use is serialised by its own lock, so that the
// registration can close it from any thread while the server waits in accept.
class WebhookListener : public std::enable_shared_from_this<WebhookListener> {
public:
    // The operating system's sentence when the port cannot be had.
    static Result<std::shared_ptr<WebhookListener>> bind(asio::any_io_executor executor, uint16_t port);
    // The next connection. Cancelling the wait closes the listener. Throws when closed.
    Task<asio::ip::tcp::socket> accept();
    void close();
    bool closed() const;
    uint16_t port() const { return port_; }

private:
    explicit WebhookListener(asio::any_io_executor executor) : acceptor_(std::move(executor)) {}
    mutable std::mutex mutex_;
    asio::ip::tcp::acceptor acceptor_;
    bool closed_ = false;
    uint16_t port_ = 0;
};

// The running server: the fingerprint it was started for, its listener and its abort switch.
struct WebhookServerSlot {
    std::mutex mutex;
    std::string fingerprint;
    std::shared_ptr<WebhookListener> listener;
    std::shared_ptr<StopSignal> abort;
};

// Accepts until aborted, each connection a task of the brain.
Task<void> serve_webhooks(std::shared_ptr<Brain> brain, std::shared_ptr<WebhookListener> listener,
                          std::shared_ptr<WebhookServerShared> server);

// Starts, replaces or stops the server to match the stored graphs and the settings.
void register_webhook_triggers(std::shared_ptr<Brain> brain, WebhookServerSlot& slot, const GraphRunServices& services,
                               WebhookLimits limits = {});

// Stops the server (the program's exit).
void stop_webhook_server(WebhookServerSlot& slot);

}  // namespace velmora
