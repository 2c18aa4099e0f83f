#pragma once
// Where the program's files are: the folder of the executable, the installed resources and the
// per-user data folder (XDG base directories).
#include <filesystem>
#include <optional>
#include <string_view>

namespace velmora {

std::optional<std::filesystem::path> executable_dir();
// "<prefix>/share/ai-velmora" beside an installed executable ("<prefix>/bin").
std::optional<std::filesystem::path> resource_dir();
// The XDG data home joined with the application identifier; nullopt when no home is known.
std::optional<std::filesystem::path> user_data_dir(std::string_view identifier);
// The XDG configuration home joined with the identifier.
std::optional<std::filesystem::path> user_config_dir(std::string_view identifier);
// The user's download folder (XDG), else ~/Downloads.
std::filesystem::path download_dir();

}  // namespace velmora
