#include "shell/platform_commands/window_commands.hpp"

namespace velmora {

namespace {

constexpr const char* kNoWindow = "The window of this page is gone.";

}  // namespace

void add_window_commands(CommandTable& table, WindowControls& windows) {
    using A = ArgType;
    table.add_sync("is_fullscreen", {}, [&windows](CommandCall& call) -> Result<Json> {
        const auto state = windows.is_fullscreen(call.origin.window);
        if (!state) return fail(kNoWindow);
        return Json(*state);
    });
    table.add_sync("set_fullscreen", {{"value", A::Boolean}}, [&windows](CommandCall& call) -> Result<Json> {
        if (!windows.set_fullscreen(call.origin.window, call.flag("value"))) return fail(kNoWindow);
        return Json();
    });
    table.add_sync("set_focus", {}, [&windows](CommandCall& call) -> Result<Json> {
        if (!windows.set_focus(call.origin.window)) return fail(kNoWindow);
        return Json();
    });
}

}  // namespace velmora
