#pragma once
// Saved text cut into overlapping chunks. Lengths and edges count UTF-16 code units, as the pages
// count them, so a chunk edge may fall inside a character outside the Basic Multilingual Plane.
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

inline constexpr size_t kChunkUnits = 900;   // the longest chunk
inline constexpr size_t kChunkStride = 780;  // neighbours overlap by 120 units

// White space squashed, then windows of 900 units every 780 units, the last ending at the
// text's end; no chunks for a text of white space only.
std::vector<std::string> chunk_text(std::string_view text);

}  // namespace velmora
