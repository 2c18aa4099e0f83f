#pragma once
// How the desktop tools read the arguments a model sent: loosely, the way the model's own
// JavaScript-minded schema suggests, never failing on a value of the wrong kind.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace velmora::desktop_tools {

// The empty text for a missing or falsy member (null, false, 0, ""), else String() of it.
std::string text_argument(const Json& args, std::string_view key);
// The same for each element of an array member, in order; nothing when it is not an array.
std::vector<std::string> text_list_argument(const Json& args, std::string_view key);
// A member that is a non-negative JSON integer (not 2.5, not -1, not the text "3000").
std::optional<uint64_t> count_argument(const Json& args, std::string_view key);
// A member that is a JSON text.
std::optional<std::string> string_argument(const Json& args, std::string_view key);

// Paths, commands and program arguments reach the system as C strings: a NUL would end one
// early, so the tool would act on another file or run another command than the one asked about
// (a path's text is kNulInPathText, with the file functions that refuse it).
inline constexpr std::string_view kNulInCommandText = "The command contains a NUL character.";
inline bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace velmora::desktop_tools
