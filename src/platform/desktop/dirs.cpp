#include "platform/desktop/dirs.hpp"

#include <glib.h>

#include <system_error>

namespace velmora {

std::optional<std::filesystem::path> executable_dir() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe.parent_path();
}

std::optional<std::filesystem::path> resource_dir() {
    auto dir = executable_dir();
    if (!dir) return std::nullopt;
    return dir->parent_path() / "share" / "ai-velmora";
}

std::optional<std::filesystem::path> user_data_dir(std::string_view identifier) {
    const char* base = g_get_user_data_dir();
    if (!base || !*base) return std::nullopt;
    return std::filesystem::path(base) / std::string(identifier);
}

std::optional<std::filesystem::path> user_config_dir(std::string_view identifier) {
    const char* base = g_get_user_config_dir();
    if (!base || !*base) return std::nullopt;
    return std::filesystem::path(base) / std::string(identifier);
}

std::filesystem::path download_dir() {
    if (const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); d && *d) return d;
    return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

}  // namespace velmora
