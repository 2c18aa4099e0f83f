#include "platform/desktop/dialogs.hpp"

#include <gtk/gtk.h>

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "util/text.hpp"

namespace velmora {

using namespace asio::experimental::awaitable_operators;

namespace {

struct Waiting {
    DialogRequest request;
    OneShotSender<bool> answer;
};

struct WaitingFolder {
    std::string title;
    OneShotSender<FolderAnswer> answer;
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

    std::map<uint64_t, WaitingFolder> folders;

    std::map<uint64_t, Widgets> widgets;  // GTK thread only
    std::map<uint64_t, GtkFileChooserNative*> choosers;  // GTK thread only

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

    bool finish_folder(uint64_t id, FolderAnswer answer) {
        std::optional<WaitingFolder> taken;
        {
            std::lock_guard lock(mutex);
            auto it = folders.find(id);
            if (it == folders.end()) return false;
            taken.emplace(std::move(it->second));
            folders.erase(it);
        }
        taken->answer.send(std::move(answer));
        return true;
    }

    // GTK thread.
    void destroy_window(uint64_t id) {
        if (auto c = choosers.find(id); c != choosers.end()) {
            GtkFileChooserNative* chooser = c->second;
            choosers.erase(c);
            gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(chooser));
            g_object_unref(chooser);
            return;
        }
        auto it = widgets.find(id);
        if (it == widgets.end()) return;
        GtkWidget* dialog = it->second.dialog;
        widgets.erase(it);
        gtk_widget_destroy(dialog);
    }

    // GTK thread.
    void put_up(uint64_t id);
    void put_up_chooser(uint64_t id);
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

void on_folder_response(GtkNativeDialog* native, gint response, gpointer data) {
    const Link* link = static_cast<const Link*>(data);
    auto state = link->state.lock();
    if (!state) return;
    const uint64_t id = link->id;
    FolderAnswer answer;
    if (response == GTK_RESPONSE_ACCEPT) {
        answer.kind = FolderAnswer::Kind::elsewhere;
        if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(native))) {
            if (char* path = g_file_get_path(file)) {
                answer.kind = FolderAnswer::Kind::local;
                answer.path = path;
                g_free(path);
            }
            g_object_unref(file);
        }
    }
    state->finish_folder(id, std::move(answer));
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

void MessageDialogs::State::put_up_chooser(uint64_t id) {
    std::string title;
    {
        std::lock_guard lock(mutex);
        auto it = folders.find(id);
        if (it == folders.end()) return;
        title = it->second.title;
    }
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(utf8_lossy(title).c_str(), nullptr,
                                                                GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), FALSE);
    g_signal_connect_data(chooser, "response", G_CALLBACK(on_folder_response), new Link{weak_from_this(), id},
                          free_link, GConnectFlags(0));
    choosers[id] = chooser;
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

MessageDialogs::MessageDialogs(UiQueue& ui, bool windows) : state_(std::make_shared<State>(ui, windows)) {}

MessageDialogs::~MessageDialogs() {
    // The waiters see their senders dropped (a refusal); windows still up go with GTK.
    std::lock_guard lock(state_->mutex);
    state_->waiting.clear();
    state_->folders.clear();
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
    state_->finish_folder(id, FolderAnswer{});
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

OpenedFolderChooser MessageDialogs::choose_folder(const asio::any_io_executor& executor, std::string title) {
    auto [sender, receiver] = make_oneshot<FolderAnswer>(executor);
    uint64_t id;
    {
        std::lock_guard lock(state_->mutex);
        id = state_->next_id++;
        state_->folders.emplace(id, WaitingFolder{std::move(title), std::move(sender)});
    }
    if (state_->windows) state_->ui.post([state = state_, id] { state->put_up_chooser(id); });
    return OpenedFolderChooser{id, std::move(receiver)};
}

std::vector<std::string> MessageDialogs::open_folder_choosers() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> out;
    for (const auto& [id, w] : state_->folders) out.push_back(w.title);
    return out;
}

bool MessageDialogs::answer_folder(std::string path) {
    std::optional<uint64_t> chosen;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->folders.empty()) chosen = state_->folders.rbegin()->first;
    }
    if (!chosen) return false;
    // The platform's chooser cannot be driven like a button; its answer is handed over as the
    // chooser would hand it, and the chooser taken down.
    state_->finish_folder(*chosen, FolderAnswer{FolderAnswer::Kind::local, std::move(path)});
    if (state_->windows) state_->destroy_window(*chosen);
    return true;
}

namespace {

// Takes a chooser down however its wait ends.
class ChooserCloser {
public:
    ChooserCloser(MessageDialogs& dialogs, uint64_t id) : dialogs_(dialogs), id_(id) {}
    ChooserCloser(const ChooserCloser&) = delete;
    ChooserCloser& operator=(const ChooserCloser&) = delete;
    ~ChooserCloser() { dialogs_.close(id_); }

private:
    MessageDialogs& dialogs_;
    uint64_t id_;
};

}  // namespace

Task<FolderAnswer> ask_for_folder(MessageDialogs& dialogs, std::string title, std::chrono::milliseconds limit) {
    OpenedFolderChooser opened = dialogs.choose_folder(co_await asio::this_coro::executor, std::move(title));
    ChooserCloser closer(dialogs, opened.id);
    auto answer = opened.answer.get();
    auto passed = sleep_for(limit);
    auto outcome = co_await (std::move(answer) || std::move(passed));
    if (outcome.index() != 0) co_return FolderAnswer{};
    co_return std::get<0>(outcome).value_or(FolderAnswer{});
}

}  // namespace velmora
