#pragma once
// Opening an address with the desktop's default program for it (the web browser for http and
// https, the mail program for mailto:), a file with the default program for its type, and a
// file in the file manager. Behind an interface so that tests can stand in for the desktop.
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace velmora {

class Opener {
public:
    virtual ~Opener() = default;
    // Hands the address to its default program; fails with the desktop's own message.
    virtual Result<void> open_uri(std::string_view uri) = 0;
    virtual Result<void> open_path(const std::filesystem::path& path) = 0;
    // The file manager opens the file's folder with the file selected.
    virtual Result<void> show_in_folder(const std::filesystem::path& path) = 0;
};

// The desktop's default handlers through GIO (the desktop portal when sandboxed), and the
// freedesktop file-manager interface over D-Bus.
class DesktopOpener : public Opener {
public:
    Result<void> open_uri(std::string_view uri) override;
    Result<void> open_path(const std::filesystem::path& path) override;
    Result<void> show_in_folder(const std::filesystem::path& path) override;
};

}  // namespace velmora
