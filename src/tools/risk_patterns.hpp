#pragma once
// What makes a command or a path risky enough that a request from outside this computer asks the
// person here even where System control lets other requests through: deleting data, raising
// privileges, changing how the computer starts or who may use it, fetching and running code, and
// reading keys and credentials.
#include <array>
#include <string>
#include <string_view>

namespace velmora {

// Lower-case texts; a command or a path whose normalised text holds one is risky.
extern const std::array<std::string_view, 59> risky_command_patterns;

// White-space runs become one space and go at both ends, "\" becomes "/", letters lower case.
std::string normalise_for_risk(std::string_view text);
bool is_risky(std::string_view text);

}  // namespace velmora
