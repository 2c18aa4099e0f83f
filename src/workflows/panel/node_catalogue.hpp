#pragma once
// The node table as the Workflows tab reads it: each type's label, group, description and the
// parameters its inspector form is built from, in the table's order. The palette, the node titles
// and the form all come from this one list, so a type added to the table shows up with its words.
#include "shell/ipc/commands.hpp"
#include "util/json.hpp"

namespace velmora {

// [{type, label, group, description, params: [{name, label, kind, help, default?, choices?,
//   fields?, addLabel?, shownWhen?}]}]; a default is the value the node assumes when the
// parameter is left out.
Json node_catalogue();

// workflow_node_types
void add_workflow_commands(CommandTable& table);

}  // namespace velmora
