#pragma once
// The brain's own model calls that are not a turn's step: they go through the brain's provider
// context like every other call.
#include <memory>

#include "brain/conversations/conversations.hpp"

namespace velmora {

class Brain;

// The title agent's call: one non-streamed model call without tools; the answer text, or the
// failure sentence. Holds the brain for as long as the call runs.
TitleModelCall title_model_call(std::shared_ptr<Brain> brain);

}  // namespace velmora
