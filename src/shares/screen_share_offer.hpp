#pragma once
// A viewer's "rtc_offer" from the account cloud: refused where no X11 display can be read, else
// answered on a new peer link and opened as the screen-share session; the viewer's first data
// channel carries its messages and frames. Also the hooks through which the cloud's device
// connection reaches the screen share, and the screen share as the running program builds it.
#include <functional>
#include <memory>

#include "cloud/device_messages.hpp"
#include "cloud/share_hooks.hpp"
#include "platform/async/runtime.hpp"
#include "shares/rtc_offer.hpp"
#include "shares/screen_share.hpp"

namespace velmora {

class Brain;

struct ScreenShareOfferOptions {
    bool use_default_stun = true;
    RtcOfferOptions rtc;
    // Asked on the blocking pool before anything else.
    std::function<bool()> display_readable;  // empty: x11_display_readable
};

// The reply for the cloud: rtc_answer {id, sdp}, or error {id, code, message} (unsupported with
// the sentence why where no X11 display can be read, else the offer's own failure).
Task<DeviceToServer> screen_share_rtc_offer(std::shared_ptr<ScreenShares> shares, RtcOffer offer,
                                            ScreenShareOfferOptions options = {});

// rtc_offer and screen_share_current_id on this screen share; once it is gone an offer is
// refused as unsupported and nothing is current.
void fill_screen_share_hooks(CloudShareHooks& hooks, std::weak_ptr<ScreenShares> shares);

// The screen share of the running program: consent through the approval sequence, the
// "screen_share" event as a brain event. `brain` gives the brain once it exists.
std::shared_ptr<ScreenShares> make_brain_screen_share(Runtime& runtime, std::function<std::shared_ptr<Brain>()> brain);

}  // namespace velmora
