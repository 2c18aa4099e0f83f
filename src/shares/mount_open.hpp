#pragma once
// Opening another computer's share once it has a drive letter: this computer offers a peer link
// with the channel "fs", the account cloud carries the offer to the host and brings back its
// answer, and the opened share is listed with its reader and keep-alive running.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/channels.hpp"
#include "platform/async/runtime.hpp"
#include "platform/net/peer_link.hpp"
#include "shares/mount_records.hpp"
#include "util/json.hpp"
#include "util/locked.hpp"
#include "util/result.hpp"

namespace velmora {

class HttpClient;
class Shares;

// The account cloud as opening a share calls it.
struct MountCloud {
    std::function<std::string()> base;  // where the token may go, without a trailing "/"
    std::function<Task<Result<std::string>>()> token;
    std::shared_ptr<HttpClient> http;
};

// The ICE servers for the link: none for a cloud on this computer or a private network, else
// the built-in STUN server merged with the cloud's TURN list. A failed lookup keeps the STUN one.
Task<std::vector<IceServer>> mount_ice_servers(const MountCloud& cloud, std::chrono::milliseconds turn_limit,
                                               std::string_view stun_host);
// The cloud's "ice_servers" added to `servers`, whose first entry is the built-in STUN server:
// an entry with only "stun:" addresses takes that one's place.
std::vector<IceServer> mount_merge_turn_reply(std::vector<IceServer> servers, const Json& reply);

// Posts the offer for the share; the host's answer text, or the sentence for the person.
Task<Result<std::string>> mount_connect(const MountCloud& cloud, const std::string& share_id, const std::string& offer,
                                        std::chrono::milliseconds limit);
// The host's answer read and checked like any description from another computer.
Result<SessionDescription> mount_read_answer(std::string_view sdp);

// Whether some candidate line of the text is not relayed.
bool sdp_has_direct_candidate(std::string_view sdp);
// "local network", "direct" or "relayed", from the candidates of both descriptions.
std::string mount_link_kind(std::string_view local, std::string_view remote);

void mount_gathering_wake(StopSignal& gathering);
// A failed or closed link unmounts the share ("the connection dropped"), once Shares still exists.
void mount_connection_dropped(const std::weak_ptr<Shares>& shares, const std::string& share_id,
                              const MountRecord* record, PeerConnectionState state);

// The opening link's events: gathering complete wakes the open, a failed or closed connection
// ends the opened share. It learns its record once the share is listed; a drop that came before
// ends the record as soon as it is known.
class MountPeerHandler : public PeerEventHandler {
public:
    MountPeerHandler(std::weak_ptr<Shares> shares, std::shared_ptr<StopSignal> gathering, std::string share_id);

    void on_ice_gathering_state(IceGatheringState state) override;
    void on_connection_state(PeerConnectionState state) override;

    void attach(const std::shared_ptr<MountRecord>& record);

private:
    struct Seen {
        std::weak_ptr<MountRecord> record;
        std::optional<PeerConnectionState> dropped;
    };
    const std::weak_ptr<Shares> shares_;
    const std::shared_ptr<StopSignal> gathering_;
    const std::string share_id_;
    Locked<Seen> seen_;
};

struct MountOpening {
    std::string share_id;  // lower-case hyphenated
    std::string label;
    std::string host;
    char letter = 'A';
};

// Everything after the drive letter: the record's JSON with "mount_error", or the sentence of the
// step that failed (nothing is then left listed or open).
Task<Result<Json>> mount_open(std::shared_ptr<Shares> shares, MountCloud cloud, MountOpening opening,
                              std::string stun_host = std::string(kDefaultStunHost));

}  // namespace velmora
