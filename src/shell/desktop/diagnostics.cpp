#include "shell/desktop/diagnostics.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "platform/desktop/clipboard.hpp"
#include "platform/log.hpp"
#include "shell/desktop/settings_health.hpp"
#include "shell/store/store.hpp"
#include "shell/store/store_file.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

// Shorter stored texts are not hidden: they would blank out ordinary words, and no real key is
// that short. Values of the servers' settings are hidden only from a length a token has.
constexpr size_t kShortestSecret = 4;
constexpr size_t kShortestServerValue = 8;

bool token_char(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~' || c == '+' || c == '/' || c == '=';
}

bool query_value_char(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return !std::isspace(u) && c != '&' && c != '"' && c != '\'' && c != '#';
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Replaces the run of `keep` characters after each occurrence of a (lower-case) marker.
template <class Keep>
std::string hide_after(const std::string& text, std::initializer_list<std::string_view> markers, Keep keep) {
    const std::string low = lower(text);
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t hit = std::string::npos, len = 0;
        for (std::string_view m : markers) {
            const size_t at = low.find(m, i);
            if (at != std::string::npos && (at < hit || (at == hit && m.size() > len))) {
                hit = at;
                len = m.size();
            }
        }
        if (hit == std::string::npos) break;
        size_t end = hit + len;
        while (end < text.size() && keep(text[end])) ++end;
        out.append(text, i, hit + len - i);
        if (end > hit + len && text.compare(hit + len, end - hit - len, kHidden) != 0) out += kHidden;
        else out.append(text, hit + len, end - hit - len);
        i = end;
    }
    out.append(text, i, std::string::npos);
    return out;
}

void add_server_values(const Json& object, std::vector<std::string>& out) {
    if (!object.is_object()) return;
    for (const Json& v : object)
        if (v.is_string() && v.get_ref<const std::string&>().size() >= kShortestServerValue)
            out.push_back(v.get<std::string>());
}

std::string state_word(const std::string& state) {
    if (state == "ok") return "OK";
    if (state == "warn") return "Needs attention";
    if (state == "info") return "Note";
    return state;
}

std::string text_member(const Json& v, std::string_view key) { return json_string_member(v, key).value_or(""); }

}  // namespace

std::string hide_secrets(std::string text, std::vector<std::string> secrets) {
    std::sort(secrets.begin(), secrets.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& secret : secrets) {
        if (secret.size() < kShortestSecret) continue;
        for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + std::strlen(kHidden)))
            text.replace(at, secret.size(), kHidden);
    }
    text = hide_after(text, {"bearer ", "authorization: basic "}, token_char);
    return hide_after(text,
                      {"?key=", "&key=", "?api_key=", "&api_key=", "?apikey=", "&apikey=", "?token=", "&token=",
                       "?access_token=", "&access_token=", "?refresh_token=", "&refresh_token=", "?code=", "&code="},
                      query_value_char);
}

std::vector<std::string> report_secrets(Store& store) {
    std::vector<std::string> out = stored_secret_texts(store);
    const Json servers = store.store_get("mcpServers");
    if (servers.is_array())
        for (const Json& server : servers) {
            if (const Json* env = json_member(server, "env")) add_server_values(*env, out);
            if (const Json* headers = json_member(server, "headers")) add_server_values(*headers, out);
        }
    return out;
}

std::string diagnostics_text(Store& store, const std::string& version, const std::vector<std::string>& log_lines) {
    const Json health = settings_health(store);
    std::string text = fmt::format("AI Velmora {} on Linux\n\n", version);
    const Json* score = json_member(health, "score");
    text += fmt::format("Setup check: {}/100, {}\n", score && score->is_number_unsigned() ? std::to_string(score->get<uint64_t>()) : std::string("?"),
                        text_member(health, "title"));
    if (const Json* checks = json_member(health, "checks"); checks && checks->is_array())
        for (const Json& c : *checks)
            text += fmt::format("- {}: {}. {}\n", text_member(c, "label"), state_word(text_member(c, "state")),
                                text_member(c, "detail"));
    text += log_lines.empty() ? std::string("\nNo log lines yet.\n")
                              : fmt::format("\nLast {} log lines:\n", log_lines.size());
    for (const std::string& line : log_lines) {
        text += line;
        text += '\n';
    }
    return hide_secrets(std::move(text), report_secrets(store));
}

Task<Result<Json>> copy_diagnostics(Store& store, Clipboard& clipboard, std::string version) {
    std::string text = diagnostics_text(store, version, recent_log_lines(kDiagnosticsLogLines));
    auto copied = co_await clipboard.set_text(text);
    if (!copied) log_event("options", "diagnostics not copied: {}", copied.error());
    co_return Json{{"text", std::move(text)}, {"copied", copied.has_value()}};
}

}  // namespace velmora
