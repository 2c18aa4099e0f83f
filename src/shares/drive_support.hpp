#pragma once
// Drive support: what would present another computer's opened share as a drive letter. This
// build has none, so opening a share stops at its letter; the seam lets the rest of the opening
// run against a stand-in.
#include <memory>
#include <optional>

#include "util/result.hpp"

namespace velmora {

class DriveSupport {
public:
    virtual ~DriveSupport() = default;
    // An upper-case letter no drive uses, if any.
    virtual std::optional<char> free_letter() = 0;
    // Whether a drive already uses this upper-case letter.
    virtual bool letter_in_use(char letter) = 0;
    // Sets drive support up on this computer; the sentence when it cannot.
    virtual Result<void> install() = 0;
};

inline constexpr const char* kNoDriveSupportText =
    "Opening a share as a drive is only available on Windows in this build.";

// This build's: no letter is free, every letter is in use, and nothing can be installed.
class AbsentDriveSupport final : public DriveSupport {
public:
    std::optional<char> free_letter() override { return std::nullopt; }
    bool letter_in_use(char) override { return true; }
    Result<void> install() override { return fail(kNoDriveSupportText); }
};

}  // namespace velmora
