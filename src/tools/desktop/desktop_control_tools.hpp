#pragma once
// The keyboard, mouse, window and full-screen capture tools, which this platform does not
// offer: each answers with a fixed text and touches nothing.
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

// (tool name, its answer) for the eight tools.
const std::vector<std::pair<std::string_view, std::string_view>>& desktop_control_answers();

}  // namespace velmora
