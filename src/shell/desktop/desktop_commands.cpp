#include "shell/desktop/desktop_commands.hpp"

#include "shell/app_state.hpp"
#include "shell/desktop/settings_health.hpp"
#include "shell/ipc/commands.hpp"
#include "shell/pages/identity.hpp"

namespace velmora {

namespace {

using A = ArgType;

// Named coroutine: the call lives in its frame for as long as the sign-in window is open.
Task<Result<Json>> identity_launch_command(DesktopServices& desktop, std::shared_ptr<CommandCall> call) {
    co_return co_await identity_launch(call->ctx.state.ui, desktop.sign_in_windows(), call->text("url"),
                                       call->flag("interactive"), call->opt_text("redirectUri"));
}

}  // namespace

void add_desktop_commands(CommandTable& t, DesktopServices& desktop, const Store& store) {
    t.add_sync("open_options", {}, [&desktop](CommandCall&) -> Result<Json> {
        desktop.open_options_window(std::nullopt);
        return Json();
    });
    t.add_sync("focus_main_window", {}, [&desktop](CommandCall&) -> Result<Json> {
        desktop.focus_main_window();
        return Json();
    });
    t.add_sync("open_sidebar", {}, [&desktop](CommandCall&) -> Result<Json> {
        desktop.open_sidebar();
        return Json();
    });
    t.add_sync("app_get_platform", {}, [](CommandCall&) -> Result<Json> { return Json("linux"); });
    t.add_sync("app_get_version", {}, [](CommandCall& call) -> Result<Json> { return Json(call.ctx.state.version); });
    t.add_sync("settings_health", {}, [&store](CommandCall&) -> Result<Json> { return settings_health(store); });
    t.add_async("identity_launch",
                {{"url", A::Text}, {"interactive", A::Boolean}, {"redirectUri", A::Text, true}},
                [&desktop](std::shared_ptr<CommandCall> call) { return identity_launch_command(desktop, std::move(call)); });
}

}  // namespace velmora
