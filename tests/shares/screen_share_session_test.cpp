// The screen share end to end on this test's Xvfb display, inside its own private network: a test
// viewer offers through the cloud's path, the person here agrees, and the viewer receives the
// consent and then pictures of the screen, scaled, with the rectangle the test drew over it.
#include <cstdint>
#include <variant>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "platform/desktop/screen_capture.hpp"
#include "shares/screen_share_fixture.hpp"
#include "shares/screen_share_offer.hpp"
#include "support/private_network.hpp"
#include "support/run_task.hpp"
#include "support/share_consumer.hpp"

// Last: Xlib's macros (None, Status, Bool) would break GoogleTest's headers.
#include <X11/Xlib.h>

namespace velmora::testing {
namespace {

uint32_t be(const std::string& bytes, size_t at, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

struct Picture {
    uint32_t number = 0, width = 0, height = 0;
    std::string jpeg;
};

// Covers the whole screen with a black window of the test's own with a red rectangle over its
// middle half. Other tests of this binary share the display and may leave windows on it; an
// override-redirect window mapped last lies over them all, and what the root window shows is
// what the capture reads. The window lives until the display connection is closed.
Display* draw_over_screen() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return nullptr;
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    const int w = DisplayWidth(display, screen), h = DisplayHeight(display, screen);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = BlackPixel(display, screen);
    const Window cover = XCreateWindow(display, root, 0, 0, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                                       CWOverrideRedirect | CWBackPixel, &attributes);
    XSelectInput(display, cover, ExposureMask);
    XMapRaised(display, cover);
    // Drawn once the window is on the screen, or the drawing is lost.
    XEvent event;
    XWindowEvent(display, cover, ExposureMask, &event);
    GC gc = XCreateGC(display, cover, 0, nullptr);
    XSetForeground(display, gc, BlackPixel(display, screen));
    XFillRectangle(display, cover, gc, 0, 0, w, h);
    XSetForeground(display, gc, 0xff0000);  // a TrueColor visual of depth 24
    XFillRectangle(display, cover, gc, w / 4, h / 4, w / 2, h / 2);
    // The pointer is drawn too: out of the way, in a corner.
    XWarpPointer(display, None, root, 0, 0, 0, 0, 2, 2);
    XSync(display, False);
    XFreeGC(display, gc);
    return display;
}

struct Rgb {
    int r, g, b;
};
Rgb pixel(GdkPixbuf* pixbuf, int x, int y) {
    const guchar* p = gdk_pixbuf_get_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf) +
                      x * gdk_pixbuf_get_n_channels(pixbuf);
    return {p[0], p[1], p[2]};
}

class ScreenShareLive : public ScreenShareFixture {
protected:
    ScreenShareLive() {
        shares = std::make_shared<ScreenShares>(runtime, approver.asker(), [] {}, ScreenShareTimings{});
    }
    ~ScreenShareLive() override {
        shares->stop(std::chrono::seconds(5));
        eventually([] { return PeerLink::live_pipelines() == 0; });
    }

    Task<std::shared_ptr<ShareConsumer>> connect() {
        ShareConsumer::Options options;
        options.label = "screen";
        auto started = co_await ShareConsumer::start(runtime, options);
        if (!started) throw std::runtime_error(started.error());
        auto viewer = *started;
        RtcOffer offer;
        offer.id = *parse_uuid(kScreenId);
        offer.sdp = viewer->offer();
        offer.viewer = "Laptop";
        offer.control = true;
        ScreenShareOfferOptions options_here;
        options_here.use_default_stun = false;
        const DeviceToServer reply = co_await screen_share_rtc_offer(shares, std::move(offer), options_here);
        const auto* answer = std::get_if<RtcAnswer>(&reply);
        if (!answer) throw std::runtime_error("no rtc_answer: " + device_message_to_text(reply));
        auto accepted = co_await viewer->accept(answer->sdp);
        if (!accepted) throw std::runtime_error(accepted.error());
        co_return viewer;
    }

    // The next whole picture: its header, then as many messages as its length says.
    static Task<std::optional<Picture>> next_picture(ShareConsumer& viewer) {
        auto first = co_await viewer.receive_message(10s);
        if (!first || !first->binary || first->data.size() < 16 || first->data.substr(0, 4) != "VSF1") co_return std::nullopt;
        Picture p;
        p.number = be(first->data, 4, 4);
        p.width = be(first->data, 8, 2);
        p.height = be(first->data, 10, 2);
        const uint32_t length = be(first->data, 12, 4);
        p.jpeg = first->data.substr(16);
        while (p.jpeg.size() < length) {
            auto more = co_await viewer.receive_message(10s);
            if (!more || !more->binary || more->data.size() > 65536) co_return std::nullopt;
            p.jpeg += more->data;
        }
        if (p.jpeg.size() != length) co_return std::nullopt;
        co_return p;
    }
};

TEST_F(ScreenShareLive, ViewerGetsConsentThenScaledPicturesOfTheRootWindowUntilTheStop) {
    VELMORA_IN_PRIVATE_NETWORK();
    ASSERT_TRUE(x11_display_readable()) << "the session's display";
    Display* cover = draw_over_screen();
    ASSERT_NE(cover, nullptr);
    struct CloseDisplay {
        Display* display;
        ~CloseDisplay() { XCloseDisplay(display); }
    } close_cover{cover};
    auto viewer = run_task(runtime, connect());
    ASSERT_TRUE(run_task(runtime, viewer->opened(10s)));

    auto consent = run_task(runtime, viewer->receive_message(10s));
    ASSERT_TRUE(consent);
    EXPECT_FALSE(consent->binary);
    Json told = Json::parse(consent->data);
    EXPECT_EQ(told["t"], "consent");
    EXPECT_EQ(told["granted"], true);
    EXPECT_EQ(told["control"], false) << "control is never granted";
    ASSERT_EQ(approver.asked().size(), 1u);

    std::optional<Picture> last;
    for (int i = 0; i < 3; ++i) {
        auto picture = run_task(runtime, next_picture(*viewer));
        ASSERT_TRUE(picture) << "picture " << i;
        if (last) EXPECT_GT(picture->number, last->number);
        // Xvfb's 1920×1080 screen, its longer side brought down to 1280.
        EXPECT_EQ(picture->width, 1280u);
        EXPECT_EQ(picture->height, 720u);
        last = std::move(picture);
    }
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("jpeg", nullptr);
    ASSERT_TRUE(gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(last->jpeg.data()), last->jpeg.size(), nullptr));
    ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    ASSERT_NE(pixbuf, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 1280);
    EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), 720);
    struct Probe {
        int x, y;
        bool red;
    };
    for (auto [x, y, red] : std::initializer_list<Probe>{
             {500, 300, true}, {330, 190, true}, {950, 530, true},  // inside the rectangle
             {100, 100, false}, {1200, 700, false}, {310, 360, false}, {640, 550, false}}) {
        const Rgb c = pixel(pixbuf, x, y);
        if (red) EXPECT_TRUE(c.r > 200 && c.g < 60 && c.b < 60) << x << "," << y << ": " << c.r << " " << c.g << " " << c.b;
        else EXPECT_TRUE(c.r < 60 && c.g < 60 && c.b < 60) << x << "," << y << ": " << c.r << " " << c.g << " " << c.b;
    }
    g_object_unref(loader);

    screen_share_stop(*shares);
    EXPECT_FALSE(screen_share_current_id(*shares));
    // What was already on its way may still arrive; then nothing more.
    for (int i = 0; i < 64; ++i)
        if (!run_task(runtime, viewer->receive_message(300ms))) break;
    EXPECT_FALSE(run_task(runtime, viewer->receive_message(1500ms))) << "a frame after the stop";
    run_task(runtime, viewer->close());
}

TEST_F(ScreenShareLive, ViewerThatClosesItsChannelEndsTheSession) {
    VELMORA_IN_PRIVATE_NETWORK();
    auto viewer = run_task(runtime, connect());
    ASSERT_TRUE(run_task(runtime, viewer->opened(10s)));
    ASSERT_TRUE(run_task(runtime, viewer->receive_message(10s)));  // the consent
    ASSERT_TRUE(run_task(runtime, next_picture(*viewer)));
    EXPECT_EQ(screen_share_current_id(*shares), kScreenId);
    viewer->close_channel();
    // Its capture would otherwise run on until the window ends.
    EXPECT_TRUE(eventually([&] { return !screen_share_current_id(*shares); }, 15s));
    run_task(runtime, viewer->close());
}

}  // namespace
}  // namespace velmora::testing
