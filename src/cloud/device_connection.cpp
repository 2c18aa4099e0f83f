#include "cloud/device_connection.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "brain/brain.hpp"
#include "cloud/cloud_account.hpp"
#include "cloud/device_messages.hpp"
#include "cloud/link_state.hpp"
#include "cloud/server_messages.hpp"
#include "cloud/session.hpp"
#include "platform/log.hpp"
#include "platform/net/websocket_client.hpp"
#include "settings/settings.hpp"
#include "shell/app_state.hpp"
#include "shell/events/storage_events.hpp"
#include "shell/store/store.hpp"
#include "util/js_string.hpp"
#include "util/random_id.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

constexpr uint64_t kMaxBackoffMs = 60000;
constexpr std::string_view kAppVersion = "1.3.0";

// Whether this task is still the one the switch started: switching off (or a newer start) takes
// its handle, and from then on it must touch nothing of the link's state.
bool still_current(Brain& brain, const std::shared_ptr<StopSignal>& mine) {
    return brain.cloud_link->with([&](const CloudLinkState& s) { return s.connection_task == mine; });
}

// Drops the stored task handle when it is still this task's (the task itself is ending).
void forget_connection_task(Brain& brain, const std::shared_ptr<StopSignal>& mine) {
    brain.cloud_link->with([&](CloudLinkState& s) {
        if (s.connection_task == mine) s.connection_task.reset();
    });
}

std::string connection_device_id(CloudAccount& account, Brain& brain) {
    if (const auto session = cloud_session_load(*account.app.store))
        if (const Json* id = json_member(*session, "deviceId"); id && is_truthy(*id)) return value_to_string(*id);
    if (auto held = brain.cloud_link->with([](const CloudLinkState& s) { return s.device_id; })) return *held;
    const Json stored = account.app.store->store_get("remoteDevice");
    const Json* stored_id = stored.is_object() ? json_member(stored, "id") : nullptr;
    std::string id;
    if (stored_id && is_truthy(*stored_id)) {
        id = value_to_string(*stored_id);
    } else {
        id = new_uuid();
        cloud_store_set(account.app, "remoteDevice", Json{{"id", id}});
    }
    brain.cloud_link->with([&](CloudLinkState& s) { s.device_id = id; });
    return id;
}

Task<void> reconnect_task(CloudAccount& account, std::shared_ptr<Brain> brain, std::chrono::milliseconds delay) {
    co_await sleep_for(delay);
    const bool start = brain->cloud_link->with([](CloudLinkState& s) { return std::exchange(s.reconnect_pending, false); });
    // Asked again: a switch turned off just as this reconnect was arranged may have cleared the
    // flag before it was set.
    if (start && remote_control_on(*account.app.store) && cloud_is_linked(*account.app.store))
        start_device_connection(account, brain);
}

void schedule_reconnect(CloudAccount& account, const std::shared_ptr<Brain>& brain) {
    if (brain->cloud_link->with([](const CloudLinkState& s) { return s.reconnect_pending; })) return;
    if (!remote_control_on(*account.app.store) || !cloud_is_linked(*account.app.store)) return;
    const std::optional<uint64_t> wait = brain->cloud_link->with([](CloudLinkState& s) -> std::optional<uint64_t> {
        if (s.reconnect_pending) return std::nullopt;
        s.reconnect_pending = true;
        return next_reconnect_wait(s.backoff_ms);
    });
    if (!wait) return;
    const auto jitter = static_cast<uint64_t>(std::floor(random_unit_f64() * 500));
    const double scaled = static_cast<double>(*wait + jitter) * account.timings.backoff_scale;
    account.tasks.spawn("a device reconnect",
                        reconnect_task(account, brain, std::chrono::milliseconds(static_cast<int64_t>(scaled))));
}

// Ends an attempt before it was open: forget the task, say so, try again later.
void attempt_failed(CloudAccount& account, const std::shared_ptr<Brain>& brain, const std::shared_ptr<StopSignal>& mine) {
    if (!still_current(*brain, mine)) return;
    forget_connection_task(*brain, mine);
    set_cloud_link_status(account.app, "disconnected");
    schedule_reconnect(account, brain);
}

Task<void> outbox_forward_task(std::shared_ptr<CloudOutbox> outbox, std::shared_ptr<WebSocketConnection> socket) {
    while (auto text = co_await outbox->pop()) {
        if (!co_await socket->send_text(std::move(*text))) break;
    }
    // Every sender is done (the connection ended or was switched off), or a write failed.
    socket->close_in_background();
    outbox->close();
    while (outbox->try_pop()) {
    }
}

Task<void> heartbeat_task(std::shared_ptr<CloudOutbox> outbox, std::shared_ptr<Brain> brain,
                          std::chrono::milliseconds period) {
    for (;;) {
        co_await sleep_for(period);
        if (outbox->closed()) co_return;
        if (!cloud_outbox_send(*outbox, Heartbeat{agent_is_busy(*brain)})) co_return;
    }
}

Task<void> register_shares_task(CloudShareHooks hooks, std::shared_ptr<Brain> brain) {
    if (!hooks.share_list_sync) co_return;
    auto synced = co_await hooks.share_list_sync(brain);
    if (!synced) log_event("fsshare", "could not register shares on connect: {}", synced.error());
}

Task<void> device_connection_task(CloudAccount& account, std::shared_ptr<Brain> brain, std::shared_ptr<StopSignal> mine) {
    auto token = co_await account.access_token();
    if (!still_current(*brain, mine)) co_return;
    if (!token || token->empty()) {
        forget_connection_task(*brain, mine);
        set_cloud_link_status(account.app, "signed-out");
        co_return;  // the periodic re-apply tries again
    }
    // The token goes only to the cloud that issued it.
    const std::string base = cloud_token_base(*account.app.store).value_or(account.cloud_base_url());
    const std::string device_id = connection_device_id(account, *brain);
    set_cloud_link_status(account.app, "connecting");

    auto address = parse_websocket_address(device_socket_url(base));
    WebSocketOptions options;
    options.headers = {{"Authorization", "Bearer " + *token}, {"Sec-WebSocket-Protocol", "avm.v1"}};
    // Up to the largest message the cloud may send: a whole file write in one message.
    options.max_message_bytes = kDeviceFrameLimit;
    options.connect_limit = account.timings.connect_limit;
    options.ca_file = account.timings.ca_file;
    if (!address || !check_request_headers(options.headers)) {
        attempt_failed(account, brain, mine);
        co_return;
    }
    auto connected = co_await connect_websocket(account.runtime.executor(), std::move(*address), std::move(options));
    if (!connected) {
        attempt_failed(account, brain, mine);
        co_return;
    }
    std::shared_ptr<WebSocketConnection> socket = std::move(*connected);
    // A socket that has gone quiet for this long has died without a word.
    socket->set_idle_limit(account.timings.idle_limit);

    // Open: the queue is this connection's from now on, unless the switch went off while it
    // connected (its handle is gone then, and an open queue left behind would keep every later
    // connection from starting).
    auto outbox = std::make_shared<CloudOutbox>(account.runtime.executor(), account.timings.outbox_bound);
    const bool current = brain->cloud_link->with([&](CloudLinkState& s) {
        if (s.connection_task != mine) return false;
        s.outbox_sender = outbox;
        return true;
    });
    // The back-off is not reset on being let in: a cloud that accepts and drops at once would
    // be tried again every second for as long as it does so. It is reset once the connection
    // has shown that it works: the cloud said something, or it stayed up.
    const auto opened = std::chrono::steady_clock::now();
    if (!current) {
        socket->close_in_background();
        co_return;
    }
    set_cloud_link_status(account.app, "connected", Json{{"deviceId", device_id}});
    account.tasks.spawn("the device connection's sender", outbox_forward_task(outbox, socket));

    // Ends the connection as at its end; the state is touched only while it is still this
    // connection's (switching off, or a newer connection, owns it otherwise).
    auto end = [&] {
        const bool stayed = std::chrono::steady_clock::now() - opened >= account.timings.steady_after;
        const bool mine_still = brain->cloud_link->with([&](CloudLinkState& s) {
            if (s.outbox_sender != outbox) return false;
            s.outbox_sender.reset();
            if (s.connection_task == mine) s.connection_task.reset();
            if (stayed) s.backoff_ms = kFirstBackoffMs;
            return true;
        });
        outbox->close();
        if (!mine_still) return;
        set_cloud_link_status(account.app, "disconnected");
        schedule_reconnect(account, brain);
    };

    const auto id = parse_uuid(device_id);
    if (!id) {
        end();
        co_return;
    }
    cloud_outbox_send(*outbox, Hello{*id, "linux", std::string(kAppVersion), {}});
    account.tasks.spawn("registering the shares", register_shares_task(account.shares, brain));
    account.tasks.spawn("the device heartbeat", heartbeat_task(outbox, brain, account.timings.heartbeat_period));
    auto tables = std::make_shared<ConnectionTables>(account.runtime.executor(), account.shares);

    bool answered = false;
    for (;;) {
        WebSocketMessage frame = co_await socket->read();
        if (frame.kind == WebSocketMessage::Kind::binary) continue;
        if (frame.kind != WebSocketMessage::Kind::text) break;
        auto message = server_message_from_json(frame.data);
        frame.data = std::string();  // a large frame is not held beside its message
        if (!message) continue;  // not a message of ours: dropped without a word
        // The first message the cloud sends after the greeting shows that it works; a shutdown
        // does not, as it asks this computer to go.
        if (!answered && !std::holds_alternative<Shutdown>(*message)) {
            answered = true;
            brain->cloud_link->with([&](CloudLinkState& s) {
                if (s.outbox_sender == outbox) s.backoff_ms = kFirstBackoffMs;
            });
        }
        // The pieces of a file keep the socket's order: each is filed before the next frame. A
        // write refused there has had its answer and is not carried out.
        if (!co_await file_write_piece(*tables, *outbox, *message)) continue;
        account.tasks.spawn("a cloud request", account.handle_message(brain, outbox, tables, std::move(*message)));
    }
    end();
}

}  // namespace

bool remote_control_on(const Store& store) {
    const Json settings = load_settings(store);
    const Json* v = json_member(settings, "remoteControl");
    return v && v->is_string() && v->get_ref<const std::string&>() == "on";
}

std::string device_socket_url(std::string_view base) {
    std::string url(base);
    if (base.size() >= 4 && ascii_lower(base.substr(0, 4)) == "http") {
        // The rest of the scheme in lower case too ("HTTPS" gives "wss"): the socket's address is
        // read with its scheme in lower case.
        const std::string_view rest = base.substr(4);
        const size_t scheme_end = std::min(rest.find("://"), rest.size());
        url = "ws" + ascii_lower(rest.substr(0, scheme_end)) + std::string(rest.substr(scheme_end));
    }
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url + "/api/agent";
}

uint64_t next_reconnect_wait(uint64_t& backoff_ms) {
    const uint64_t b = std::max(backoff_ms, kFirstBackoffMs);
    backoff_ms = std::min(2 * b, kMaxBackoffMs);
    return std::min(b, kMaxBackoffMs);
}

void set_cloud_link_status(AppState& app, std::string_view state, Json further) {
    Json changes = app.store->store_update("local", "cloudLinkStatus", [&](std::optional<Json> current) -> std::optional<Json> {
        // Only a change is written: the same state again would be a store write and a page
        // event for nothing.
        if (current && current->is_object()) {
            Json rest = *current;
            const Json* stored_state = json_member(rest, "state");
            const bool same_state = stored_state && stored_state->is_string() && stored_state->get_ref<const std::string&>() == state;
            rest.erase("state");
            rest.erase("at");
            if (same_state && json_equal(rest, further)) return std::nullopt;
        }
        Json status = Json::object();
        status["state"] = state;
        status["at"] = now_ms();
        for (auto it = further.begin(); it != further.end(); ++it) status[it.key()] = it.value();
        return status;
    });
    notify_storage_changed(app, "local", std::move(changes));
}

void start_device_connection(CloudAccount& account, std::shared_ptr<Brain> brain) {
    auto abort = std::make_shared<StopSignal>(account.runtime.executor());
    const bool start = brain->cloud_link->with([&](CloudLinkState& s) {
        if (s.connection_task || s.outbox_sender) return false;
        s.connection_task = abort;
        return true;
    });
    // Spawned after the lock: the task may begin on this thread at once.
    if (start)
        account.tasks.spawn("the device connection",
                            until_aborted(device_connection_task(account, brain, abort), abort));
}

Task<void> sync_device_connection(CloudAccount& account, std::shared_ptr<Brain> brain) {
    if (remote_control_on(*account.app.store) && cloud_is_linked(*account.app.store)) {
        start_device_connection(account, std::move(brain));
        co_return;
    }
    struct Taken {
        std::shared_ptr<CloudOutbox> outbox;
        std::shared_ptr<StopSignal> task;
    };
    Taken taken = brain->cloud_link->with([](CloudLinkState& s) {
        s.reconnect_pending = false;
        return Taken{std::exchange(s.outbox_sender, nullptr), std::exchange(s.connection_task, nullptr)};
    });
    if (taken.outbox) {
        // An open connection ends with its close handshake: the closed queue makes its forwarder
        // send the close frame, the heartbeat finds it closed, and the reading ends with the
        // cloud's answer (or when the close runs out of time). Aborting the task instead would
        // cancel the waiting read, which breaks the socket before the close frame can go out.
        taken.outbox->close();
    } else if (taken.task) {
        taken.task->fire();  // still connecting: nothing to close yet
    }
    set_cloud_link_status(account.app, "off");
}

Task<void> CloudAccount::sync_remote_control(std::shared_ptr<Brain> brain) {
    co_await sync_device_connection(*this, std::move(brain));
}


}  // namespace velmora
