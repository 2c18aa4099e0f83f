#pragma once
// Questions to the person at this computer in a window of their own: a non-modal message dialog
// with the caller's title, text and two buttons, put up on the GTK thread without waiting for
// it, its answer handed to whoever asked through a one-shot channel. Only the confirming button
// approves: the other button, the window's close button and the caller taking the dialog down
// all refuse, and a dialog dropped at exit sends nothing, which its asker reads as a refusal.
//
// The same holds for a folder chooser (the platform's own, GtkFileChooserNative): only a folder
// chosen in it answers; cancelling, closing it or the caller taking it down answer nothing.
//
// Callable from any thread, apart from answer() and answer_folder() with windows on screen (the
// GTK thread, where the test hook runs them).
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "platform/async/channels.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/ui_queue.hpp"

namespace velmora {

struct DialogRequest {
    std::string title;
    std::string text;
    std::string confirm_button;
    std::string refuse_button;
};

// A dialog still waiting for its answer.
struct ShownDialog {
    uint64_t id = 0;
    DialogRequest request;
};

// A dialog just put up: its id, to take it down, and its answer, true only for the confirming
// button.
struct OpenedDialog {
    uint64_t id = 0;
    OneShotReceiver<bool> answer;
};

// What a folder chooser gave.
struct FolderAnswer {
    enum class Kind { none, local, elsewhere };
    Kind kind = Kind::none;  // nothing chosen; a folder of this computer; a place with no local path
    std::string path;        // of a local folder
};

struct OpenedFolderChooser {
    uint64_t id = 0;  // taken down with close()
    OneShotReceiver<FolderAnswer> answer;
};

class MessageDialogs {
public:
    // `windows` false keeps the dialogs and their answers without putting anything on screen,
    // for tests without a display: they are answered through answer() alone.
    explicit MessageDialogs(UiQueue& ui, bool windows = true);
    ~MessageDialogs();
    MessageDialogs(const MessageDialogs&) = delete;
    MessageDialogs& operator=(const MessageDialogs&) = delete;

    // Returns at once; the window follows on the GTK thread. `executor` is where the answer's
    // waiter runs.
    OpenedDialog show(const asio::any_io_executor& executor, DialogRequest request);
    // Takes a dialog down and refuses it when it still waits; an id already answered is ignored.
    void close(uint64_t id);
    // The dialogs still waiting, oldest first.
    std::vector<ShownDialog> open_dialogs() const;
    // Presses the button with this text on the newest waiting dialog that has one, as a person
    // would. False when none has.
    bool answer(std::string_view button);

    // A folder chooser with this title, without filters or starting folder; returns at once.
    OpenedFolderChooser choose_folder(const asio::any_io_executor& executor, std::string title);
    // The titles of the folder choosers still waiting, oldest first.
    std::vector<std::string> open_folder_choosers() const;
    // Answers the newest waiting folder chooser with this folder, as if chosen in it, and takes
    // it down. False when none waits.
    bool answer_folder(std::string path);

    struct State;

private:
    std::shared_ptr<State> state_;
};

// A folder chosen in a chooser with this title, waited for at most `limit`; the chooser is taken
// down however the wait ends.
Task<FolderAnswer> ask_for_folder(MessageDialogs& dialogs, std::string title, std::chrono::milliseconds limit);

}  // namespace velmora
