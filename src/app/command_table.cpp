#include "app/command_table.hpp"

#include "providers/live/avatar_commands.hpp"
#include "providers/transcription.hpp"
#include "shell/browser/browser_commands.hpp"
#include "shell/desktop/desktop_commands.hpp"
#include "shell/events/event_commands.hpp"
#include "shell/store/storage_commands.hpp"

namespace velmora {

CommandTable build_command_table(const CommandOwners& owners) {
    CommandTable t;
    add_event_commands(t);                                        // bus_*, port_*
    add_storage_commands(t, owners.store);                        // storage_*, context_menus_sync
    add_desktop_commands(t, owners.desktop, owners.store);        // app_*, open_options, open_sidebar, focus_*, settings_*, identity_*
    add_browser_commands(t, owners.browser, owners.desktop);      // tabs_*, shell_*, history_*, bookmark_*, download_*, open_external, page_bridge
    add_avatar_commands(t, owners.avatar_sessions);               // avatar_live_audio, avatar_live_text, avatar_live_stop
    add_transcription_commands(t, owners.providers, owners.store);  // transcribe_audio
    return t;
}

}  // namespace velmora
