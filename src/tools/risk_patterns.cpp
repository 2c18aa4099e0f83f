#include "tools/risk_patterns.hpp"

#include <filesystem>
#include <system_error>

#include "util/text.hpp"

namespace velmora {

namespace {

// The entries of a process's folder under /proc that show what another program holds: its
// environment (keys and tokens are often passed there), its command line, its memory and where
// it is mapped, and the files it has open.
constexpr std::string_view kProcessSecrets[] = {
    "environ", "cmdline", "mem", "maps", "smaps", "smaps_rollup", "numa_maps", "pagemap", "auxv", "fd", "map_files",
};

bool is_process_secret(std::string_view part) {
    for (std::string_view name : kProcessSecrets)
        if (part == name) return true;
    // A wildcard there may stand for any of them.
    return part.find_first_of("*?[") != std::string_view::npos;
}

// Where a path written in a command ends.
bool ends_path(char c) {
    return c == ' ' || c == '"' || c == '\'' || c == ';' || c == '|' || c == '&' || c == '<' || c == '>' || c == '`' ||
           c == ')' || c == '(' || c == '\n';
}

// Every "/proc/" in the (normalised) text is followed as a path to its end; past the process's
// own part ("1234", "self", "*"), a part that names one of those entries makes it risky. Empty
// parts, "." and ".." count as nothing, so "/proc//1/./environ" is caught as well.
bool reads_process_secrets(std::string_view text) {
    constexpr std::string_view kProc = "/proc/";
    for (size_t at = text.find(kProc); at != std::string_view::npos; at = text.find(kProc, at + 1)) {
        size_t end = at + kProc.size();
        while (end < text.size() && !ends_path(text[end])) ++end;
        const std::string_view rest = text.substr(at + kProc.size(), end - at - kProc.size());
        bool past_process = false;
        size_t start = 0;
        while (start <= rest.size()) {
            size_t slash = rest.find('/', start);
            if (slash == std::string_view::npos) slash = rest.size();
            const std::string_view part = rest.substr(start, slash - start);
            start = slash + 1;
            if (part.empty() || part == "." || part == "..") continue;
            if (past_process && is_process_secret(part)) return true;
            // The first part is the process's, or a file about the whole system: of those only
            // the kernel's memory image is a secret.
            if (!past_process && part == "kcore") return true;
            past_process = true;
        }
    }
    return false;
}

}  // namespace

const std::array<std::string_view, 59> risky_command_patterns = {
    "rm -rf",         "rm -fr",          "rm -r ",         "rmdir /s",       "del /s",
    "del /q",         "-recurse",        "remove-item -re", "diskpart",      "mkfs",
    "format-volume",  "format ",         "dd if=",         "wipefs",         "sudo ",
    "runas",          "-verb runas",     "psexec",         "bcdedit",        "reg delete",
    "reg add",        "regedit",         "set-executionpolicy", "shutdown",  "restart-computer",
    "net user",       "net localgroup",  "takeown",        "icacls",         "attrib +s",
    "sc delete",      "sc config",       "| sh",           "| bash",         "|sh",
    "|bash",          "iex",             "invoke-expression", "curl -s",     "wget -q",
    "downloadstring", "downloadfile",    "taskkill /f",    "stop-process",   "kill -9",
    "pkill",          ".ssh",            "id_rsa",         ".aws/credentials", "credentials.json",
    "keychain",       "gnome-keyring",   "schtasks",       "crontab",        "at.exe",
    "register-scheduledtask", "set-mppreference", "defender", "firewall",
};

std::string normalise_for_risk(std::string_view text) {
    std::string squashed = squash_whitespace(text);
    for (char& c : squashed)
        if (c == '\\') c = '/';
    return unicode_lower(squashed);
}

bool is_risky(std::string_view text) {
    const std::string normalised = normalise_for_risk(text);
    for (std::string_view pattern : risky_command_patterns)
        if (normalised.find(pattern) != std::string::npos) return true;
    return reads_process_secrets(normalised);
}

bool is_risky_path(std::string_view path) {
    if (is_risky(path)) return true;
    if (path.empty() || path.find('\0') != std::string_view::npos) return false;
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(path), ec);
    if (ec) return false;
    const std::filesystem::path real = std::filesystem::weakly_canonical(absolute, ec);
    if (ec) return false;
    return is_risky(real.string());
}

}  // namespace velmora
