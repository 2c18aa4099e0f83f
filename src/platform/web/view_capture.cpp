#include "platform/web/view_capture.hpp"

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "platform/web/web_shell.hpp"
#include "util/base64.hpp"

namespace velmora {

namespace {

struct CaptureCall {
    std::function<void(Result<ViewCapture>)> done;
    int view_width = 0;
    int view_height = 0;
};

// The snapshot as an opaque RGB picture, pixel for pixel (the surface's device scale is the
// screen's, so a 2× screen gives twice the view's size each way).
GdkPixbuf* rgb_pixbuf_of(cairo_surface_t* source) {
    cairo_surface_t* image = source;
    if (cairo_surface_get_type(source) != CAIRO_SURFACE_TYPE_IMAGE) return nullptr;
    cairo_surface_flush(image);
    const int w = cairo_image_surface_get_width(image);
    const int h = cairo_image_surface_get_height(image);
    const cairo_format_t format = cairo_image_surface_get_format(image);
    if (w <= 0 || h <= 0 || (format != CAIRO_FORMAT_ARGB32 && format != CAIRO_FORMAT_RGB24)) return nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
    if (!pixbuf) return nullptr;
    const unsigned char* data = cairo_image_surface_get_data(image);
    const int stride = cairo_image_surface_get_stride(image);
    guchar* out = gdk_pixbuf_get_pixels(pixbuf);
    const int out_stride = gdk_pixbuf_get_rowstride(pixbuf);
    for (int y = 0; y < h; ++y) {
        const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
        guchar* o = out + static_cast<size_t>(y) * out_stride;
        for (int x = 0; x < w; ++x) {
            const uint32_t p = row[x];
            o[3 * x] = static_cast<guchar>((p >> 16) & 0xff);
            o[3 * x + 1] = static_cast<guchar>((p >> 8) & 0xff);
            o[3 * x + 2] = static_cast<guchar>(p & 0xff);
        }
    }
    return pixbuf;
}

Result<std::string> jpeg_data_url(GdkPixbuf* pixbuf) {
    gchar* buffer = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    const std::string quality = std::to_string(kCaptureJpegQuality);
    if (!gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "jpeg", &error, "quality", quality.c_str(), nullptr)) {
        std::string why = error ? error->message : "the picture could not be encoded";
        if (error) g_error_free(error);
        return fail(why);
    }
    std::string url = "data:image/jpeg;base64," + base64_encode(std::string_view(buffer, size));
    g_free(buffer);
    return url;
}

// The picture's conversion and JPEG encoding, on GLib's worker threads: a full HiDPI capture
// takes tens of milliseconds that the GTK thread must not spend.
struct EncodeJob {
    cairo_surface_t* surface = nullptr;  // owned
    Result<std::string> url;
};

void free_encode_job(gpointer data) {
    auto* job = static_cast<EncodeJob*>(data);
    cairo_surface_destroy(job->surface);
    delete job;
}

void encode_in_thread(GTask* task, gpointer, gpointer data, GCancellable*) {
    auto* job = static_cast<EncodeJob*>(data);
    GdkPixbuf* pixbuf = rgb_pixbuf_of(job->surface);
    if (!pixbuf) {
        job->url = fail("the engine's picture is in a form this program does not read");
    } else {
        job->url = jpeg_data_url(pixbuf);
        g_object_unref(pixbuf);
    }
    g_task_return_boolean(task, TRUE);
}

// Back on the GTK thread, where the task was made.
void on_encoded(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<CaptureCall> call(static_cast<CaptureCall*>(data));
    auto* job = static_cast<EncodeJob*>(g_task_get_task_data(G_TASK(result)));
    if (!job->url) return call->done(fail(job->url.error()));
    call->done(ViewCapture{std::move(*job->url), call->view_width, call->view_height});
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!surface) {
        std::unique_ptr<CaptureCall> call(static_cast<CaptureCall*>(data));
        std::string why = error ? error->message : "the engine gave no picture";
        if (error) g_error_free(error);
        return call->done(fail(why));
    }
    GTask* task = g_task_new(nullptr, nullptr, on_encoded, data);
    g_task_set_task_data(task, new EncodeJob{surface, {}}, free_encode_job);
    g_task_run_in_thread(task, encode_in_thread);
    g_object_unref(task);
}

}  // namespace

void capture_view(WebShell& shell, const std::string& label, std::function<void(Result<ViewCapture>)> done) {
    WebKitWebView* view = shell.web_view(label);
    if (!view) return done(fail("the active tab is not available"));
    auto* call = new CaptureCall{std::move(done), gtk_widget_get_allocated_width(GTK_WIDGET(view)),
                                 gtk_widget_get_allocated_height(GTK_WIDGET(view))};
    webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 on_snapshot, call);
}

}  // namespace velmora
