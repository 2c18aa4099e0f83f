#pragma once
// What makes a command or a path risky enough that a request from outside this computer asks the
// person here even where System control lets other requests through: deleting data, raising
// privileges, changing how the computer starts or who may use it, fetching and running code,
// reading keys and credentials, and reading another process's environment or memory (where
// its secrets are) through /proc.
#include <array>
#include <string>
#include <string_view>

namespace velmora {

// Lower-case texts; a command or a path whose normalised text holds one is risky.
extern const std::array<std::string_view, 59> risky_command_patterns;

// White-space runs become one space and go at both ends, "\" becomes "/", letters lower case.
std::string normalise_for_risk(std::string_view text);

// A command or a path, by its text: it holds one of the patterns, or names under /proc a
// process's environment, command line, memory, memory map or open files.
bool is_risky(std::string_view text);

// A path: risky by its text, or by the file it leads to once its links are followed (a link to
// /proc/self/environ is as risky as the path itself). Relative paths are taken from the program's
// working folder, as the file requests use them.
bool is_risky_path(std::string_view path);

}  // namespace velmora
