#include "tools/browser/screenshots.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "brain/brain.hpp"
#include "platform/web/view_capture.hpp"
#include "shell/app_state.hpp"
#include "shell/browser/browser.hpp"
#include "tools/browser/tab_lookup.hpp"
#include "util/base64.hpp"
#include "util/js_string.hpp"

namespace velmora {

namespace {

constexpr uint8_t kMark[3] = {217, 119, 87};
constexpr size_t kNumberedLines = 60;
constexpr std::string_view kJpegPrefix = "data:image/jpeg;base64,";

constexpr uint8_t kDigits[10][7] = {
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},
};

struct PixbufRef {
    GdkPixbuf* p = nullptr;
    explicit PixbufRef(GdkPixbuf* pixbuf = nullptr) : p(pixbuf) {}
    PixbufRef(const PixbufRef&) = delete;
    PixbufRef& operator=(const PixbufRef&) = delete;
    ~PixbufRef() {
        if (p) g_object_unref(p);
    }
};

int64_t round_half_up(double v) { return static_cast<int64_t>(std::floor(v + 0.5)); }

uint32_t target_dimension(double v) {
    if (!(v > 0)) return 0;  // NaN too
    return static_cast<uint32_t>(std::min(v, 4294967295.0));
}

RgbImage from_pixbuf(GdkPixbuf* pixbuf) {
    RgbImage img;
    img.width = gdk_pixbuf_get_width(pixbuf);
    img.height = gdk_pixbuf_get_height(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const guchar* src = gdk_pixbuf_read_pixels(pixbuf);
    img.pixels.resize(static_cast<size_t>(img.width * img.height * 3));
    for (int64_t y = 0; y < img.height; ++y)
        for (int64_t x = 0; x < img.width; ++x) {
            const guchar* p = src + y * stride + x * channels;
            std::copy_n(p, 3, img.at(x, y));
        }
    return img;
}

std::optional<RgbImage> decode(const std::string& capture) {
    const size_t at = capture.find("base64,");
    const std::string payload = at == std::string::npos ? capture : capture.substr(at + 7);
    const std::string bytes = base64_decode_lenient(payload);
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    const bool written =
        !bytes.empty() && gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    std::optional<RgbImage> out;
    if (pixbuf && gdk_pixbuf_get_bits_per_sample(pixbuf) == 8) out = from_pixbuf(pixbuf);
    g_object_unref(loader);
    return out;
}

GdkPixbuf* to_pixbuf(const RgbImage& img) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, static_cast<int>(img.width),
                                       static_cast<int>(img.height));
    if (!pixbuf) return nullptr;
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    guchar* dst = gdk_pixbuf_get_pixels(pixbuf);
    for (int64_t y = 0; y < img.height; ++y)
        std::copy_n(&img.pixels[static_cast<size_t>(y * img.width * 3)], img.width * 3, dst + y * stride);
    return pixbuf;
}


std::optional<RgbImage> resized(RgbImage img, uint32_t w, uint32_t h) {
    if (img.width == 0 || img.height == 0) {
        RgbImage black;
        black.width = w;
        black.height = h;
        black.pixels.assign(static_cast<size_t>(w) * h * 3, 0);
        return black;
    }
    if (img.width == w && img.height == h) return img;
    PixbufRef source(to_pixbuf(img));
    if (!source.p) return std::nullopt;
    PixbufRef scaled(gdk_pixbuf_scale_simple(source.p, static_cast<int>(w), static_cast<int>(h), GDK_INTERP_BILINEAR));
    if (!scaled.p) return std::nullopt;
    return from_pixbuf(scaled.p);
}

std::optional<std::string> encode_jpeg_base64(const RgbImage& img) {
    PixbufRef pixbuf(to_pixbuf(img));
    if (!pixbuf.p) return std::nullopt;
    gchar* buffer = nullptr;
    gsize size = 0;
    const std::string quality = std::to_string(kCaptureJpegQuality);
    if (!gdk_pixbuf_save_to_buffer(pixbuf.p, &buffer, &size, "jpeg", nullptr, "quality", quality.c_str(), nullptr))
        return std::nullopt;
    std::string out = base64_encode(std::string_view(buffer, size));
    g_free(buffer);
    return out;
}

void set_white(RgbImage& image, int64_t x, int64_t y) {
    if (x < 0 || y < 0 || x >= image.width || y >= image.height) return;
    uint8_t* p = image.at(x, y);
    p[0] = p[1] = p[2] = 255;
}

double number_member(const Json& box, const char* key) {
    const Json* m = json_member(box, key);
    return m ? value_to_number(*m) : std::numeric_limits<double>::quiet_NaN();
}

ToolOutput text_only(std::string text) { return ToolOutput{std::move(text), std::nullopt}; }

Json image_result(std::string data) { return Json{{"mediaType", "image/jpeg"}, {"data", std::move(data)}}; }

}  // namespace

void blend_fill_rect(RgbImage& image, int64_t left, int64_t top, int64_t width, int64_t height) {
    if (width <= 0 || height <= 0) return;
    const int64_t x0 = std::max<int64_t>(left, 0);
    const int64_t y0 = std::max<int64_t>(top, 0);
    const int64_t x1 = std::min<int64_t>(left + width, image.width);
    const int64_t y1 = std::min<int64_t>(top + height, image.height);
    for (int64_t y = y0; y < y1; ++y)
        for (int64_t x = x0; x < x1; ++x) {
            uint8_t* p = image.at(x, y);
            for (int c = 0; c < 3; ++c) {
                const double v = std::round(0.05 * p[c] + 0.95 * kMark[c]);
                p[c] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
            }
        }
}

void draw_marks(RgbImage& image, const Json& boxes) {
    if (!boxes.is_array()) return;
    for (const auto& box : boxes) {
        const double fx = number_member(box, "x"), fy = number_member(box, "y");
        const double fw = number_member(box, "w"), fh = number_member(box, "h");
        if (!std::isfinite(fx) || !std::isfinite(fy) || !std::isfinite(fw) || !std::isfinite(fh)) continue;
        // Boxes come from the page: far-off numbers are clamped before any arithmetic on them.
        auto bounded = [](double v) { return std::clamp(v, -1e12, 1e12); };
        const int64_t x = round_half_up(bounded(fx)), y = round_half_up(bounded(fy));
        const int64_t w = std::max<int64_t>(round_half_up(bounded(fw)), 0);
        const int64_t h = std::max<int64_t>(round_half_up(bounded(fh)), 0);
        blend_fill_rect(image, x, y, w, 2);
        blend_fill_rect(image, x, y + h - 2, w, 2);
        blend_fill_rect(image, x, y, 2, h);
        blend_fill_rect(image, x + w - 2, y, 2, h);

        const std::string label = field_to_js_string(box, "i");
        const auto n = static_cast<int64_t>(g_utf8_strlen(label.c_str(), static_cast<gssize>(label.size())));
        const int64_t box_w = 7 * n + 6;
        const int64_t left = std::min(std::max<int64_t>(image.width - box_w, 0), std::max<int64_t>(x, 0));
        const int64_t top = std::min(std::max<int64_t>(y, 0), std::max<int64_t>(image.height - 15, 0));
        blend_fill_rect(image, left, top, box_w, 15);
        int64_t k = 0;
        for (const char* c = label.c_str(); *c; c = g_utf8_next_char(c), ++k) {
            if (*c < '0' || *c > '9') continue;
            const uint8_t* glyph = kDigits[*c - '0'];
            for (int r = 0; r < 12; ++r)
                for (int col = 0; col < 6; ++col)
                    if (glyph[(7 * r) / 12] & (1u << (4 - (5 * col) / 6)))
                        set_white(image, left + 3 + 7 * k + col, top + 1 + r);
        }
    }
}

std::vector<std::string> numbered_element_lines(const Json& boxes, size_t count) {
    std::vector<std::string> out;
    if (!boxes.is_array()) return out;
    for (size_t i = 0; i < boxes.size() && i < count; ++i)
        out.push_back(fmt::format("[{}] {}", field_to_js_string(boxes[i], "i"), field_to_js_string(boxes[i], "label")));
    return out;
}

std::string dimension_text(const Json& tab, const char* member, double number) {
    if (number != 0 && !std::isnan(number)) return number_to_text(number);
    if (const Json* m = json_member(tab, member); m && is_truthy(*m)) return js_string(*m);
    return "?";
}

std::optional<ToolOutput> render_screenshot(const std::string& capture, const Json& boxes, bool marks, double vw,
                                            double vh, int64_t limit_w, int64_t limit_h) {
    auto decoded = decode(capture);
    if (!decoded) return std::nullopt;
    uint32_t w = target_dimension(vw);
    uint32_t h = target_dimension(vh);
    // The page names the size; the view bounds it, so no page can make us allocate a huge image.
    double shown_w = vw, shown_h = vh;
    if (limit_w > 0 && w > limit_w) shown_w = w = static_cast<uint32_t>(limit_w);
    if (limit_h > 0 && h > limit_h) shown_h = h = static_cast<uint32_t>(limit_h);
    if (w == 0 || h == 0) return std::nullopt;
    auto image = resized(std::move(*decoded), w, h);
    if (!image) return std::nullopt;
    const bool with_boxes = marks && boxes.is_array() && !boxes.empty();
    if (with_boxes) draw_marks(*image, boxes);
    auto data = encode_jpeg_base64(*image);
    if (!data) return std::nullopt;

    std::string outlined, numbered;
    if (marks) {
        const size_t n = boxes.is_array() ? boxes.size() : 0;
        outlined = fmt::format(" {} elements are outlined with their index.", n);
        std::string lines;
        for (const auto& line : numbered_element_lines(boxes, kNumberedLines)) {
            if (!lines.empty()) lines += "\n";
            lines += line;
        }
        numbered = fmt::format("\n\nNumbered elements (the number is the index for click/fill):\n{}{}", lines,
                               n > kNumberedLines ? fmt::format("\n…({} more)", n - kNumberedLines) : "");
    }
    ToolOutput out;
    out.text = fmt::format("Screenshot captured ({}x{}). Coordinates map 1:1 to move_mouse and click_at.{}{}",
                           number_to_text(shown_w), number_to_text(shown_h), outlined, numbered);
    out.image = image_result(std::move(*data));
    return out;
}

Task<ToolOutput> screenshot_tool(Brain& brain, Browser& browser, Json settings, bool marks, TabCaptureFn capture,
                                 PageRequestTiming timing) {
    if (const Json* vision = json_member(settings, "visionEnabled"); vision && vision->is_boolean() && !vision->get<bool>())
        co_return text_only("Screenshots are disabled in settings.");
    const Json tab = active_tab(browser);
    if (!is_truthy(tab)) co_return text_only("No active tab found.");
    if (is_unactionable_page(tab))
        co_return text_only(fmt::format("There's no web page to capture (currently {}). Ask the user to open a website "
                                         "first, or paste the page's URL or text.",
                                        current_page_label(tab)));
    double dpr = 1, vw = 0, vh = 0;
    Json element_data;
    const auto id = tab_id_arg(tab);
    if (marks && id) {
        Json request = Json::object();
        request["action"] = "element_boxes";
        const Json answer =
            co_await request_page(brain.app, browser, static_cast<uint64_t>(*id), std::move(request), timing);
        const Json* ok = json_member(answer, "ok");
        const Json* data = json_member(answer, "data");
        if (ok && is_truthy(*ok) && data && is_truthy(*data)) {
            element_data = *data;
            dpr = number_member(element_data, "dpr");
            vw = number_member(element_data, "vw");
            vh = number_member(element_data, "vh");
        }
    }
    if (element_data.is_null() && id) {
        Json request = Json::object();
        request["action"] = "page_metrics";
        const Json answer =
            co_await request_page(brain.app, browser, static_cast<uint64_t>(*id), std::move(request), timing);
        const Json* ok = json_member(answer, "ok");
        const Json* data = json_member(answer, "data");
        if (ok && is_truthy(*ok) && data && data->is_object()) {
            dpr = number_member(*data, "dpr");
            if (dpr == 0 || std::isnan(dpr)) dpr = 1;
            vw = std::floor(number_member(*data, "vw") + 0.5);
            if (std::isnan(vw)) vw = 0;
            vh = std::floor(number_member(*data, "vh") + 0.5);
            if (std::isnan(vh)) vh = 0;
        }
    }
    const auto label = browser.tabs.active_tab_label();
    if (!label) co_return text_only("Could not capture a screenshot: no active tab.");
    auto captured = co_await capture(*label);
    if (!captured) co_return text_only(fmt::format("Could not capture a screenshot: {}.", captured.error()));
    const Json* boxes_member = json_member(element_data, "boxes");
    const Json boxes = boxes_member && boxes_member->is_array() ? *boxes_member : Json::array();

    if ((dpr > 1 || !boxes.empty()) && vw > 0 && vh > 0) {
        if (auto rendered = render_screenshot(captured->data_url, boxes, marks, vw, vh, captured->view_width,
                                              captured->view_height))
            co_return std::move(*rendered);
    }
    std::string data = captured->data_url;
    if (std::string_view(data).starts_with(kJpegPrefix)) data.erase(0, kJpegPrefix.size());
    std::string text;
    if (dpr > 1 && vw > 0 && vh > 0)
        text = fmt::format(
            "Screenshot captured ({}x{}, raw capture at {}x device pixels; downscaling failed, so divide image "
            "coordinates by {} for move_mouse and click_at).",
            number_to_text(std::floor(vw * dpr + 0.5)), number_to_text(std::floor(vh * dpr + 0.5)), number_to_text(dpr),
            number_to_text(dpr));
    else
        text = fmt::format("Screenshot captured ({}x{}). Coordinates in this image map 1:1 to move_mouse and click_at.",
                           dimension_text(tab, "width", vw), dimension_text(tab, "height", vh));
    co_return ToolOutput{std::move(text), image_result(std::move(data))};
}

}  // namespace velmora
