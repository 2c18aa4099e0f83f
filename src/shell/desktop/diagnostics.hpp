#pragma once
// What a person pastes into a report: the version, the setup check's lines and the last log
// lines, with every stored secret and anything that reads like a token hidden. Copied to the
// desktop clipboard by the command `app_copy_diagnostics`.
#include <string>
#include <vector>

#include "platform/async/runtime.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace velmora {

class Clipboard;
class Store;

// How many of the last log lines a report carries.
inline constexpr size_t kDiagnosticsLogLines = 60;
inline constexpr const char* kHidden = "[hidden]";

// The text with every occurrence of each secret replaced by "[hidden]", longest secret first,
// and then the value after "Bearer " or "Authorization: Basic ", and after a key, token or code query
// parameter ("?key=…", "&access_token=…"), hidden too.
std::string hide_secrets(std::string text, std::vector<std::string> secrets);

// The texts hidden from a report: the stored secrets, and the values of the MCP servers'
// environment and headers, which may carry tokens.
std::vector<std::string> report_secrets(Store& store);

// The report text from the store (the setup check and the secrets to hide), the version and
// the log lines.
std::string diagnostics_text(Store& store, const std::string& version, const std::vector<std::string>& log_lines);

// Body of `app_copy_diagnostics` (no arguments): {"text", "copied"}; "copied" is false when the
// clipboard refused it, so the page can show the text to copy by hand.
Task<Result<Json>> copy_diagnostics(Store& store, Clipboard& clipboard, std::string version);

}  // namespace velmora
