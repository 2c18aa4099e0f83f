#pragma once
// The fixed texts the system prompt is built from.
#include <string_view>

namespace velmora {

extern const std::string_view kDirectiveText;          // head of every prompt but the local model's
extern const std::string_view kBaseText;               // default persona and default SOUL.md
extern const std::string_view kCognitiveProtocolText;  // after the persona
extern const std::string_view kLocalModelText;         // the whole fixed part for the local model
extern const std::string_view kDesktopText;            // when system actions are enabled
extern const std::string_view kConfirmationSentence;   // after the desktop text when actions ask first
extern const std::string_view kAutomaticSentence;      // after the desktop text otherwise
extern const std::string_view kWorkingText;            // starts with two line feeds
extern const std::string_view kPlanningText;           // starts with two line feeds

}  // namespace velmora
