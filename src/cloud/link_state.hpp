#pragma once
// What the brain keeps of the link to the account cloud while the program runs.
#include <memory>
#include <optional>
#include <string>

#include "platform/async/channels.hpp"

namespace velmora {

enum class LinkFlowStatus { pending, approved, expired };

// A device link waiting for the user's approval in the account cloud.
struct LinkFlow {
    std::string flow_token;  // the flow's poll token
    // The abort switch of the flow's running poller; none until it is spawned. Dropping it
    // leaves the poller running on its own.
    std::shared_ptr<StopSignal> poll_task;
    LinkFlowStatus flow_status = LinkFlowStatus::pending;
};

// The brain's record of the link to the account cloud.
struct CloudLinkState {
    std::optional<LinkFlow> link_flow;  // only the latest flow is held
};

}  // namespace velmora
