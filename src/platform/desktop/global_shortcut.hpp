#pragma once
// A keyboard shortcut that works while another program has the focus, grabbed on the X11 root
// window (libX11 is loaded at run time). On a display that is not X11, or when another program
// holds the same keys, registration fails and the shortcut is simply not there.
//
// GTK thread only.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace velmora {

struct Accelerator {
    bool ctrl = false;
    bool shift = false;
    bool alt = false;
    bool super = false;
    std::string key;  // the X keysym name: "space", "a", "F5", "Return", ...
};

// Reads accelerator texts such as "CmdOrCtrl+Shift+Space": modifiers and one key joined by "+",
// letter case ignored. "CmdOrCtrl" is Ctrl here; "Cmd", "Super" and "Meta" are the Super key.
Result<Accelerator> parse_accelerator(std::string_view text);

class GlobalShortcut {
public:
    // `handler` gets true when the keys go down and false when they come up.
    static Result<std::unique_ptr<GlobalShortcut>> register_shortcut(const Accelerator& accelerator,
                                                                     std::function<void(bool pressed)> handler);
    ~GlobalShortcut();
    GlobalShortcut(const GlobalShortcut&) = delete;
    GlobalShortcut& operator=(const GlobalShortcut&) = delete;

    struct Impl;

private:
    explicit GlobalShortcut(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora
