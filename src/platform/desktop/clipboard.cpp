#include "platform/desktop/clipboard.hpp"

#include <functional>
#include <memory>
#include <utility>

#include <gtk/gtk.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora {

namespace {

using ReadDone = std::function<void(Result<std::string>)>;

const char* const kNoDisplay = "There is no display, so there is no clipboard to use.";

void on_text_received(GtkClipboard*, const gchar* text, gpointer data) {
    std::unique_ptr<ReadDone> done(static_cast<ReadDone*>(data));
    (*done)(std::string(text ? text : ""));
}

}  // namespace

asio::awaitable<Result<std::string>> Clipboard::read_text() {
    return asio::async_initiate<decltype(asio::use_awaitable), void(Result<std::string>)>(
        [this](auto handler) {
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            auto done = std::make_shared<ReadDone>([h](Result<std::string> result) {
                auto ex = asio::get_associated_executor(*h);
                asio::post(ex, [h, result = std::move(result)]() mutable { (*h)(std::move(result)); });
            });
            ui_.post([done] {
                GdkDisplay* display = gdk_display_get_default();
                if (!display) {
                    (*done)(fail(kNoDisplay));
                    return;
                }
                // Asynchronous: waiting here (gtk_clipboard_wait_for_text) would run a nested
                // main loop inside whatever the GTK thread was doing.
                gtk_clipboard_request_text(gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD),
                                           on_text_received, new ReadDone(*done));
            });
        },
        asio::use_awaitable);
}

asio::awaitable<Result<void>> Clipboard::set_text(std::string text) {
    return ui_.call([text = std::move(text)]() -> Result<void> {
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return fail(kNoDisplay);
        gtk_clipboard_set_text(gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD), text.data(),
                               static_cast<gint>(text.size()));
        return {};
    });
}

}  // namespace velmora
