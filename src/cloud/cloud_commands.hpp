#pragma once
// The pages' cloud commands: cloud_link_start, cloud_link_poll, cloud_workspace,
// cloud_meeting_create and cloud_console_url. Each answers "The brain is not ready yet." until
// the brain's start-up has done its work.
#include <memory>

namespace velmora {

class CloudAccount;
class CommandTable;

void add_cloud_commands(CommandTable& table, std::shared_ptr<CloudAccount> account);

}  // namespace velmora
