#pragma once
// The tools that start programs: run_command (a command line through /bin/sh, its exit and
// output folded into one text) and launch_app (a program started detached).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async/runtime.hpp"
#include "platform/process/child_process.hpp"
#include "tools/tool_registry.hpp"
#include "util/json.hpp"

namespace velmora {

struct ShellRequest {
    std::string command;
    // Accepted and ignored: this platform has one shell.
    std::optional<std::string> shell;
    std::optional<std::string> working_dir;
    uint64_t timeout_ms = 60000;
    // Per output stream: what a command prints beyond it is counted, not kept.
    size_t capture_cap = kDefaultCaptureCap;
};

inline constexpr size_t kShellOutputLimit = 12000;

// Never fails: every outcome is a text for the model.
Task<std::string> run_shell_command(ShellRequest request);

// The text cut to its first `limit` characters with a note of how many were dropped;
// `dropped_beyond` counts characters that were never kept and so are dropped too.
std::string truncate_chars_note(std::string_view text, size_t limit, uint64_t dropped_beyond = 0);

// The bodies; the caller has passed the system-action gate.
Task<ToolOutput> run_command_tool(Json args);
ToolOutput launch_app_tool(Runtime& runtime, const Json& args);

}  // namespace velmora
