#include "shell/desktop/desktop_commands.hpp"

#include "shell/app_state.hpp"
#include "shell/desktop/diagnostics.hpp"
#include "shell/desktop/provider_choices.hpp"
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

Task<Result<Json>> copy_diagnostics_command(Store& store, Clipboard& clipboard, std::shared_ptr<CommandCall> call) {
    co_return co_await copy_diagnostics(store, clipboard, call->ctx.state.version);
}

}  // namespace

void add_desktop_commands(CommandTable& t, DesktopServices& desktop, Store& store, Clipboard& clipboard) {
    // A page may name the section to show ("providers", "behavior", …); the options page shows
    // its first section for a name it does not know.
    t.add_sync("open_options", {{"section", A::Text, true}}, [&desktop](CommandCall& call) -> Result<Json> {
        desktop.open_options_window(call.opt_text("section"));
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
    t.add_sync("provider_choices", {}, [&store](CommandCall&) -> Result<Json> { return provider_choices(store); });
    t.add_sync("provider_choose", {{"provider", A::Text}},
               [&store](CommandCall& call) { return choose_provider(store, call.text("provider")); });
    t.add_async("app_copy_diagnostics", {}, [&store, &clipboard](std::shared_ptr<CommandCall> call) {
        return copy_diagnostics_command(store, clipboard, std::move(call));
    });
    t.add_async("identity_launch",
                {{"url", A::Text}, {"interactive", A::Boolean}, {"redirectUri", A::Text, true}},
                [&desktop](std::shared_ptr<CommandCall> call) { return identity_launch_command(desktop, std::move(call)); });
}

}  // namespace velmora
