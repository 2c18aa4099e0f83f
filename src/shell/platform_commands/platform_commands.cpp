#include "shell/platform_commands/platform_commands.hpp"

#include "shell/platform_commands/app_info_commands.hpp"
#include "shell/platform_commands/clipboard_commands.hpp"
#include "shell/platform_commands/http_fetch.hpp"
#include "shell/platform_commands/opener_commands.hpp"
#include "shell/platform_commands/window_commands.hpp"

namespace velmora {

void add_platform_commands(PlatformCommands& platform, const PlatformServices& services) {
    add_opener_commands(platform.plugin("opener"), services.opener);
    add_window_commands(platform.plugin("window"), services.windows);
    add_clipboard_commands(platform.plugin("clipboard-manager"), services.clipboard);
    add_app_info_commands(platform.plugin("app"));
    add_http_commands(platform.plugin("http"), services.fetch);
}

}  // namespace velmora
