#pragma once
// The local engine's pid file is removed at exit only when it plainly holds a process number;
// anything else in it is left for the user to look at.
#include <filesystem>
#include <string_view>

namespace velmora {

// The text, without surrounding white space, is a decimal unsigned 32-bit number: digits with an
// optional leading "+", at most 4294967295.
bool pid_text_holds_number(std::string_view text);
// An unreadable or missing file holds no number.
bool pid_file_holds_number(const std::filesystem::path& path);

// The engine's pid file in the program's data folder.
std::filesystem::path engine_pid_file(const std::filesystem::path& data_dir);
// At start: a pid file left by an earlier run names no process of ours any more.
void remove_stale_pid_file(const std::filesystem::path& data_dir);
// At exit: removed only when it plainly holds a process number.
void remove_pid_file_at_exit(const std::filesystem::path& data_dir);

}  // namespace velmora
