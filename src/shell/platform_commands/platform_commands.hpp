#pragma once
// The platform commands this program builds, by plugin: opener, window, clipboard-manager, app
// and http. A granted key of another plugin, or another command of these, answers that it is
// not found.
#include "shell/ipc/commands.hpp"

namespace velmora {

class Clipboard;
class HttpFetch;
class Opener;
class WindowControls;

struct PlatformServices {
    Opener& opener;
    Clipboard& clipboard;
    WindowControls& windows;
    HttpFetch& fetch;
};

void add_platform_commands(PlatformCommands& platform, const PlatformServices& services);

}  // namespace velmora
