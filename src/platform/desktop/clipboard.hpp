#pragma once
// The desktop's text clipboard through GTK. GTK is touched only on the GTK thread: both calls
// post their work there through the UI queue and resume the caller on its own executor.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/async/ui_queue.hpp"
#include "util/result.hpp"

namespace velmora {

class Clipboard {
public:
    explicit Clipboard(UiQueue& ui) : ui_(ui) {}

    // The clipboard's text; the empty text when it holds none. The GTK thread goes on while
    // the owner of the clipboard answers.
    asio::awaitable<Result<std::string>> read_text();
    // Makes the text the clipboard's content (the empty text empties it); this program then
    // serves it to other programs from the GTK thread.
    asio::awaitable<Result<void>> set_text(std::string text);

private:
    UiQueue& ui_;
};

}  // namespace velmora
