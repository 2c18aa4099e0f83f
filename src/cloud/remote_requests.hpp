#pragma once
// The account cloud's requests to act on this computer: running a command, and what every such
// request shares: the gate on the "osAutomation" setting with its risk test, the approval's
// texts, the replies, and the table of running requests that a cancel reaches.
//
// The gate fails closed: "off" refuses, "auto" lets through what is not risky, and "ask", any
// other text, a value that is not a text and anything risky ask the person first.
#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "cloud/device_messages.hpp"
#include "cloud/link_state.hpp"
#include "platform/async/channels.hpp"
#include "platform/async/runtime.hpp"
#include "tools/risk_patterns.hpp"
#include "util/json.hpp"

namespace velmora {

class Brain;
struct ConnectionTables;

inline constexpr std::string_view kSystemControlOffRemoteText =
    "System control is turned off on this computer. The user can enable it in Settings → Behavior → System control.";
inline constexpr std::string_view kCommandPromptText = "Your AI Velmora account asked to run this on this computer:\n\n";
inline constexpr std::string_view kCommandFolderLine = "\n\nIn: ";
inline constexpr std::string_view kCommandRiskWarning =
    "\n\nThis command can delete data or change how this computer is configured.";
inline constexpr std::string_view kCommandActionLabel = "Run a command from your web account";
inline constexpr std::string_view kCommandRefusedText =
    "The person at this computer did not approve this command. Ask them what to do instead — do not try another way to "
    "run it.";
inline constexpr std::string_view kCommandCancelledText = "Cancelled before it finished.\n";
inline constexpr std::string_view kApprovalTitle = "AI Velmora — approval needed";
inline constexpr std::string_view kRequestRefusedText = "The person at this computer did not allow this.";

// What a command may keep of each output stream; beyond it the stream is cut and the result says
// truncated.
inline constexpr size_t kCommandStreamLimit = 16u * 1024u * 1024u;

enum class RemoteGate { refuse, ask, go };
// The gate for a request under the settings; `risky` asks even where the mode lets requests by.
RemoteGate remote_gate(const Json& settings, bool risky);

// The dialog text of a command's question: the command, the working folder line when cwd is not
// empty, the risk warning when it is risky.
std::string command_prompt_text(const std::string& command, const std::string& cwd, bool risky);

// The cancel signal of a running request: begin stores a new one under the id (one stored before
// under the same id is let go without being raised), cancel takes it out and raises it, end takes
// it out when it is still `mine`.
std::shared_ptr<StopSignal> remote_request_begin(Brain& brain, const std::string& id);
void remote_request_cancel(Brain& brain, const std::string& id);
void remote_request_end(Brain& brain, const std::string& id, const std::shared_ptr<StopSignal>& mine);

// Sends one short reply at once; a closed queue drops it.
void remote_reply(CloudOutbox& outbox, const DeviceToServer& message);
void remote_error(CloudOutbox& outbox, const Uuid& id, std::string_view code, std::string_view message);
// Sends a reply that may be large once the queue has room for it; a queue that closes first
// drops it.
Task<void> remote_reply_in_turn(std::shared_ptr<CloudOutbox> outbox, DeviceToServer message);

// The exec row: the gate, the question when needed, then /bin/sh -c with the command; the result
// is kept for status queries and sent. A cancel during the question takes the question back and
// starts nothing.
Task<void> remote_exec(std::shared_ptr<Brain> brain, std::shared_ptr<CloudOutbox> outbox,
                       std::shared_ptr<ConnectionTables> tables, Exec exec);

}  // namespace velmora
