#pragma once
// The real script helper of the build, for the workflows' tests.
#include <filesystem>

#include "test_paths.hpp"

namespace velmora::testing {

inline std::filesystem::path script_helper_program() { return VELMORA_SCRIPT_HELPER; }

}  // namespace velmora::testing
