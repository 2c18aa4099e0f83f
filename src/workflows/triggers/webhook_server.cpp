#include "workflows/triggers/webhook_server.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <fmt/format.h>

#include "brain/brain.hpp"
#include "brain/brain_store.hpp"
#include "brain/events.hpp"
#include "platform/async/task_group.hpp"
#include "platform/log.hpp"
#include "settings/settings.hpp"
#include "shell/app_state.hpp"
#include "shell/store/store.hpp"
#include "util/js_string.hpp"
#include "util/text.hpp"
#include "workflows/graphs/graph_store.hpp"

namespace velmora {

namespace {

using tcp = asio::ip::tcp;

std::string text_member(const Json& object, std::string_view key) {
    return value_to_string_or_empty(json_member_or_null(object, key));
}

std::string strip_slashes(std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return std::string(s);
}

void write_status(Brain& brain, Json status) { store_set(brain, kWorkflowHooksKey, std::move(status)); }

}  // namespace

WebhookRoutes collect_webhook_routes(const Json& graphs) {
    WebhookRoutes routes;
    for (const auto [graph, node] : enabled_nodes_of_type(graphs, "trigger.webhook")) {
        const Json& params = json_member_or_null(*node, "params");
        WebhookRoute route;
        const std::string given = strip_slashes(trim_unicode(text_member(params, "path")));
        route.node_id = text_member(*node, "id");
        route.path = "/" + (given.empty() ? route.node_id : given);
        route.graph_id = text_member(*graph, "id");
        route.secret = std::string(trim_unicode(text_member(params, "secret")));
        route.method = unicode_upper(trim_unicode(text_member(params, "method")));
        route.respond = text_member(params, "respond");
        const std::string path = route.path;
        routes.insert_or_assign(path, std::move(route));
    }
    return routes;
}

uint16_t webhook_port(const Json& settings) {
    const Json* given = json_member(settings, "workflowHookPort");
    const double v = given ? value_to_number(*given) : 0;
    if (std::isfinite(v) && v >= 1 && v < 65536) return static_cast<uint16_t>(v);
    return kDefaultWebhookPort;
}

std::string webhook_fingerprint(uint16_t port, const WebhookRoutes& routes) {
    if (routes.empty()) return {};
    std::vector<std::string> texts;
    for (const auto& [path, r] : routes)
        texts.push_back(fmt::format("{}>{}:{}:{}:{}:{}", r.path, r.graph_id, r.node_id, r.method, r.respond, r.secret));
    std::sort(texts.begin(), texts.end());
    std::string joined;
    for (const auto& t : texts) joined += (joined.empty() ? "" : ",") + t;
    return fmt::format("{}|{}", port, joined);
}

Json string_refs_to_array(const std::vector<std::string>& texts) {
    Json out = Json::array();
    for (const auto& t : texts) out.push_back(t);
    return out;
}

Result<std::shared_ptr<WebhookListener>> WebhookListener::bind(asio::any_io_executor executor, uint16_t port) {
    std::shared_ptr<WebhookListener> l(new WebhookListener(std::move(executor)));
    boost::system::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    l->acceptor_.open(endpoint.protocol(), ec);
    if (!ec) l->acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) l->acceptor_.bind(endpoint, ec);
    if (!ec) l->acceptor_.listen(128, ec);
    if (ec) return fail(ec.message());
    l->port_ = port;
    return l;
}

Task<tcp::socket> WebhookListener::accept() {
    auto self = shared_from_this();
    auto initiate = [self](auto handler) {
        // A cancelled wait closes the listener: the pending accept then ends with an error, and
        // the listener is never touched outside its lock.
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.assign([self](asio::cancellation_type) { self->close(); });
        std::lock_guard lock(self->mutex_);
        self->acceptor_.async_accept(asio::bind_cancellation_slot(asio::cancellation_slot(), std::move(handler)));
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code, tcp::socket)>(
        std::move(initiate), asio::use_awaitable);
}

void WebhookListener::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
}

bool WebhookListener::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

Task<void> serve_webhooks(std::shared_ptr<Brain> brain, std::shared_ptr<WebhookListener> listener,
                          std::shared_ptr<WebhookServerShared> server) {
    for (;;) {
        std::optional<tcp::socket> socket;
        try {
            socket.emplace(co_await listener->accept());
        } catch (const boost::system::system_error& e) {
            if (listener->closed()) co_return;
            log_event("workflows", "a webhook connection was not accepted: {}", e.what());
        }
        if (!socket) {
            // An accept that keeps failing (no descriptors left) must not spin.
            co_await sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        brain->tasks.spawn("webhook connection", handle_webhook_conn(std::move(*socket), brain, server));
    }
}

void register_webhook_triggers(std::shared_ptr<Brain> brain, WebhookServerSlot& slot, const GraphRunServices& services,
                               WebhookLimits limits) {
    WebhookRoutes routes = collect_webhook_routes(load_workflow_graphs(*brain->app.store));
    const uint16_t port = webhook_port(load_settings(*brain->app.store));
    const std::string fingerprint = webhook_fingerprint(port, routes);
    std::optional<std::string> bind_failure;
    {
        std::lock_guard lock(slot.mutex);
        if (fingerprint == slot.fingerprint) return;
        if (slot.listener) slot.listener->close();
        if (slot.abort) slot.abort->fire();
        slot.listener.reset();
        slot.abort.reset();
        slot.fingerprint = fingerprint;
        if (fingerprint.empty()) {
            write_status(*brain, Json{{"listening", false}});
            return;
        }
        auto listener = WebhookListener::bind(brain->runtime.executor(), port);
        if (!listener) {
            bind_failure = listener.error();
            write_status(*brain, Json{{"listening", false}, {"port", port}, {"error", *bind_failure}});
        } else {
            std::vector<std::string> paths;
            for (const auto& [path, route] : routes) paths.push_back(path);
            write_status(*brain, Json{{"listening", true},
                                      {"port", port},
                                      {"base", fmt::format("http://127.0.0.1:{}", port)},
                                      {"paths", string_refs_to_array(paths)},
                                      {"at", now_ms()}});
            slot.listener = *listener;
            slot.abort = std::make_shared<StopSignal>(brain->runtime.executor());
            auto shared = std::make_shared<WebhookServerShared>(std::move(routes), port, services, limits);
            brain->tasks.spawn("webhook server", until_aborted(serve_webhooks(brain, *listener, shared), slot.abort));
        }
    }
    if (bind_failure)
        emit_brain_event(*brain, Json{{"type", "info"},
                                      {"level", "notice"},
                                      {"text", fmt::format("Workflow webhooks could not open port {}: {}", port,
                                                           *bind_failure)}});
}

void stop_webhook_server(WebhookServerSlot& slot) {
    std::lock_guard lock(slot.mutex);
    if (slot.listener) slot.listener->close();
    if (slot.abort) slot.abort->fire();
    slot.listener.reset();
    slot.abort.reset();
    slot.fingerprint.clear();
}

}  // namespace velmora
