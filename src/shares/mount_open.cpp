#include "shares/mount_open.hpp"

#include <algorithm>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "cloud/session.hpp"
#include "platform/net/http_client.hpp"
#include "shares/mount_client.hpp"
#include "shares/share_mounts.hpp"
#include "shares/share_peer.hpp"
#include "shares/shares.hpp"

namespace velmora {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr const char* kMountError =
    "This computer cannot give a share a drive letter yet — set up drive support below.";

HttpHeaders bearer(const std::string& token) { return HttpHeaders{{"authorization", "Bearer " + token}}; }

std::vector<std::string> string_urls(const Json& entry) {
    std::vector<std::string> urls;
    const Json* list = json_member(entry, "urls");
    if (!list || !list->is_array()) return urls;
    for (const auto& url : *list)
        if (url.is_string()) urls.push_back(url.get<std::string>());
    return urls;
}

std::string text_or_empty(const Json& entry, std::string_view key) {
    return json_string_member(entry, key).value_or("");
}

// A half-built link is closed before the open reports its failure.
Task<Result<Json>> give_up(std::shared_ptr<PeerLink> link, std::string message) {
    if (link) co_await link->close();
    co_return fail(std::move(message));
}

}  // namespace

std::vector<IceServer> mount_merge_turn_reply(std::vector<IceServer> servers, const Json& reply) {
    const Json* entries = reply.is_object() ? json_member(reply, "ice_servers") : nullptr;
    if (!entries || !entries->is_array()) return servers;
    bool default_listed = !servers.empty();
    for (const auto& entry : *entries) {
        if (!entry.is_object()) continue;
        auto urls = string_urls(entry);
        if (urls.empty()) continue;
        const bool stun_only = std::all_of(urls.begin(), urls.end(), [](const std::string& u) { return u.starts_with("stun:"); });
        // The cloud's own STUN server stands in for the built-in one; the entries before it stay.
        if (stun_only && default_listed) {
            servers.erase(servers.begin());
            default_listed = false;
        }
        servers.push_back(IceServer{std::move(urls), text_or_empty(entry, "username"), text_or_empty(entry, "credential")});
    }
    return servers;
}

Task<std::vector<IceServer>> mount_ice_servers(const MountCloud& cloud, std::chrono::milliseconds turn_limit,
                                               std::string_view stun_host) {
    const std::string base = cloud.base();
    if (is_local_host(base)) co_return std::vector<IceServer>{};
    std::vector<IceServer> servers{IceServer{{fmt::format("stun:{}:{}", stun_host, kDefaultStunPort)}, "", ""}};
    auto token = co_await cloud.token();
    if (!token) co_return servers;
    HttpRequest request;
    request.method = "POST";
    request.url = base + "/api/device/shares/turn";
    request.headers = bearer(*token);
    request.total_timeout = turn_limit;
    auto response = co_await cloud.http->send(std::move(request));
    if (!response) co_return servers;
    auto reply = co_await response->read_json();
    if (!reply) co_return servers;
    co_return mount_merge_turn_reply(std::move(servers), *reply);
}

Task<Result<std::string>> mount_connect(const MountCloud& cloud, const std::string& share_id, const std::string& offer,
                                        std::chrono::milliseconds limit) {
    auto token = co_await cloud.token();
    if (!token) co_return fail(std::move(token.error()));
    Json body = Json::object();
    body["share_id"] = share_id;
    body["sdp"] = offer;
    HttpRequest request = HttpRequest::post_json(cloud.base() + "/api/device/shares/connect", body, bearer(*token));
    request.total_timeout = limit;
    auto response = co_await cloud.http->send(std::move(request));
    if (!response) co_return fail(fmt::format("Could not reach AI Velmora: {}", response.error()));
    const int status = response->status();
    auto reply = co_await response->read_json();
    if (!reply) co_return fail("AI Velmora returned an unexpected reply.");
    if (status < 200 || status > 299) {
        const auto message = reply->is_object() ? json_string_member(*reply, "message") : std::nullopt;
        if (message && !message->empty()) co_return fail(*message);
        co_return fail(fmt::format("AI Velmora answered {}.", status));
    }
    const auto sdp = reply->is_object() ? json_string_member(*reply, "sdp") : std::nullopt;
    if (!sdp) co_return fail("That computer sent no answer.");
    co_return *sdp;
}

Result<SessionDescription> mount_read_answer(std::string_view sdp) {
    auto description = parse_session_description(SdpKind::answer, sdp);
    if (!description) return fail(fmt::format("That computer's answer could not be read: {}", description.error()));
    return description;
}

bool sdp_has_direct_candidate(std::string_view sdp) {
    size_t start = 0;
    while (start <= sdp.size()) {
        const auto end = sdp.find('\n', start);
        const auto line = sdp.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.find("a=candidate") != std::string_view::npos && line.find("typ relay") == std::string_view::npos)
            return true;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return false;
}

std::string mount_link_kind(std::string_view local, std::string_view remote) {
    if (local.find("typ host") != std::string_view::npos && remote.find("typ host") != std::string_view::npos)
        return "local network";
    if (sdp_has_direct_candidate(local) && sdp_has_direct_candidate(remote)) return "direct";
    return "relayed";
}

void mount_gathering_wake(StopSignal& gathering) { gathering.fire(); }

void mount_connection_dropped(const std::weak_ptr<Shares>& weak, const std::string& share_id, const MountRecord* record,
                              PeerConnectionState state) {
    if (state != PeerConnectionState::failed && state != PeerConnectionState::closed) return;
    if (auto shares = weak.lock()) unmount_share(*shares, share_id, "the connection dropped", record);
}

MountPeerHandler::MountPeerHandler(std::weak_ptr<Shares> shares, std::shared_ptr<StopSignal> gathering,
                                   std::string share_id)
    : shares_(std::move(shares)), gathering_(std::move(gathering)), share_id_(std::move(share_id)) {}

void MountPeerHandler::on_ice_gathering_state(IceGatheringState state) {
    if (state == IceGatheringState::complete && gathering_) mount_gathering_wake(*gathering_);
}

void MountPeerHandler::on_connection_state(PeerConnectionState state) {
    if (state != PeerConnectionState::failed && state != PeerConnectionState::closed) return;
    auto record = seen_.with([&](Seen& seen) {
        if (!seen.dropped) seen.dropped = state;
        return seen.record.lock();
    });
    if (record) mount_connection_dropped(shares_, share_id_, record.get(), state);
}

void MountPeerHandler::attach(const std::shared_ptr<MountRecord>& record) {
    auto dropped = seen_.with([&](Seen& seen) {
        seen.record = record;
        return seen.dropped;
    });
    if (dropped) mount_connection_dropped(shares_, share_id_, record.get(), *dropped);
}

Task<Result<Json>> mount_open(std::shared_ptr<Shares> shares, MountCloud cloud, MountOpening opening,
                              std::string stun_host) {
    const MountTimings timings = shares->mounts.timings;
    const auto servers = co_await mount_ice_servers(cloud, timings.turn_limit, stun_host);
    const auto gathering_limit = servers.empty() ? timings.local_gathering_limit : timings.gathering_limit;

    auto executor = shares->runtime.executor();
    // A signal that fires before the wait below begins still ends it at once.
    auto gathering = std::make_shared<StopSignal>(executor);
    auto handler = std::make_shared<MountPeerHandler>(shares, gathering, opening.share_id);
    PeerLinkOptions options;
    options.ice_servers = servers;
    options.bind_address = "0.0.0.0:0";
    std::weak_ptr<PeerEventHandler> weak_handler = handler;
    auto created = co_await PeerLink::create(shares->runtime, std::move(options), weak_handler);
    if (!created) co_return fail(fmt::format("This computer could not open a connection: {}", created.error()));
    std::shared_ptr<PeerLink> link = std::move(*created);

    auto channel = link->create_data_channel("fs");
    if (!channel) co_return co_await give_up(link, "Could not open the file channel: the channel could not be made");
    auto offer = co_await link->create_offer();
    if (!offer) co_return co_await give_up(link, fmt::format("Could not describe this computer: {}", offer.error()));
    auto set = co_await link->set_local_description(SdpKind::offer, *offer);
    if (!set) co_return co_await give_up(link, fmt::format("Could not describe this computer: {}", set.error()));
    co_await (gathering->wait() || sleep_for(gathering_limit));
    auto local = link->local_description();
    if (!local) co_return co_await give_up(link, "this computer produced no offer");

    auto answer = co_await mount_connect(cloud, opening.share_id, *local, timings.connect_limit);
    if (!answer) co_return co_await give_up(link, std::move(answer.error()));
    auto description = mount_read_answer(*answer);
    if (!description) co_return co_await give_up(link, std::move(description.error()));
    // From here the host is held to the fingerprint of this answer.
    auto accepted = co_await link->set_remote_description(std::move(*description));
    if (!accepted)
        co_return co_await give_up(link, fmt::format("That computer's answer was refused: {}", accepted.error()));

    auto client = std::make_shared<MountClient>(executor, std::make_shared<PeerShareChannel>(channel));
    auto connection = std::make_shared<PeerShareConnection>(executor, link, handler);
    auto record = std::make_shared<MountRecord>(executor, opening.share_id, opening.label, opening.host, opening.letter,
                                                std::move(connection), std::move(client));
    mounts_insert(*shares, record);
    handler->attach(record);
    shares->tasks.spawn("fsmount reader", mount_reader_task(*shares, record));
    shares->tasks.spawn("fsmount watchdog", mount_watchdog_task(*shares, record));

    if (auto now_local = link->local_description()) {
        const std::string kind = mount_link_kind(*now_local, *answer);
        record->link.with([&](std::string& link_kind) { link_kind = kind; });
        emit_fs_mounts(*shares);
    }
    Json reply = mount_record_json(*record);
    reply["mount_error"] = kMountError;
    emit_fs_mounts(*shares);
    co_return reply;
}

}  // namespace velmora
