#pragma once
// Linking this computer to the user's cloud account, in the manner of a device-code sign-in:
// the cloud gives a code and an approval address, the user approves the device in the web
// console, and a poller asks the cloud every few seconds whether it was approved. On approval
// the session is stored, remote control is switched on and the device connection starts.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/link_state.hpp"
#include "platform/async/runtime.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace velmora {

class Brain;
class CloudAccount;

// The name the cloud shows for this computer: COMPUTERNAME when set, else HOSTNAME when set,
// else the system's host name; trimmed, and "This computer" when the chosen value is blank.
std::string device_name();
// The rule itself, for the given values (none: the variable is unset).
std::string device_name_from(const std::optional<std::string>& computername, const std::optional<std::string>& hostname,
                             const std::string& system_host_name);

// The address of a device-link call, `path` on `base`. The link's answers carry the session's
// tokens and its polls the flow's token, so they go only over https or to this computer; any
// other base is refused with the sentence saying so.
Result<std::string> device_link_url(std::string_view base, std::string_view path);

// Starts a flow: {code, pollToken, approvalUrl, expiresInSeconds, deviceName}, or the sentence
// saying why not. Replaces any flow held before, once the cloud has answered.
Task<Result<Json>> cloud_link_start(CloudAccount& account, std::shared_ptr<Brain> brain);
// {status: "pending" | "approved" | "expired"}; a token that is not the held flow's is expired.
// A flow that ended here without a link (an answer past its bounds, an address that is not
// https) answers with the sentence that ended it.
Result<Json> cloud_link_poll(CloudAccount& account, Brain& brain, std::string_view poll_token);

// The poller of one flow (the account's `device_link_poll_task`).
Task<void> poll_device_link(CloudAccount& account, std::shared_ptr<Brain> brain, std::string poll_token,
                            uint64_t expires_at_ms);

// Records the flow's final status and removes the stored "linkFlow" when it is this flow's.
void finish_link_flow(Brain& brain, std::string_view poll_token, LinkFlowStatus status);

// The pending device link stored in "linkFlow": forgets an expired one, otherwise records it in
// the brain and spawns its poller unless the brain already holds a flow.
void resume_link_flow(Brain& brain);
// Spawns the cloud link's poller for the flow with this token and keeps its abort switch in the
// held flow while that flow is still this one's. Nothing without a cloud link.
void spawn_link_poller(Brain& brain, const std::string& token, uint64_t expires_at);

}  // namespace velmora
