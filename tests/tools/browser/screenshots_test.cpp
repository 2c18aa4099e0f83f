// Preparing a tab's picture for the model: brought to the page's CSS size, bounded by the real
// view, outlined and numbered.
#include "tools/browser/screenshots.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include <gtest/gtest.h>

#include "util/base64.hpp"

namespace velmora {
namespace {

// A JPEG data URL of a plain picture of that size and colour.
std::string capture_of(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
    GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
    gdk_pixbuf_fill(p, (uint32_t(r) << 24) | (uint32_t(g) << 16) | (uint32_t(b) << 8) | 0xff);
    gchar* buf = nullptr;
    gsize size = 0;
    EXPECT_TRUE(gdk_pixbuf_save_to_buffer(p, &buf, &size, "jpeg", nullptr, "quality", "90", nullptr));
    std::string url = "data:image/jpeg;base64," + base64_encode(std::string_view(buf, size));
    g_free(buf);
    g_object_unref(p);
    return url;
}

struct Size { int w = 0, h = 0; };
Size size_of(const Json& image) {
    const std::string bytes = base64_decode_lenient(image["data"].get<std::string>());
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    Size s;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        GdkPixbuf* p = gdk_pixbuf_loader_get_pixbuf(loader);
        s = {gdk_pixbuf_get_width(p), gdk_pixbuf_get_height(p)};
    }
    g_object_unref(loader);
    return s;
}

RgbImage white(int64_t w, int64_t h) {
    RgbImage img;
    img.width = w;
    img.height = h;
    img.pixels.assign(static_cast<size_t>(w * h * 3), 255);
    return img;
}

std::array<int, 3> px(RgbImage& img, int64_t x, int64_t y) {
    const uint8_t* p = img.at(x, y);
    return {p[0], p[1], p[2]};
}

TEST(Screenshots, ADoubleDensityCaptureBecomesThePagesSize) {
    auto out = render_screenshot(capture_of(1600, 1200, 10, 200, 10), Json::array(), false, 800, 600, 800, 600);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->text, "Screenshot captured (800x600). Coordinates map 1:1 to move_mouse and click_at.");
    ASSERT_TRUE(out->image);
    EXPECT_EQ((*out->image)["mediaType"], "image/jpeg");
    const Size s = size_of(*out->image);
    EXPECT_EQ(s.w, 800);
    EXPECT_EQ(s.h, 600);
    EXPECT_FALSE(render_screenshot("data:image/jpeg;base64,!!!", Json::array(), false, 800, 600));
    EXPECT_FALSE(render_screenshot(capture_of(10, 10, 0, 0, 0), Json::array(), false, 0, 600));
}

TEST(Screenshots, TheSizeAPageReportsIsBoundedByTheRealView) {
    // Without the bound this asks for a picture of a billion pixels each way.
    auto out = render_screenshot(capture_of(1800, 1400, 0, 0, 0), Json::array(), false, 1e9, 1e9, 900, 700);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->text, "Screenshot captured (900x700). Coordinates map 1:1 to move_mouse and click_at.");
    const Size s = size_of(*out->image);
    EXPECT_EQ(s.w, 900);
    EXPECT_EQ(s.h, 700);
}

TEST(Screenshots, MarksOutlineEachBoxAndNumberIt) {
    RgbImage img = white(100, 60);
    draw_marks(img, Json::array({Json{{"i", 7}, {"x", 10.5}, {"y", 20}, {"w", 40}, {"h", 30}}, Json{{"i", 1}, {"x", 5}}}));
    const std::array<int, 3> mark{219, 126, 95};  // round(0.05 × 255 + 0.95 × mark)
    EXPECT_EQ(px(img, 11, 40), mark) << "drawn from column 11";
    EXPECT_EQ(px(img, 30, 21), mark) << "top edge";
    EXPECT_EQ(px(img, 10, 40), (std::array<int, 3>{255, 255, 255}));
    EXPECT_EQ(px(img, 40, 49), mark) << "bottom edge";
    EXPECT_EQ(px(img, 50, 40), mark) << "right edge";
    EXPECT_EQ(px(img, 30, 40), (std::array<int, 3>{255, 255, 255})) << "inside";
    // Label box 13 × 15 at (11, 20); the 7's top row is white from column 14 to 19 on row 21.
    EXPECT_EQ(px(img, 14, 21), (std::array<int, 3>{255, 255, 255}));
    EXPECT_EQ(px(img, 13, 30), mark);
    // Where the label box lies over the outline, both are painted.
    EXPECT_EQ(px(img, 11, 20), (std::array<int, 3>{217, 119, 87}));
    EXPECT_EQ(px(img, 23, 30), mark) << "inside the label box, right of the digit";

    RgbImage black;
    black.width = 4;
    black.height = 4;
    black.pixels.assign(48, 0);
    blend_fill_rect(black, -2, -2, 3, 3);
    EXPECT_EQ(px(black, 0, 0), (std::array<int, 3>{206, 113, 83}));
    EXPECT_EQ(px(black, 1, 1), (std::array<int, 3>{0, 0, 0}));
}

TEST(Screenshots, TheTextNumbersAtMostSixtyElements) {
    Json boxes = Json::array();
    for (int i = 0; i < 61; ++i) boxes.push_back(Json{{"i", i}, {"x", 0}, {"y", 0}, {"w", 5}, {"h", 5}, {"label", "e" + std::to_string(i)}});
    boxes.push_back(Json{{"i", 61}});  // no size: counted, not drawn
    auto out = render_screenshot(capture_of(200, 100, 0, 0, 0), boxes, true, 200, 100, 200, 100);
    ASSERT_TRUE(out);
    std::string want = "Screenshot captured (200x100). Coordinates map 1:1 to move_mouse and click_at. 62 elements are "
                       "outlined with their index.\n\nNumbered elements (the number is the index for click/fill):\n";
    for (int i = 0; i < 60; ++i) want += (i ? "\n" : "") + std::string("[") + std::to_string(i) + "] e" + std::to_string(i);
    want += "\n…(2 more)";
    EXPECT_EQ(out->text, want);
    EXPECT_EQ(numbered_element_lines(Json::array({Json::object()}), 5), std::vector<std::string>{"[undefined] undefined"});
    EXPECT_EQ(dimension_text(Json{{"width", 640}}, "width", 0), "640");
    EXPECT_EQ(dimension_text(Json::object(), "height", 0), "?");
    EXPECT_EQ(dimension_text(Json::object(), "height", 600), "600");
}

}  // namespace
}  // namespace velmora
