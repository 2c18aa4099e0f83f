#pragma once
// What the person at this computer sees of the requests from outside (the account cloud, a
// program on the local bridge) that ran without a question because System control let them
// through: one notice line each in the side panel's chat, saying what ran, read, wrote or was
// used. A panel that is not attached gets the lines when it next attaches.
#include <string>
#include <string_view>

namespace velmora {

class Brain;

inline constexpr std::string_view kAccountRanLine = "Your AI Velmora account ran: {}";
inline constexpr std::string_view kAccountReadLine = "Your AI Velmora account read: {}";
inline constexpr std::string_view kAccountWroteLine = "Your AI Velmora account wrote: {}";
inline constexpr std::string_view kAccountUsedLine = "Your AI Velmora account used a tool: {}";
inline constexpr std::string_view kBridgeUsedLine = "A program on the local bridge used a tool: {}";

// The most of a command, path or tool's words that a line shows, in characters.
inline constexpr size_t kRanLineChars = 300;

// `line` is one of the texts above; `what` is put in on one line, cut with "…" past
// kRanLineChars.
void tell_ran_unasked(Brain& brain, std::string_view line, std::string_view what);

}  // namespace velmora
