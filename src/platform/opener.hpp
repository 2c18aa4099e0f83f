#pragma once
// Opening an address with the desktop's default program for it (the web browser for http and
// https, the mail program for mailto:). Behind an interface so that tests can stand in for the
// desktop.
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace velmora {

class Opener {
public:
    virtual ~Opener() = default;
    // Hands the address to its default program; fails with the desktop's own message.
    virtual Result<void> open_uri(std::string_view uri) = 0;
};

// The desktop's default handlers through GIO (the desktop portal when sandboxed).
class DesktopOpener : public Opener {
public:
    Result<void> open_uri(std::string_view uri) override;
};

}  // namespace velmora
