#pragma once
// The pages' share commands: share_list, share_create, share_remove and share_set_mode on this
// computer's share list. Each answers "The brain is not ready yet." until the brain's start-up
// has done its work (after reading shareId where it has one).
#include <chrono>
#include <functional>
#include <memory>

namespace velmora {

class Brain;
class CommandTable;
class Shares;

// The brain once it is set up, else none.
using ShareBrainLookup = std::function<std::shared_ptr<Brain>()>;

struct ShareCommandTimings {
    std::chrono::milliseconds picker_limit{240000};  // the folder chooser's answer
    std::chrono::milliseconds sync_limit{10000};     // one sync of the list with the cloud
};

void add_share_commands(CommandTable& table, std::shared_ptr<Shares> shares, ShareBrainLookup brain,
                        ShareCommandTimings timings = {});

}  // namespace velmora
