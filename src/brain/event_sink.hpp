#pragma once
// The road by which the helpers here send brain events. The brain passes a function that calls
// emit_brain_event on itself; tests pass one that records the events.
#include <functional>

#include "util/json.hpp"

namespace velmora {

using BrainEventSink = std::function<void(Json event)>;

}  // namespace velmora
