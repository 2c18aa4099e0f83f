#include "app/command_table.hpp"

#include "brain/memory/memory_commands.hpp"
#include "cloud/cloud_account.hpp"
#include "cloud/cloud_commands.hpp"
#include "local_engine/local_commands.hpp"
#include "providers/codex.hpp"
#include "providers/live/avatar_commands.hpp"
#include "providers/provider_sign_in.hpp"
#include "providers/transcription.hpp"
#include "shares/mount_commands.hpp"
#include "shares/share_commands.hpp"
#include "shell/app_state.hpp"
#include "shell/browser/browser_commands.hpp"
#include "shell/desktop/desktop_commands.hpp"
#include "shell/events/event_commands.hpp"
#include "shell/pages/identity.hpp"
#include "shell/store/storage_commands.hpp"
#include "workflows/panel/node_catalogue.hpp"

namespace velmora {

namespace {

// A provider's first sign-in in the shell's sign-in window, shown to the user.
Task<Result<std::string>> provider_sign_in_window(DesktopServices* desktop, CommandContext* ctx, std::string url,
                                                  std::string redirect) {
    const Json answer = co_await identity_launch(ctx->state.ui, desktop->sign_in_windows(), std::move(url), true,
                                                 std::move(redirect));
    if (const Json* captured = json_member(answer, "url"); captured && captured->is_string())
        co_return captured->get<std::string>();
    co_return fail(json_string_member(answer, "error").value_or(std::string(kSignInClosed)));
}

}  // namespace

CommandTable build_command_table(const CommandOwners& owners) {
    CommandTable t;
    add_event_commands(t);                                        // bus_*, port_*
    add_storage_commands(t, owners.store);                        // storage_*, context_menus_sync
    add_desktop_commands(t, owners.desktop, owners.store, owners.clipboard);  // app_*, open_options, open_sidebar, focus_*, settings_*, identity_*
    add_browser_commands(t, owners.browser, owners.desktop);      // tabs_*, shell_*, history_*, bookmark_*, download_*, open_external, page_bridge
    add_avatar_commands(t, owners.avatar_sessions);               // avatar_live_audio, avatar_live_text, avatar_live_stop
    if (owners.avatar_live) add_avatar_start_command(t, *owners.avatar_live);  // avatar_live_start
    add_transcription_commands(t, owners.providers, owners.store);  // transcribe_audio
    add_memory_commands(t, owners.store);                         // memory_list, memory_delete
    add_codex_commands(t, owners.providers);                      // codex_models
    add_workflow_commands(t);                                     // workflow_node_types
    if (owners.cloud) add_cloud_commands(t, owners.cloud);        // cloud_*
    if (owners.local_engine) add_local_engine_commands(t, owners.local_engine);  // local_*
    if (owners.shares && owners.cloud) add_mount_commands(t, owners.shares, owners.cloud);  // share_mount, share_unmount, share_install_drive
    if (owners.shares && owners.cloud)                                               // share_*
        add_share_commands(t, owners.shares, [cloud = owners.cloud] { return cloud->ready_brain(); });
    add_sign_in_commands(t, owners.providers,                     // provider_sign_in
                         [desktop = &owners.desktop](CommandContext& ctx, std::string url, std::string redirect) {
                             return provider_sign_in_window(desktop, &ctx, std::move(url), std::move(redirect));
                         });
    return t;
}

}  // namespace velmora
