#pragma once
// The opener's platform commands: open_url (an address with the desktop's default program, only
// as far as the opener's scope reaches) and reveal_item_in_dir (a file in the file manager).
#include "shell/ipc/commands.hpp"

namespace velmora {

class Opener;

// open_url {url, with?}: the whole address must match one allow entry of the call's scopes as a
// wildcard text ("*" crossing "/") and no deny entry; a named program is never used, since no
// entry names one. Refused with "Not allowed to open url {url}{ with <program>}".
Result<Json> open_url_in_scope(Opener& opener, const CommandCall& call);

void add_opener_commands(CommandTable& table, Opener& opener);

}  // namespace velmora
