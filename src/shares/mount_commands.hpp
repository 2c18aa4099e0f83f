#pragma once
// The pages' commands for other computers' shares: share_mount, share_unmount and
// share_install_drive. Each answers "The brain is not ready yet." until the brain's start-up has
// done its work.
#include <functional>
#include <memory>
#include <string>

#include "platform/net/peer_link.hpp"
#include "shares/drive_support.hpp"
#include "shares/mount_open.hpp"

namespace velmora {

class CloudAccount;
class CommandTable;
class Shares;

struct MountCommandOwners {
    std::shared_ptr<Shares> shares;
    std::function<bool()> brain_ready;
    MountCloud cloud;
    std::shared_ptr<DriveSupport> drive;
    std::string stun_host = std::string(kDefaultStunHost);
};

void add_mount_commands(CommandTable& table, MountCommandOwners owners);
// The running program's: the account's session and token, and this build's drive support.
void add_mount_commands(CommandTable& table, std::shared_ptr<Shares> shares, std::shared_ptr<CloudAccount> account);

}  // namespace velmora
