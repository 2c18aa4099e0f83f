#pragma once
// A failed save of the store file, in two forms: the log line with the path and the system's
// text, and the reason the pages show in words a person reads without the system's jargon.
#include <optional>
#include <string>

namespace velmora {

struct WriteFailure {
    int error = 0;     // the errno the system gave
    std::string text;  // for the log: what failed, the path and the system's message
};

// What one write came to: nullopt when it worked.
using WriteOutcome = std::optional<WriteFailure>;

// Why a file could not be written, as the end of "Changes cannot be saved: {reason}.": lower
// case, no full stop, no path (for example "the disk is full" for ENOSPC).
std::string write_failure_reason(int error);

}  // namespace velmora
