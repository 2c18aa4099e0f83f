#pragma once
// Registers the browser tools (tabs, page reading and actions, screenshots, image upload) in
// the tool table, bound to the browser they act on and the brain they act through.
#include <memory>

#include "shell/browser/page_bridge.hpp"
#include "tools/browser/image_upload.hpp"
#include "tools/browser/screenshots.hpp"
#include "tools/browser/tab_tools.hpp"
#include "tools/tool_registry.hpp"

namespace velmora {

class Brain;
struct Browser;

struct BrowserToolOptions {
    // Asked before a file is read from the disk for upload_image.
    SystemActionGate gate;
    // The tab picture; empty: the shell's capture of the tab web view.
    TabCaptureFn capture;
    TabToolTimings timings;
    PageRequestTiming page_timing;
};

// list_tabs, open_tab, switch_tab, close_tab, navigate, go_back, get_current_url, wait,
// read_page, click, fill, select_option, press_key, scroll, click_at, move_mouse, find_text,
// read_selection, screenshot, screenshot_elements, upload_image.
void add_browser_tools(ToolRegistry& registry, std::shared_ptr<Brain> brain, Browser& browser,
                       BrowserToolOptions options = {});

}  // namespace velmora
