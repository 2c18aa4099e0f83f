#pragma once
// Screenshots of the active tab for models that can see: the picture is brought to the page's
// own CSS pixels (what click_at and move_mouse take), and with marks every interactive element
// is outlined and numbered with the index click and fill take.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/runtime.hpp"
#include "shell/browser/page_bridge.hpp"
#include "shell/browser/tab_host.hpp"
#include "tools/tool_registry.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace velmora {

class Brain;
struct Browser;

// An 8-bit RGB picture, rows top to bottom.
struct RgbImage {
    int64_t width = 0;
    int64_t height = 0;
    std::vector<uint8_t> pixels;  // width * height * 3

    uint8_t* at(int64_t x, int64_t y) { return &pixels[static_cast<size_t>((y * width + x) * 3)]; }
};

// Paints the mark colour at 95 % over the part of the rectangle inside the picture.
void blend_fill_rect(RgbImage& image, int64_t left, int64_t top, int64_t width, int64_t height);
// Outlines each finite box and writes its index on a label box beside it.
void draw_marks(RgbImage& image, const Json& boxes);
// "[i] label" for each of the first `count` boxes.
std::vector<std::string> numbered_element_lines(const Json& boxes, size_t count);
// The size for the text: the number when it is not 0 (or NaN), else the tab's member, else "?".
std::string dimension_text(const Json& tab, const char* member, double number);

// The capture brought to vw × vh (each at most the view's real size `limit_w` × `limit_h` when
// those are positive), marked when asked: the text and the image {"mediaType", "data"}, or
// nothing when the capture cannot be read or encoded.
std::optional<ToolOutput> render_screenshot(const std::string& capture, const Json& boxes, bool marks, double vw,
                                            double vh, int64_t limit_w = 0, int64_t limit_h = 0);

// The picture of a tab web view, or the reason there is none.
using TabCaptureFn = std::function<Task<Result<TabCapture>>(std::string label)>;

Task<ToolOutput> screenshot_tool(Brain& brain, Browser& browser, Json settings, bool marks, TabCaptureFn capture,
                                 PageRequestTiming timing = {});

}  // namespace velmora
