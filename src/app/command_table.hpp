#pragma once
// The command table of the running program: every command whose body is built, registered by
// the subsystem that owns it with its service in hand. A command is registered once its body
// exists; until then a page calling it is told "Command {} not found".
#include <memory>

#include "shell/ipc/commands.hpp"

namespace velmora {

class AvatarLive;
class CloudAccount;
class AvatarSessions;
class Clipboard;
struct Browser;
class DesktopServices;
class LocalEngineState;
class ProviderContext;
class Shares;
class Store;

// The services the commands are bound to; all of them outlive the table.
struct CommandOwners {
    Store& store;
    Browser& browser;
    DesktopServices& desktop;
    AvatarSessions& avatar_sessions;
    const ProviderContext& providers;  // the brain's
    Clipboard& clipboard;
    AvatarLive* avatar_live = nullptr;  // avatar_live_start, once the brain's providers exist
    std::shared_ptr<CloudAccount> cloud = nullptr;  // cloud_*, once the cloud link exists
    std::shared_ptr<LocalEngineState> local_engine = nullptr;  // local_*
    std::shared_ptr<Shares> shares = nullptr;  // share_*, with the cloud link
};

CommandTable build_command_table(const CommandOwners& owners);

}  // namespace velmora
