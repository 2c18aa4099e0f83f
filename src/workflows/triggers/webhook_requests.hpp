#pragma once
// One connection of the local webhook server: one HTTP/1.1 request read with Beast's parser
// under a deadline, checked (who calls, the route, its method and secret), turned into a run's
// input, and answered with a small JSON reply before the connection closes. A run starts only
// when this request took the brain's busy flag, so a reply never claims a run that did not
// happen; a "lastNode" route waits for its own run and answers from that run's record.
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "platform/async/channels.hpp"
#include "platform/async/runtime.hpp"
#include "util/json.hpp"

namespace velmora {

class Brain;
struct GraphRunServices;
class HeldBusyFlag;

struct WebhookRoute {
    std::string path;
    std::string graph_id;
    std::string node_id;
    std::string secret;   // empty: none asked for
    std::string method;   // upper case; empty: any
    std::string respond;  // "lastNode" waits for the run
};
using WebhookRoutes = std::map<std::string, WebhookRoute>;

inline constexpr size_t kWebhookHeadLimit = 16384;
inline constexpr size_t kWebhookBodyLimit = 1000000;

struct WebhookLimits {
    // A request not whole by then is closed without a reply.
    std::chrono::milliseconds read_deadline{10000};
    // Connections reading their request at once; one more closes the one reading longest.
    size_t max_reading = 64;
};

// The connections of one server that are still reading, oldest first.
class ReadingConnections {
public:
    explicit ReadingConnections(size_t limit) : limit_(limit) {}
    // Adds one; past the limit the oldest is told to close.
    uint64_t add(std::shared_ptr<StopSignal> close);
    void remove(uint64_t id);

private:
    std::mutex mutex_;
    size_t limit_;
    uint64_t next_ = 0;
    std::list<std::pair<uint64_t, std::shared_ptr<StopSignal>>> reading_;
};

// What a server shares with its connections: its routes (read-only), its port, its services.
struct WebhookServerShared {
    WebhookServerShared(WebhookRoutes routes, uint16_t port, const GraphRunServices& services, WebhookLimits limits)
        : routes(std::move(routes)), port(port), services(services), limits(limits), reading(limits.max_reading) {}
    const WebhookRoutes routes;
    const uint16_t port;
    const GraphRunServices& services;
    const WebhookLimits limits;
    ReadingConnections reading;
};

Task<void> handle_webhook_conn(asio::ip::tcp::socket socket, std::shared_ptr<Brain> brain,
                               std::shared_ptr<WebhookServerShared> server);

// The whole reply: head (Content-Type application/json, Content-Length, Connection: close) and
// the compact JSON body.
std::string write_http_response(uint16_t status, std::string_view reason, const Json& body);

// "+" as a space, "%" and two hex digits as their byte, everything else kept; then UTF-8 with
// malformed sequences replaced.
std::string percent_decode_plus(std::string_view text);

// Runs the graph from the trigger node with source "webhook"; the busy flag is already this
// run's, and is freed even when the task never runs. Nothing is returned: the caller has
// answered already.
Task<void> webhook_run_task(std::shared_ptr<Brain> brain, const GraphRunServices& services, Json graph,
                            std::string node_id, Json input, HeldBusyFlag held);

// Compares without an early exit, so the time taken says nothing about the secret.
bool same_secret(std::string_view given, std::string_view secret);

}  // namespace velmora
