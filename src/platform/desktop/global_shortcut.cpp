#include "platform/desktop/global_shortcut.hpp"

#include <dlfcn.h>

#include <optional>
#include <vector>

#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include "util/text.hpp"

// Xlib last: its macros (None, Status, True, ...) would clash with names above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace velmora {

namespace {

struct XLib {
    using StringToKeysym = KeySym (*)(const char*);
    using KeysymToKeycode = KeyCode (*)(Display*, KeySym);
    using GrabKey = int (*)(Display*, int, unsigned, Window, Bool, int, int);
    using UngrabKey = int (*)(Display*, int, unsigned, Window);
    using Flush = int (*)(Display*);

    StringToKeysym string_to_keysym = nullptr;
    KeysymToKeycode keysym_to_keycode = nullptr;
    GrabKey grab_key = nullptr;
    UngrabKey ungrab_key = nullptr;
    Flush flush = nullptr;
};

const XLib* load_xlib() {
    static const XLib* loaded = [] () -> const XLib* {
        void* h = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        if (!h) return nullptr;
        static XLib x;
        x.string_to_keysym = reinterpret_cast<XLib::StringToKeysym>(::dlsym(h, "XStringToKeysym"));
        x.keysym_to_keycode = reinterpret_cast<XLib::KeysymToKeycode>(::dlsym(h, "XKeysymToKeycode"));
        x.grab_key = reinterpret_cast<XLib::GrabKey>(::dlsym(h, "XGrabKey"));
        x.ungrab_key = reinterpret_cast<XLib::UngrabKey>(::dlsym(h, "XUngrabKey"));
        x.flush = reinterpret_cast<XLib::Flush>(::dlsym(h, "XFlush"));
        if (!x.string_to_keysym || !x.keysym_to_keycode || !x.grab_key || !x.ungrab_key || !x.flush) return nullptr;
        return &x;
    }();
    return loaded;
}

// Caps Lock and Num Lock change the modifier state of every key event; the grab has to cover
// each combination of them or the shortcut stops working while one is on.
constexpr unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
constexpr unsigned kCountedModifiers = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

struct NamedKey {
    std::string_view name;
    std::string_view keysym;
};
constexpr NamedKey kNamedKeys[] = {
    {"space", "space"},   {"tab", "Tab"},        {"enter", "Return"},    {"return", "Return"},
    {"escape", "Escape"}, {"esc", "Escape"},     {"backspace", "BackSpace"}, {"delete", "Delete"},
    {"insert", "Insert"}, {"home", "Home"},      {"end", "End"},         {"pageup", "Prior"},
    {"pagedown", "Next"}, {"up", "Up"},          {"down", "Down"},       {"left", "Left"},
    {"right", "Right"},   {"plus", "plus"},      {"minus", "minus"},
};

std::optional<std::string> key_symbol(std::string_view token) {
    const std::string lower = ascii_lower(token);
    for (const auto& k : kNamedKeys)
        if (k.name == lower) return std::string(k.keysym);
    if (token.size() == 1 && is_ascii_alnum(token[0])) return ascii_lower(token);
    if (lower.size() >= 2 && lower.size() <= 3 && lower[0] == 'f') {
        int n = 0;
        for (char c : lower.substr(1)) {
            if (!is_ascii_digit(c)) return std::nullopt;
            n = n * 10 + (c - '0');
        }
        if (n >= 1 && n <= 24) return "F" + std::to_string(n);
    }
    return std::nullopt;
}

}  // namespace

Result<Accelerator> parse_accelerator(std::string_view text) {
    Accelerator a;
    bool have_key = false;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('+', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view token = text.substr(start, end - start);
        start = end + 1;
        const std::string lower = ascii_lower(token);
        if (token.empty()) return fail("The shortcut \"" + std::string(text) + "\" has an empty part.");
        if (have_key) return fail("The shortcut \"" + std::string(text) + "\" has more than one key.");
        if (lower == "cmdorctrl" || lower == "commandorcontrol" || lower == "ctrl" || lower == "control") {
            a.ctrl = true;
        } else if (lower == "shift") {
            a.shift = true;
        } else if (lower == "alt" || lower == "option") {
            a.alt = true;
        } else if (lower == "super" || lower == "meta" || lower == "cmd" || lower == "command") {
            a.super = true;
        } else if (auto key = key_symbol(token)) {
            a.key = *key;
            have_key = true;
        } else {
            return fail("The shortcut \"" + std::string(text) + "\" names an unknown key \"" + std::string(token) + "\".");
        }
    }
    if (!have_key) return fail("The shortcut \"" + std::string(text) + "\" names no key.");
    return a;
}

struct GlobalShortcut::Impl {
    const XLib* x = nullptr;
    GdkDisplay* gdk_display = nullptr;
    Display* display = nullptr;
    Window root = 0;
    KeyCode keycode = 0;
    unsigned modifiers = 0;
    std::function<void(bool)> handler;

    static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        auto* ev = static_cast<XEvent*>(native);
        if (ev->type != KeyPress && ev->type != KeyRelease) return GDK_FILTER_CONTINUE;
        if (ev->xkey.keycode != self->keycode || (ev->xkey.state & kCountedModifiers) != self->modifiers)
            return GDK_FILTER_CONTINUE;
        if (self->handler) self->handler(ev->type == KeyPress);
        return GDK_FILTER_REMOVE;
    }
};

GlobalShortcut::GlobalShortcut(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GlobalShortcut::~GlobalShortcut() {
    gdk_window_remove_filter(nullptr, &Impl::filter, impl_.get());
    gdk_x11_display_error_trap_push(impl_->gdk_display);
    for (unsigned lock : kLockVariants) impl_->x->ungrab_key(impl_->display, impl_->keycode, impl_->modifiers | lock, impl_->root);
    impl_->x->flush(impl_->display);
    gdk_x11_display_error_trap_pop_ignored(impl_->gdk_display);
}

Result<std::unique_ptr<GlobalShortcut>> GlobalShortcut::register_shortcut(const Accelerator& accelerator,
                                                                          std::function<void(bool)> handler) {
    GdkDisplay* gdk_display = gdk_display_get_default();
    if (!gdk_display || !GDK_IS_X11_DISPLAY(gdk_display)) return fail("Global shortcuts need an X11 display.");
    const XLib* x = load_xlib();
    if (!x) return fail("libX11 could not be loaded.");
    auto impl = std::make_unique<Impl>();
    impl->x = x;
    impl->gdk_display = gdk_display;
    impl->display = gdk_x11_display_get_xdisplay(gdk_display);
    impl->root = gdk_x11_get_default_root_xwindow();
    const KeySym sym = x->string_to_keysym(accelerator.key.c_str());
    if (sym == NoSymbol) return fail("The key " + accelerator.key + " is not known to X11.");
    impl->keycode = x->keysym_to_keycode(impl->display, sym);
    if (impl->keycode == 0) return fail("The keyboard has no key " + accelerator.key + ".");
    impl->modifiers = (accelerator.ctrl ? ControlMask : 0u) | (accelerator.shift ? ShiftMask : 0u) |
                      (accelerator.alt ? Mod1Mask : 0u) | (accelerator.super ? Mod4Mask : 0u);
    impl->handler = std::move(handler);

    // Another program holding the keys makes the grab fail with BadAccess, reported
    // asynchronously; the trap waits for it.
    gdk_x11_display_error_trap_push(gdk_display);
    for (unsigned lock : kLockVariants)
        x->grab_key(impl->display, impl->keycode, impl->modifiers | lock, impl->root, False, GrabModeAsync, GrabModeAsync);
    if (gdk_x11_display_error_trap_pop(gdk_display) != 0) {
        gdk_x11_display_error_trap_push(gdk_display);
        for (unsigned lock : kLockVariants) x->ungrab_key(impl->display, impl->keycode, impl->modifiers | lock, impl->root);
        gdk_x11_display_error_trap_pop_ignored(gdk_display);
        return fail("Another program already uses this shortcut.");
    }
    gdk_window_add_filter(nullptr, &Impl::filter, impl.get());
    return std::unique_ptr<GlobalShortcut>(new GlobalShortcut(std::move(impl)));
}

}  // namespace velmora
