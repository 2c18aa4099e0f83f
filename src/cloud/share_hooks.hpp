#pragma once
// What the device connection asks of the folder shares and the screen share, which live in a
// subsystem of their own: the set-up fills these in when the shares are built in, and a missing
// one answers as this computer does without shares (an offer is refused, the rest does nothing).
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cloud/device_messages.hpp"
#include "platform/async/runtime.hpp"
#include "util/result.hpp"

namespace velmora {

class Brain;

struct CloudShareHooks {
    // Sends this computer's share list to the cloud; the sentence when that failed.
    std::function<Task<Result<void>>(std::shared_ptr<Brain>)> share_list_sync;
    // The whole of a folder-share offer: its session and consent, and the reply for the cloud
    // (fs_answer, or an error).
    std::function<Task<DeviceToServer>(std::shared_ptr<Brain>, FsOffer)> fs_offer;
    // Withdraws one share of this computer (its id, lower-case hyphenated) for the reason given.
    std::function<Task<void>(std::shared_ptr<Brain>, std::string share_id, std::string reason)> fs_revoke;
    // Ends every share session of this computer, and every share of another computer opened here.
    std::function<Task<void>(std::shared_ptr<Brain>)> share_sessions_disconnect;
    std::function<Task<void>(std::shared_ptr<Brain>)> mounts_disconnect;
    // A screen-share offer and the reply for the cloud (rtc_answer, or an error).
    std::function<Task<DeviceToServer>(std::shared_ptr<Brain>, RtcOffer)> rtc_offer;
    // The request id of the screen share running now, if one runs.
    std::function<std::optional<std::string>(Brain&)> screen_share_current_id;
};

}  // namespace velmora
