#pragma once
// The tools that reach the user's files: list_directory, read_disk_file, write_disk_file. Paths
// are used as the model gives them (no "~" expansion, relative to the program's folder).
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/async/runtime.hpp"
#include "platform/regular_files.hpp"
#include "tools/tool_registry.hpp"
#include "util/json.hpp"

namespace velmora {

inline constexpr size_t kListedEntries = 500;
inline constexpr uint64_t kDefaultReadBytes = 200000;
// The most read_disk_file reads from any file, whatever maxBytes asks.
inline constexpr uint64_t kMaxReadBytes = kFileBytesLimit;

// Blocking; the tool bodies below run them on the blocking pool.
std::string list_directory_text(const Json& args);
std::string read_disk_file_text(const Json& args);
std::string write_disk_file_text(const Json& args);

// The bodies; the caller has passed the system-action gate.
Task<ToolOutput> list_directory_tool(asio::thread_pool& pool, Json args);
Task<ToolOutput> read_disk_file_tool(asio::thread_pool& pool, Json args);
Task<ToolOutput> write_disk_file_tool(asio::thread_pool& pool, Json args);

// The user's home folder: HOME when set and not empty, else the account's, else "".
std::string home_folder();

}  // namespace velmora
