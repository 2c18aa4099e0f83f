#include "cloud/server_messages.hpp"

#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "brain/brain.hpp"
#include "brain/events.hpp"
#include "cloud/cloud_state.hpp"
#include "cloud/outside_tools.hpp"
#include "cloud/remote_files.hpp"
#include "cloud/remote_requests.hpp"
#include "platform/desktop/notifications.hpp"
#include "settings/settings.hpp"
#include "shell/app_state.hpp"
#include "tools/catalogue/remote_tools.hpp"
#include "tools/catalogue/tool_catalogues.hpp"
#include "tools/mcp_route.hpp"
#include "tools/tool_registry.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kToolCallCancelledText = "The task was cancelled.";
constexpr std::string_view kScreenShareUnsupportedText = "Screen sharing is only implemented on Windows in this build.";
constexpr std::string_view kShareNotOfferedText = "that folder is not being shared from this computer any more.";
constexpr std::string_view kShareWithdrawnText = "the share was withdrawn from your account";

Task<void> remote_tool_call(std::shared_ptr<Brain> brain, std::shared_ptr<CloudOutbox> outbox, McpCall call) {
    // The tool is found by its name alone; the server field is not needed to find it.
    const std::string id = uuid_text(call.id);
    const std::shared_ptr<StopSignal> cancel = remote_request_begin(*brain, id);
    auto run = run_outside_tool_call(brain, OutsideCaller::account, std::move(call.tool), std::move(call.args));
    auto cancelled = cancel->wait();
    auto outcome = co_await (std::move(run) || std::move(cancelled));
    remote_request_end(*brain, id, cancel);
    if (outcome.index() == 1) {
        remote_error(*outbox, call.id, "cancelled", kToolCallCancelledText);
        co_return;
    }
    DeviceToServer reply = McpResult{call.id, outside_tool_payload(std::get<0>(outcome))};
    co_await remote_reply_in_turn(std::move(outbox), std::move(reply));
}

Task<void> status_query(std::shared_ptr<CloudOutbox> outbox, std::shared_ptr<ConnectionTables> tables, StatusQuery query) {
    std::optional<CommandOutcome> found;
    {
        auto held = co_await tables->finished.lock.lock();
        found = tables->finished.find(uuid_text(query.id));
    }
    // A command still asking or running, a refused one, one let go and a tool call are all
    // unknown here.
    const RequestState state = found ? RequestState::finished : RequestState::unknown;
    DeviceToServer reply = StatusReply{query.id, state, std::move(found)};
    co_await remote_reply_in_turn(std::move(outbox), std::move(reply));
}

Task<void> fs_offer(std::shared_ptr<Brain> brain, std::shared_ptr<CloudOutbox> outbox,
                    std::shared_ptr<ConnectionTables> tables, FsOffer offer) {
    if (!tables->shares.fs_offer) {
        remote_error(*outbox, offer.id, "no_such_share", kShareNotOfferedText);
        co_return;
    }
    const DeviceToServer reply = co_await tables->shares.fs_offer(std::move(brain), std::move(offer));
    remote_reply(*outbox, reply);
}

Task<void> rtc_offer(std::shared_ptr<Brain> brain, std::shared_ptr<CloudOutbox> outbox,
                     std::shared_ptr<ConnectionTables> tables, RtcOffer offer) {
    if (!tables->shares.rtc_offer) {
        remote_error(*outbox, offer.id, "unsupported", kScreenShareUnsupportedText);
        co_return;
    }
    const DeviceToServer reply = co_await tables->shares.rtc_offer(std::move(brain), std::move(offer));
    remote_reply(*outbox, reply);
}

Task<void> fs_revoke(std::shared_ptr<Brain> brain, std::shared_ptr<ConnectionTables> tables, FsRevoke revoke) {
    if (!tables->shares.fs_revoke) co_return;
    co_await tables->shares.fs_revoke(std::move(brain), uuid_text(revoke.share), std::string(kShareWithdrawnText));
}

void stop_screen_share(Brain& brain) {
    if (brain.services.screen_share) brain.services.screen_share->screen_share_stop(brain);
}

Task<void> revoke_all(std::shared_ptr<Brain> brain, std::shared_ptr<ConnectionTables> tables) {
    // The reason is not needed: everything shared from here or opened here ends alike.
    stop_screen_share(*brain);
    if (tables->shares.share_sessions_disconnect) co_await tables->shares.share_sessions_disconnect(brain);
    if (tables->shares.mounts_disconnect) co_await tables->shares.mounts_disconnect(brain);
}

void cancel_request(Brain& brain, const ConnectionTables& tables, const Cancel& cancel) {
    const std::string id = uuid_text(cancel.id);
    if (tables.shares.screen_share_current_id)
        if (const auto current = tables.shares.screen_share_current_id(brain); current && *current == id)
            stop_screen_share(brain);
    remote_request_cancel(brain, id);
}

std::vector<ToolEntry> tool_entries(const Json& list) {
    std::vector<ToolEntry> tools;
    for (const Json& entry : list)
        tools.push_back(ToolEntry{entry.value("name", ""), entry.value("description", ""), entry["input_schema"]});
    return tools;
}

}  // namespace

// A whole file in one message, at the file requests' bound, fits a frame.
static_assert(kRemoteFileLimit <= kFileMessageBytes);

void FinishedCommands::keep(const std::string& id, CommandOutcome outcome) {
    if (auto it = entries_.find(id); it != entries_.end()) forget(it);
    order_.push_back(id);
    bytes_ += outcome.stdout_text.size() + outcome.stderr_text.size();
    entries_.emplace(id, Entry{std::move(outcome), limits.clock(), std::prev(order_.end())});
    prune();
}

std::optional<CommandOutcome> FinishedCommands::find(const std::string& id) {
    prune();
    const auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    return it->second.outcome;
}

void FinishedCommands::forget(std::map<std::string, Entry>::iterator it) {
    bytes_ -= it->second.outcome.stdout_text.size() + it->second.outcome.stderr_text.size();
    order_.erase(it->second.in_order);
    entries_.erase(it);
}

void FinishedCommands::prune() {
    const auto now = limits.clock();
    while (!order_.empty()) {
        const auto oldest = entries_.find(order_.front());
        const bool too_many = entries_.size() > limits.entries;
        const bool too_much = bytes_ > limits.bytes && entries_.size() > 1;
        const bool too_old = now - oldest->second.finished_at > limits.max_age;
        if (!too_many && !too_much && !too_old) break;
        forget(oldest);
    }
}

bool cloud_outbox_send(CloudOutbox& outbox, const DeviceToServer& message) {
    return outbox.push(device_message_to_text(message));
}

Json remote_tools_list(Brain& brain) {
    Json mcp = Json::array();
    if (const auto registry = brain.tool_registry.copy(); registry && registry->mcp_route())
        mcp = registry->mcp_route()->tool_definitions();
    return remote_tool_list(joined_tool_definitions(mcp));
}

void call_ring_notify(Brain& brain, const Uuid& call, const std::string& from) {
    const CloudDesktop desktop = brain.cloud->desktop.copy();
    // Rings that follow each other closely bring the window forward (and notify) once: a cloud
    // that rings on and on does not keep taking the screen.
    const auto now = std::chrono::steady_clock::now();
    const bool draw_attention = brain.cloud->last_ring.with([&](std::optional<std::chrono::steady_clock::time_point>& last) {
        if (last && now - *last < desktop.limits.ring_gap) return false;
        last = now;
        return true;
    });
    if (draw_attention && desktop.notifier)
        asio::post(brain.runtime.blocking_pool(),
                   [notifier = *desktop.notifier, body = fmt::format("{} is calling — open AI Velmora to answer", from)] {
                       (void)notifier.show("Incoming call", body);
                   });
    if (draw_attention && desktop.show_main_window) desktop.show_main_window();
    // The link leads to the cloud that rang, the one this connection belongs to.
    const std::string base = cloud_token_base(*brain.app.store).value_or(cloud_base_url(*brain.app.store));
    Json event = Json::object();
    event["type"] = "call_ring";
    event["call"] = uuid_text(call);
    event["from"] = from;
    event["url"] = fmt::format("{}/app/connect?call={}&from={}", base, uuid_text(call), percent_encode_all(from));
    brain.cloud->last_call_notice.with(
        [&](std::optional<CallNotice>& slot) { slot = CallNotice{event, std::chrono::steady_clock::now()}; });
    emit_brain_event(brain, std::move(event));
}

Task<void> handle_server_message(std::shared_ptr<Brain> brain, std::shared_ptr<CloudOutbox> outbox,
                                 std::shared_ptr<ConnectionTables> tables, ServerToDevice message) {
    if (auto* m = std::get_if<Exec>(&message)) {
        co_await remote_exec(std::move(brain), std::move(outbox), std::move(tables), std::move(*m));
    } else if (auto* m = std::get_if<ReadFile>(&message)) {
        co_await remote_read_file(std::move(brain), std::move(outbox), std::move(*m));
    } else if (auto* m = std::get_if<WriteFile>(&message)) {
        co_await remote_write_file(std::move(brain), std::move(outbox), std::move(tables), std::move(*m));
    } else if (auto* m = std::get_if<WriteFileChunk>(&message)) {
        co_await remote_write_chunk(std::move(brain), std::move(outbox), std::move(tables), std::move(*m));
    } else if (auto* m = std::get_if<McpCall>(&message)) {
        co_await remote_tool_call(std::move(brain), std::move(outbox), std::move(*m));
    } else if (auto* m = std::get_if<ListTools>(&message)) {
        DeviceToServer reply = ToolsList{m->id, tool_entries(remote_tools_list(*brain))};
        co_await remote_reply_in_turn(std::move(outbox), std::move(reply));
    } else if (auto* m = std::get_if<RtcOffer>(&message)) {
        co_await rtc_offer(std::move(brain), std::move(outbox), std::move(tables), std::move(*m));
    } else if (auto* m = std::get_if<FsOffer>(&message)) {
        co_await fs_offer(std::move(brain), std::move(outbox), std::move(tables), std::move(*m));
    } else if (auto* m = std::get_if<FsRevoke>(&message)) {
        co_await fs_revoke(std::move(brain), std::move(tables), *m);
    } else if (auto* m = std::get_if<CallRing>(&message)) {
        call_ring_notify(*brain, m->call, m->from);
    } else if (auto* m = std::get_if<Cancel>(&message)) {
        cancel_request(*brain, *tables, *m);
    } else if (auto* m = std::get_if<StatusQuery>(&message)) {
        co_await status_query(std::move(outbox), std::move(tables), *m);
    } else if (std::holds_alternative<Revoke>(message)) {
        // The connection and the cloud session stay as they are.
        co_await revoke_all(std::move(brain), std::move(tables));
    } else if (std::holds_alternative<Ping>(message)) {
        remote_reply(*outbox, Pong{});
    }
    // call_cancel and shutdown: nothing to do here.
}

}  // namespace velmora
