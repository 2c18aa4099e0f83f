#pragma once
// The conversation code seen from the brain: its store, its events, its run and its stop.
#include "brain/conversations/conversations.hpp"

namespace velmora {

class Brain;

// A context bound to `brain`, which must outlive every use of it.
ConversationContext conversation_context(Brain& brain);

}  // namespace velmora
