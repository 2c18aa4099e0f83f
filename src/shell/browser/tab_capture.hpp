#pragma once
// The picture of a tab web view's visible area, for the screenshot tools and the pages'
// `tabs_capture_active`: taken on the UI thread, awaited from the runtime.
#include <chrono>
#include <string>

#include "platform/async/runtime.hpp"
#include "shell/browser/tab_host.hpp"
#include "util/result.hpp"

namespace velmora {

struct AppState;

// The capture of the web view `label`, or the reason there is none ("the active tab is not
// available" when no view has the label). A capture that takes longer than `limit` is given up.
Task<Result<TabCapture>> capture_tab(AppState& app, std::string label,
                                     std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace velmora
