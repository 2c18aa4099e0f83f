#include "shares/mount_client.hpp"

#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "platform/log.hpp"
#include "shares/share_mounts.hpp"
#include "shares/shares.hpp"

namespace velmora {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kLog = "fsmount";
constexpr const char* kConnectionClosed = "the connection closed";
constexpr int kFailedPingsLimit = 3;

// The code of an Error reply, which is all a caller needs of it.
std::string error_code_of(const FsrpcFrame& frame) {
    auto payload = parse_json(frame.payload);
    if (payload && payload->is_object()) {
        if (const Json* code = json_member(*payload, "code"); code && code->is_string()) return code->get<std::string>();
    }
    return "unreadable";
}

// The Open request's own outcome is not used: the host answers it with a pushed Grant.
Task<void> send_open(std::shared_ptr<MountClient> client, std::string share, std::chrono::milliseconds limit) {
    Json payload = Json::object();
    payload["share"] = std::move(share);
    co_await mount_rpc_request(std::move(client), FsrpcKind::Open, std::move(payload), limit);
}

void apply_grant(Shares& shares, MountRecord& record, const FsrpcFrame& frame) {
    auto payload = parse_json(frame.payload);
    if (payload && payload->is_object()) {
        if (const Json* writable = json_member(*payload, "writable"); writable && writable->is_boolean())
            record.writable.store(writable->get<bool>());
        if (const Json* granted = json_member(*payload, "granted"); granted && granted->is_boolean() && granted->get<bool>()) {
            record.granted.store(true);
            if (record.mounted.load())
                set_share_note(shares, fmt::format("“{}” is open as {}:", record.label, record.letter));
        }
    }
    emit_fs_mounts(shares);
}

std::string notice_reason(const FsrpcFrame& frame) {
    auto payload = parse_json(frame.payload);
    if (payload && payload->is_object()) {
        if (const Json* reason = json_member(*payload, "reason"); reason && reason->is_string())
            return reason->get<std::string>();
    }
    return "that computer stopped sharing it";
}

// A reply for a waiting request goes to it and nowhere else.
bool deliver_reply(MountClient& client, FsrpcFrame& frame) {
    if (frame.id == 0) return false;
    auto slot = client.pending.with([&](std::map<uint32_t, OneShotSender<FsrpcFrame>>& slots) -> std::optional<OneShotSender<FsrpcFrame>> {
        const auto it = slots.find(frame.id);
        if (it == slots.end()) return std::nullopt;
        auto out = std::move(it->second);
        slots.erase(it);
        return out;
    });
    if (!slot) return false;
    slot->send(std::move(frame));  // a waiter that has gone just misses it
    return true;
}

}  // namespace

void pending_reply_remove(MountClient& client, uint32_t id) {
    auto dropped = client.pending.with([&](std::map<uint32_t, OneShotSender<FsrpcFrame>>& slots) {
        std::optional<OneShotSender<FsrpcFrame>> out;
        if (const auto it = slots.find(id); it != slots.end()) {
            out.emplace(std::move(it->second));
            slots.erase(it);
        }
        return out;
    });
}

Task<Result<FsrpcFrame>> mount_rpc_request(std::shared_ptr<MountClient> client, FsrpcKind kind, Json payload,
                                           std::chrono::milliseconds limit) {
    if (client->closed()) co_return fail("the connection to that computer is closed");
    const uint32_t id = client->next_id.fetch_add(1);
    auto slot = make_oneshot<FsrpcFrame>(client->executor);
    OneShotSender<FsrpcFrame> sender = std::move(slot.first);
    OneShotReceiver<FsrpcFrame> receiver = std::move(slot.second);
    auto replaced = client->pending.with([&](std::map<uint32_t, OneShotSender<FsrpcFrame>>& slots) {
        std::optional<OneShotSender<FsrpcFrame>> out;
        if (auto it = slots.find(id); it != slots.end()) {
            out.emplace(std::move(it->second));
            it->second = std::move(sender);
        } else {
            slots.emplace(id, std::move(sender));
        }
        return out;
    });
    replaced.reset();
    // A close that came meanwhile dropped the slots before this one was stored.
    if (client->closed()) {
        pending_reply_remove(*client, id);
        co_return fail("the connection to that computer is closed");
    }
    const bool sent = co_await client->channel->send(rpc_frame_encode(rpc_frame_new(id, kind, payload)));
    if (!sent) {
        pending_reply_remove(*client, id);
        co_return fail("could not reach that computer");
    }
    auto outcome = co_await (receiver.get() || sleep_for(limit));
    if (outcome.index() == 1) {
        pending_reply_remove(*client, id);
        co_return fail("that computer did not answer");
    }
    auto frame = std::get<0>(std::move(outcome));
    if (!frame) co_return fail(kConnectionClosed);
    if (frame->kind == FsrpcKind::Error) co_return fail(error_code_of(*frame));
    co_return std::move(*frame);
}

Task<void> mount_reader_task(Shares& shares, std::shared_ptr<MountRecord> record) {
    auto& channel = *record->client->channel;
    for (;;) {
        auto next = co_await (channel.next_event() || record->stop.wait());
        if (next.index() == 1 || record->client->closed()) {
            unmount_share(shares, record->share, kConnectionClosed, record.get());
            co_return;
        }
        auto event = std::get<0>(std::move(next));
        switch (event.type) {
            case ShareChannelEvent::Type::opened:
                shares.tasks.spawn("fsmount open", send_open(record->client, record->share, shares.mounts.timings.reply_limit));
                break;
            case ShareChannelEvent::Type::message: {
                auto decoded = rpc_frame_decode(event.bytes);
                if (!decoded.frame) {
                    log_event(kLog, "malformed reply: {}", fsrpc_decode_error_text(decoded.error));
                    unmount_share(shares, record->share, kConnectionClosed, record.get());
                    co_return;
                }
                if (deliver_reply(*record->client, *decoded.frame)) break;
                if (decoded.frame->kind == FsrpcKind::Grant) {
                    apply_grant(shares, *record, *decoded.frame);
                } else if (decoded.frame->kind == FsrpcKind::Notice) {
                    const std::string reason = notice_reason(*decoded.frame);
                    record->ended.with([&](std::optional<std::string>& ended) { ended = reason; });
                    unmount_share(shares, record->share, reason, record.get());
                    co_return;
                }
                break;
            }
            case ShareChannelEvent::Type::closed:
                unmount_share(shares, record->share, kConnectionClosed, record.get());
                co_return;
            case ShareChannelEvent::Type::other:
                break;
        }
    }
}

Task<void> mount_watchdog_task(Shares& shares, std::shared_ptr<MountRecord> record) {
    const auto period = shares.mounts.timings.ping_period;
    const auto limit = shares.mounts.timings.reply_limit;
    int failed = 0;
    for (;;) {
        auto woke = co_await (record->stop.wait() || sleep_for(period));
        if (woke.index() == 0) {
            if (auto ended = record->ended.copy()) {
                set_share_note(shares, *ended);
                unmount_share(shares, record->share, *ended, record.get());
            }
            co_return;
        }
        if (record->stop.fired() || record->client->closed()) co_return;
        auto pong = co_await mount_rpc_request(record->client, FsrpcKind::Ping, Json::object(), limit);
        if (pong) {
            failed = 0;
        } else if (++failed >= kFailedPingsLimit) {
            unmount_share(shares, record->share, "that computer stopped answering", record.get());
            co_return;
        }
    }
}

}  // namespace velmora
