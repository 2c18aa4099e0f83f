#include "tools/desktop/shell_tools.hpp"

#include <string.h>

#include <chrono>

#include "platform/regular_files.hpp"
#include "tools/desktop/tool_arguments.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

using namespace desktop_tools;

uint64_t count_chars(std::string_view utf8) {
    uint64_t n = 0;
    for (unsigned char c : utf8)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string output_text(const CompletedChild& done) {
    std::string text = utf8_lossy(done.out.kept);
    if (done.err.total_bytes > 0) {
        if (!text.empty()) text += '\n';
        text += utf8_lossy(done.err.kept);
    }
    text = truncate_chars_note(text, kShellOutputLimit, done.out.dropped_chars + done.err.dropped_chars);
    return text.empty() ? "(no output)" : text;
}

std::string signal_name(int signal_number) {
    const char* abbrev = sigabbrev_np(signal_number);
    return abbrev ? std::string("SIG") + abbrev : "an unknown signal";
}

}  // namespace

std::string truncate_chars_note(std::string_view text, size_t limit, uint64_t dropped_beyond) {
    const uint64_t chars = count_chars(text);
    if (chars <= limit && dropped_beyond == 0) return std::string(text);
    std::string out(utf8_prefix(text, limit));
    const uint64_t dropped = (chars > limit ? chars - limit : 0) + dropped_beyond;
    out += "\n…(" + std::to_string(dropped) + " more chars truncated)";
    return out;
}

Task<std::string> run_shell_command(ShellRequest request) {
    if (request.command.empty()) co_return "No command provided.";
    if (has_nul(request.command)) co_return std::string(kNulInCommandText);
    if (request.working_dir && has_nul(*request.working_dir)) co_return std::string(kNulInPathText);
    ChildOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", request.command};
    if (request.working_dir) options.working_dir = *request.working_dir;
    auto ran = co_await command_with_timeout(std::move(options), request.timeout_ms, request.capture_cap);
    if (!ran) co_return "exit code: 1\n" + truncate_chars_note(ran.error(), kShellOutputLimit);
    if (ran->timed_out) {
        const uint64_t seconds = request.timeout_ms / 1000 + (request.timeout_ms % 1000 >= 500 ? 1 : 0);
        co_return "Command timed out after " + std::to_string(seconds) + "s.\n";
    }
    // A command ended by a signal did not exit with a status of its own; saying "exit code: 1"
    // would pass a crash or a kill off as an ordinary failure.
    if (ran->status.signal != 0)
        co_return "killed by signal " + std::to_string(ran->status.signal) + " (" + signal_name(ran->status.signal) +
            ")\n" + output_text(*ran);
    co_return "exit code: " + std::to_string(ran->status.code) + "\n" + output_text(*ran);
}

Task<ToolOutput> run_command_tool(Json args) {
    ShellRequest request;
    request.command = text_argument(args, "command");
    request.shell = string_argument(args, "shell");
    request.working_dir = string_argument(args, "cwd");
    request.timeout_ms = count_argument(args, "timeoutMs").value_or(60000);
    std::string text = co_await run_shell_command(std::move(request));
    co_return ToolOutput{std::move(text), std::nullopt};
}

ToolOutput launch_app_tool(Runtime& runtime, const Json& args) {
    const std::string target = text_argument(args, "target");
    if (target.empty()) return {"No target provided.", std::nullopt};
    if (has_nul(target)) return {std::string(kNulInPathText), std::nullopt};
    // Started directly, not through a shell: each argument reaches the program as the very
    // text the model sent. Detached, so a program that stays open is never a time-out and a
    // program that writes a lot never fills a pipe nobody reads.
    ChildOptions options;
    options.program = target;
    options.args = text_list_argument(args, "args");
    for (const std::string& arg : options.args)
        if (has_nul(arg)) return {std::string(kNulInCommandText), std::nullopt};
    auto started = start_detached(runtime, std::move(options));
    if (!started) return {started.error(), std::nullopt};
    return {"Launched " + target + " (process " + std::to_string(*started) + ").", std::nullopt};
}

}  // namespace velmora
