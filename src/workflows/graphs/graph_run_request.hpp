#pragma once
// What the brain keeps for the workflows between a turn and its end.
#include <string>

#include "util/json.hpp"

namespace velmora {

// A workflow graph to run when the current turn ends.
struct PendingGraphRun {
    std::string graph_id;
    Json input;
};

}  // namespace velmora
