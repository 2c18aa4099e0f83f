#include "tools/risk_patterns.hpp"

#include "util/text.hpp"

namespace velmora {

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
    return false;
}

}  // namespace velmora
