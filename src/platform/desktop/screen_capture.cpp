#include "platform/desktop/screen_capture.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>

#include <gst/gst.h>
// After GStreamer: Xlib's macros (None, Status, Bool) must not meet its headers.
#include <X11/Xlib.h>

namespace velmora {

namespace {

void ensure_gst() {
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

bool wayland_session() { return env("XDG_SESSION_TYPE") == "wayland" || !env("WAYLAND_DISPLAY").empty(); }

struct RootSize {
    int width = 0;
    int height = 0;
};

// The root window's size, or nothing when the display does not answer.
std::optional<RootSize> root_size() {
    if (wayland_session() || env("DISPLAY").empty()) return std::nullopt;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return std::nullopt;
    const int screen = DefaultScreen(display);
    RootSize size{DisplayWidth(display, screen), DisplayHeight(display, screen)};
    XCloseDisplay(display);
    if (size.width <= 0 || size.height <= 0) return std::nullopt;
    return size;
}

// A quoted value for gst_parse_launch: the display name is the environment's, not ours.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string bus_error(GstElement* pipeline) {
    GstBus* bus = gst_element_get_bus(pipeline);
    std::string text;
    if (GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        if (error && error->message) text = error->message;
        if (error) g_error_free(error);
        gst_message_unref(message);
    }
    gst_object_unref(bus);
    return text;
}

}  // namespace

bool x11_display_readable() { return root_size().has_value(); }

struct ScreenCapture::Impl {
    ~Impl() {
        if (pipeline) {
            gst_element_set_state(pipeline, GST_STATE_NULL);
            if (encoder) gst_object_unref(encoder);
            if (sink) gst_object_unref(sink);
            gst_object_unref(pipeline);
        }
    }
    GstElement* pipeline = nullptr;
    GstElement* encoder = nullptr;
    GstElement* sink = nullptr;
    uint16_t width = 0, height = 0;
    uint32_t quality = 0;
};

ScreenCapture::ScreenCapture(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ScreenCapture::~ScreenCapture() = default;

Result<std::unique_ptr<ScreenCapture>> ScreenCapture::open(uint32_t size_limit, uint32_t fps) {
    const auto root = root_size();
    if (!root) return fail("no X11 display can be read here");
    ensure_gst();
    const uint32_t limit = std::clamp<uint32_t>(size_limit, 16, 65535);
    const int longer = std::max(root->width, root->height);
    double scale = longer > static_cast<int>(limit) ? static_cast<double>(limit) / longer : 1.0;
    auto scaled = [&](int side) { return std::max(1, static_cast<int>(std::lround(side * scale))); };
    auto impl = std::make_unique<Impl>();
    impl->width = static_cast<uint16_t>(std::min(scaled(root->width), 65535));
    impl->height = static_cast<uint16_t>(std::min(scaled(root->height), 65535));
    // The source reads at the highest rate asked for; the sink keeps only the newest picture, so
    // a caller that pulls more slowly never sees an old one.
    const std::string description =
        "ximagesrc display-name=" + quoted(env("DISPLAY")) + " use-damage=false show-pointer=true ! video/x-raw,framerate=" +
        std::to_string(std::clamp<uint32_t>(fps, 1, 30)) + "/1 ! videoscale ! video/x-raw,width=" + std::to_string(impl->width) +
        ",height=" + std::to_string(impl->height) + ",pixel-aspect-ratio=1/1 ! videoconvert ! jpegenc name=encoder ! " +
        "appsink name=sink max-buffers=1 drop=true sync=false";
    GError* error = nullptr;
    impl->pipeline = gst_parse_launch(description.c_str(), &error);
    if (error) {
        std::string text = error->message ? error->message : "the capture pipeline could not be built";
        g_error_free(error);
        if (impl->pipeline) gst_object_unref(impl->pipeline);
        impl->pipeline = nullptr;
        return fail(text);
    }
    impl->encoder = gst_bin_get_by_name(GST_BIN(impl->pipeline), "encoder");
    impl->sink = gst_bin_get_by_name(GST_BIN(impl->pipeline), "sink");
    if (!impl->encoder || !impl->sink) return fail("the capture pipeline lacks its encoder or sink");
    if (gst_element_set_state(impl->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        std::string text = bus_error(impl->pipeline);
        return fail(text.empty() ? "the screen capture would not start" : text);
    }
    return std::make_unique<ScreenCapture>(std::move(impl));
}

Result<CapturedFrame> ScreenCapture::grab(uint32_t quality, std::chrono::milliseconds limit) {
    quality = std::clamp<uint32_t>(quality, 1, 100);
    if (quality != impl_->quality) {
        g_object_set(impl_->encoder, "quality", static_cast<gint>(quality), nullptr);
        impl_->quality = quality;
    }
    GstSample* sample = nullptr;
    const GstClockTime timeout = static_cast<GstClockTime>(limit.count()) * GST_MSECOND;
    g_signal_emit_by_name(impl_->sink, "try-pull-sample", timeout, &sample);
    if (!sample) {
        std::string text = bus_error(impl_->pipeline);
        return fail(text.empty() ? "the screen capture gave no picture" : text);
    }
    CapturedFrame frame;
    frame.width = impl_->width;
    frame.height = impl_->height;
    if (GstBuffer* buffer = gst_sample_get_buffer(sample)) {
        GstMapInfo map;
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            frame.jpeg.assign(reinterpret_cast<const char*>(map.data), map.size);
            gst_buffer_unmap(buffer, &map);
        }
    }
    gst_sample_unref(sample);
    if (frame.jpeg.empty()) return fail("the screen capture gave an empty picture");
    return frame;
}

}  // namespace velmora
