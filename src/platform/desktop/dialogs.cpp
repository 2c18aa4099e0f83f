#include "platform/desktop/dialogs.hpp"

#include <gtk/gtk.h>

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "util/text.hpp"

namespace velmora {

namespace {

struct Waiting {
    DialogRequest request;
    OneShotSender<bool> answer;
};

// The widgets of one dialog; touched on the GTK thread only.
struct Widgets {
    GtkWidget* dialog = nullptr;
    GtkWidget* confirm = nullptr;
    GtkWidget* refuse = nullptr;
};

}  // namespace

struct MessageDialogs::State : std::enable_shared_from_this<MessageDialogs::State> {
    State(UiQueue& ui, bool windows) : ui(ui), windows(windows) {}

    UiQueue& ui;
    const bool windows;

    mutable std::mutex mutex;
    uint64_t next_id = 1;
    std::map<uint64_t, Waiting> waiting;  // by id, so the newest is last

    std::map<uint64_t, Widgets> widgets;  // GTK thread only

    // Takes a waiting dialog out and hands it its answer; false when it was answered before.
    bool finish(uint64_t id, bool approved) {
        std::optional<Waiting> taken;
        {
            std::lock_guard lock(mutex);
            auto it = waiting.find(id);
            if (it == waiting.end()) return false;
            taken.emplace(std::move(it->second));
            waiting.erase(it);
        }
        taken->answer.send(approved);
        return true;
    }

    // GTK thread.
    void destroy_window(uint64_t id) {
        auto it = widgets.find(id);
        if (it == widgets.end()) return;
        GtkWidget* dialog = it->second.dialog;
        widgets.erase(it);
        gtk_widget_destroy(dialog);
    }

    // GTK thread.
    void put_up(uint64_t id);
};

namespace {

// What a window's signal handler needs: the state may be gone by the time the person answers.
struct Link {
    std::weak_ptr<MessageDialogs::State> state;
    uint64_t id;
};

void free_link(gpointer data, GClosure*) { delete static_cast<Link*>(data); }

void on_response(GtkDialog*, gint response, gpointer data) {
    const Link* link = static_cast<const Link*>(data);
    auto state = link->state.lock();
    if (!state) return;
    const uint64_t id = link->id;
    // GTK_RESPONSE_DELETE_EVENT (the window's close button) refuses like the other button.
    state->finish(id, response == GTK_RESPONSE_ACCEPT);
    state->destroy_window(id);
}

GtkWidget* add_button(GtkWidget* dialog, const std::string& text, gint response) {
    GtkWidget* button = gtk_dialog_add_button(GTK_DIALOG(dialog), utf8_lossy(text).c_str(), response);
    // The caller's text as it is: an underscore in it is no keyboard shortcut.
    gtk_button_set_use_underline(GTK_BUTTON(button), FALSE);
    return button;
}

}  // namespace

void MessageDialogs::State::put_up(uint64_t id) {
    DialogRequest request;
    {
        std::lock_guard lock(mutex);
        auto it = waiting.find(id);
        if (it == waiting.end()) return;  // taken down before it was shown
        request = it->second.request;
    }
    // No parent and not modal: a question from outside must not freeze the window the person is
    // working in, and several may be open at once.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                               utf8_lossy(request.text).c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), utf8_lossy(request.title).c_str());
    Widgets made;
    made.dialog = dialog;
    made.refuse = add_button(dialog, request.refuse_button, GTK_RESPONSE_REJECT);
    made.confirm = add_button(dialog, request.confirm_button, GTK_RESPONSE_ACCEPT);
    // Enter or a stray key press must not approve.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_REJECT);
    gtk_widget_grab_focus(made.refuse);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), new Link{weak_from_this(), id}, free_link,
                          GConnectFlags(0));
    widgets[id] = made;
    gtk_window_present(GTK_WINDOW(dialog));
}

MessageDialogs::MessageDialogs(UiQueue& ui, bool windows) : state_(std::make_shared<State>(ui, windows)) {}

MessageDialogs::~MessageDialogs() {
    // The waiters see their senders dropped (a refusal); windows still up go with GTK.
    std::lock_guard lock(state_->mutex);
    state_->waiting.clear();
}

OpenedDialog MessageDialogs::show(const asio::any_io_executor& executor, DialogRequest request) {
    auto [sender, receiver] = make_oneshot<bool>(executor);
    uint64_t id;
    {
        std::lock_guard lock(state_->mutex);
        id = state_->next_id++;
        state_->waiting.emplace(id, Waiting{std::move(request), std::move(sender)});
    }
    if (state_->windows) state_->ui.post([state = state_, id] { state->put_up(id); });
    return OpenedDialog{id, std::move(receiver)};
}

void MessageDialogs::close(uint64_t id) {
    state_->finish(id, false);
    // Posted after the window's own put-up, so it always finds the window made.
    if (state_->windows) state_->ui.post([state = state_, id] { state->destroy_window(id); });
}

std::vector<ShownDialog> MessageDialogs::open_dialogs() const {
    std::lock_guard lock(state_->mutex);
    std::vector<ShownDialog> out;
    for (const auto& [id, w] : state_->waiting) out.push_back(ShownDialog{id, w.request});
    return out;
}

bool MessageDialogs::answer(std::string_view button) {
    std::optional<std::pair<uint64_t, bool>> chosen;
    {
        std::lock_guard lock(state_->mutex);
        for (auto it = state_->waiting.rbegin(); it != state_->waiting.rend() && !chosen; ++it) {
            if (it->second.request.confirm_button == button) chosen.emplace(it->first, true);
            else if (it->second.request.refuse_button == button) chosen.emplace(it->first, false);
        }
    }
    if (!chosen) return false;
    const auto [id, approved] = *chosen;
    if (state_->windows) {
        auto it = state_->widgets.find(id);
        if (it != state_->widgets.end()) {
            // The button itself, so the answer takes the road of a click.
            gtk_button_clicked(GTK_BUTTON(approved ? it->second.confirm : it->second.refuse));
            return true;
        }
    }
    state_->finish(id, approved);
    return true;
}

}  // namespace velmora
