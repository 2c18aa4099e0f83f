#pragma once
// What the device connection asks of the folder shares, which live in a subsystem of their own:
// the set-up fills these in when the shares are built in, and a missing one is skipped.
#include <functional>
#include <memory>

#include "platform/async/runtime.hpp"
#include "util/result.hpp"

namespace velmora {

class Brain;

struct CloudShareHooks {
    // Sends this computer's share list to the cloud; the sentence when that failed.
    std::function<Task<Result<void>>(std::shared_ptr<Brain>)> share_list_sync;
};

}  // namespace velmora
