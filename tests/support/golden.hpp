#pragma once
// Golden files: expected output kept in the source tree and compared byte for byte. Run the
// tests with VELMORA_UPDATE_GOLDEN=1 to rewrite them from the current output, then review the diff.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace velmora::testing {

// path is relative to the source root, for example "tests/settings/golden/default_settings.json".
::testing::AssertionResult matches_golden(std::string_view path, const std::string& actual);

}  // namespace velmora::testing
