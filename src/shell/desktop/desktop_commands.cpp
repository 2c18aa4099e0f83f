#include "shell/desktop/desktop_commands.hpp"

#include "shell/app_state.hpp"
#include "shell/ipc/commands.hpp"
#include "shell/pages/identity.hpp"

namespace velmora {

namespace {

using A = ArgType;

Result<DesktopServices*> desktop_of(const CommandCall& call) {
    if (!call.ctx.desktop) return fail("The program's windows are not ready yet.");
    return call.ctx.desktop;
}

Result<Json> cmd_open_options(CommandCall& call) {
    auto desktop = desktop_of(call);
    if (!desktop) return fail(desktop.error());
    (*desktop)->open_options_window(std::nullopt);
    return Json();
}

Result<Json> cmd_focus_main_window(CommandCall& call) {
    auto desktop = desktop_of(call);
    if (!desktop) return fail(desktop.error());
    (*desktop)->focus_main_window();
    return Json();
}

Result<Json> cmd_open_sidebar(CommandCall& call) {
    auto desktop = desktop_of(call);
    if (!desktop) return fail(desktop.error());
    (*desktop)->open_sidebar();
    return Json();
}

// There is no application menu on this platform.
Result<Json> cmd_shell_open_app_menu(CommandCall&) { return Json(); }

Result<Json> cmd_app_get_version(CommandCall& call) { return Json(call.ctx.state.version); }

Task<Result<Json>> cmd_identity_launch(std::shared_ptr<CommandCall> call) {
    auto desktop = desktop_of(*call);
    if (!desktop) co_return fail(desktop.error());
    co_return co_await identity_launch(call->ctx.state.ui, (*desktop)->sign_in_windows(), call->text("url"),
                                       call->flag("interactive"), call->opt_text("redirectUri"));
}

}  // namespace

void add_desktop_commands(CommandTable& t) {
    t.add_sync("open_options", {}, cmd_open_options);
    t.add_sync("focus_main_window", {}, cmd_focus_main_window);
    t.add_sync("open_sidebar", {}, cmd_open_sidebar);
    t.add_sync("shell_open_app_menu", {}, cmd_shell_open_app_menu);
    t.add_sync("app_get_version", {}, cmd_app_get_version);
    t.add_async("identity_launch",
                {{"url", A::Text}, {"interactive", A::Boolean}, {"redirectUri", A::Text, true}},
                cmd_identity_launch);
}

}  // namespace velmora
