#include "workflows/nodes/templating.hpp"

#include <algorithm>
#include <charconv>

#include "util/js_string.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "workflows/nodes/script_eval.hpp"

namespace velmora {

namespace {

size_t skip_template_space(std::string_view s, size_t i) {
    while (i < s.size()) {
        // A byte that starts no valid character is U+FFFD, one byte long.
        const Utf8Char ch = decode_utf8_at(s, i, Utf8Reading::by_byte);
        if (!is_template_space(ch.code_point)) break;
        i += ch.size;
    }
    return i;
}

// The k-th character (Unicode scalar value) as a text.
std::optional<std::string> character_at(std::string_view s, size_t k) {
    for (size_t i = 0; i < s.size();) {
        const size_t n = decode_utf8_at(s, i, Utf8Reading::by_byte).size;
        if (k == 0) return std::string(s.substr(i, n));
        --k;
        i += n;
    }
    return std::nullopt;
}

bool is_path_start(char c) { return is_ascii_alpha(c) || c == '_' || c == '$'; }
bool is_path_char(char c) { return is_ascii_alnum(c) || c == '_' || c == '$' || c == '[' || c == ']' || c == '.'; }
bool is_name_char(char c) { return is_ascii_alnum(c) || c == '_' || c == '$'; }

// "items[2].name" -> "items.2.name"; brackets around anything but digits stay.
std::string normalize_path(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '[') {
            size_t j = i + 1;
            while (j < path.size() && is_ascii_digit(path[j])) ++j;
            if (j > i + 1 && j < path.size() && path[j] == ']') {
                out += '.';
                out.append(path.substr(i + 1, j - i - 1));
                i = j;
                continue;
            }
        }
        out += path[i];
    }
    return out;
}

// Digits that read back as themselves (0 and 12, not 01).
std::optional<size_t> path_index(std::string_view segment) {
    if (segment.empty() || (segment.size() > 1 && segment[0] == '0')) return std::nullopt;
    size_t n = 0;
    const auto res = std::from_chars(segment.data(), segment.data() + segment.size(), n);
    if (res.ec != std::errc() || res.ptr != segment.data() + segment.size()) return std::nullopt;
    return n;
}

std::optional<Json> path_step(const Json& value, std::string_view segment) {
    if (value.is_string()) {
        const std::string& s = value.get_ref<const std::string&>();
        // As a script's `length` counts.
        if (segment == "length") return Json(static_cast<uint64_t>(utf16_length(s, Utf8Reading::by_byte)));
        if (auto k = path_index(segment))
            if (auto c = character_at(s, *k)) return Json(std::move(*c));
        return std::nullopt;
    }
    if (value.is_array()) {
        if (segment == "length") return Json(static_cast<uint64_t>(value.size()));
        if (auto k = path_index(segment); k && *k < value.size()) return value[*k];
        return std::nullopt;
    }
    if (value.is_object()) {
        const auto it = value.find(std::string(segment));
        if (it == value.end()) return std::nullopt;
        return *it;
    }
    return std::nullopt;
}

// Walks `path` from `start`; none at the first missing step.
std::optional<Json> walk_path(const Json& start, std::string_view path) {
    const std::string normal = normalize_path(path);
    const std::string_view p = normal;
    const Json* current = &start;
    std::optional<Json> held;  // a value made by a step (a text's length or character)
    for (size_t pos = 0; pos <= p.size();) {
        size_t dot = p.find('.', pos);
        if (dot == std::string_view::npos) dot = p.size();
        const std::string_view segment = p.substr(pos, dot - pos);
        pos = dot + 1;
        if (segment.empty()) continue;
        auto next = path_step(*current, segment);
        if (!next) return std::nullopt;
        held = std::move(next);
        current = &*held;
    }
    return held ? std::move(held) : std::optional<Json>(start);
}

bool is_cred_path(std::string_view expression) {
    const std::string_view t = trim_unicode(expression);
    return is_simple_path(t) && t.starts_with("cred") && (t.size() == 4 || t[4] == '.' || t[4] == '[');
}

void strip_in_place(Json& value) {
    if (value.is_string()) {
        std::string& s = value.get_ref<std::string&>();
        s.erase(std::remove(s.begin(), s.end(), kCredentialMarker), s.end());
    } else if (value.is_array() || value.is_object()) {
        for (auto& v : value) strip_in_place(v);
    }
}

// The text form a value takes inside a longer text.
void append_text_form(std::string& out, const std::optional<Json>& value) {
    if (!value || value->is_null()) return;
    if (value->is_string()) out += value->get_ref<const std::string&>();
    else out += dump_json(*value);
}

Task<std::optional<Json>> eval_cleaned(std::string_view expression, const ExpressionScope& scope, ScriptClient& scripts) {
    std::optional<Json> value = co_await eval_expression(expression, scope, scripts);
    if (value && !is_cred_path(expression)) strip_in_place(*value);
    co_return value;
}

Task<Json> render_text(const std::string& text, const ExpressionScope& scope, ScriptClient& scripts) {
    const std::string_view t = text;
    // One expression alone, perhaps with space around it: its value with its own type.
    const size_t start = skip_template_space(t, 0);
    if (t.substr(start).starts_with("{{")) {
        const std::string_view rest = t.substr(start + 2);
        if (auto close = find_template_close(rest); close && skip_template_space(rest, *close + 2) == rest.size()) {
            std::optional<Json> value = co_await eval_cleaned(rest.substr(0, *close), scope, scripts);
            if (!value) co_return Json("");
            co_return std::move(*value);
        }
    }
    std::string out;
    for (size_t pos = 0;;) {
        const size_t open = t.find("{{", pos);
        if (open == std::string_view::npos) {
            out.append(t.substr(pos));
            break;
        }
        out.append(t.substr(pos, open - pos));
        const std::string_view rest = t.substr(open + 2);
        const auto close = find_template_close(rest);
        if (!close) {
            out += "{{";
            pos = open + 2;
            continue;
        }
        const std::optional<Json> value = co_await eval_cleaned(rest.substr(0, *close), scope, scripts);
        // Appended, never scanned again: a value holding "{{" is data.
        append_text_form(out, value);
        pos = open + 2 + *close + 2;
    }
    co_return Json(std::move(out));
}

bool needs_rendering(const Json& value) {
    return value.is_array() || value.is_object() ||
           (value.is_string() && value.get_ref<const std::string&>().find("{{") != std::string::npos);
}

std::optional<std::string> credential_field(std::string_view content, const Json& credentials) {
    const size_t dot = content.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string name = unicode_lower(trim_unicode(content.substr(0, dot)));
    const std::string field(trim_unicode(content.substr(dot + 1)));
    if (!credentials.is_array()) return std::nullopt;
    for (const Json& credential : credentials) {
        if (!credential.is_object()) continue;
        const Json* n = json_member(credential, "name");
        if (unicode_lower(trim_unicode(n ? value_to_string_or_empty(*n) : std::string())) != name) continue;
        const Json* data = json_member(credential, "data");
        const Json* v = data && data->is_object() ? json_member(*data, field) : nullptr;
        if (!v) return std::nullopt;
        return v->is_string() ? v->get<std::string>() : value_to_string(*v);
    }
    return std::nullopt;
}

std::string resolve_markers_in(std::string_view text, const Json& credentials, std::vector<ResolvedSecret>* used) {
    std::string out;
    for (size_t pos = 0;;) {
        const size_t open = text.find(kCredentialMarker, pos);
        if (open == std::string_view::npos) {
            out.append(text.substr(pos));
            return out;
        }
        out.append(text.substr(pos, open - pos));
        const size_t close = text.find(kCredentialMarker, open + 1);
        // A lone U+0001 (typed into a parameter) marks nothing; it is dropped.
        if (close == std::string_view::npos) {
            out.append(text.substr(open + 1));
            return out;
        }
        const std::string_view content = text.substr(open + 1, close - open - 1);
        if (auto secret = credential_field(content, credentials)) {
            if (used && !secret->empty()) used->push_back({*secret, std::string(content)});
            out += *secret;
        }
        pos = close + 1;
    }
}

std::string hide_in(std::string text, const std::vector<ResolvedSecret>& longest_first) {
    for (const auto& s : longest_first) {
        const std::string shown = "{{cred." + s.marker + "}}";
        for (size_t at = text.find(s.secret); at != std::string::npos; at = text.find(s.secret, at + shown.size()))
            text.replace(at, s.secret.size(), shown);
    }
    return text;
}

Json hide_value(const Json& value, const std::vector<ResolvedSecret>& longest_first) {
    if (value.is_string()) return hide_in(value.get<std::string>(), longest_first);
    if (value.is_array()) {
        Json out = Json::array();
        for (const Json& v : value) out.push_back(hide_value(v, longest_first));
        return out;
    }
    if (value.is_object()) {
        Json out = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it)
            out[hide_in(it.key(), longest_first)] = hide_value(it.value(), longest_first);
        return out;
    }
    return value;
}

}  // namespace

bool is_template_space(char32_t c) { return c == 0xFEFF || is_unicode_space(c); }

std::optional<size_t> find_template_close(std::string_view text) {
    if (text.size() < 2) return std::nullopt;
    char quote = 0;
    int depth = 0;
    for (size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (quote) {
            if (c == '\\') ++i;
            else if (c == quote) quote = 0;
            continue;
        }
        if (c == '"' || c == '\'' || c == '`') {
            quote = c;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}') {
            if (depth > 0) --depth;
            else if (i + 1 < text.size() && text[i + 1] == '}') return i;
        }
    }
    return std::nullopt;
}

bool is_simple_path(std::string_view t) {
    if (t.empty() || !is_path_start(t[0]) || t.back() == '.') return false;
    for (size_t i = 1; i < t.size(); ++i) {
        if (!is_path_char(t[i])) return false;
        if (t[i] == '.' && t[i - 1] == '.') return false;
    }
    return true;
}

std::optional<Json> resolve_simple_path(std::string_view t, const ExpressionScope& scope) {
    // The root is the leading name, so input[0] reads the input's first element.
    size_t end = 0;
    while (end < t.size() && is_name_char(t[end])) ++end;
    const std::string_view root = t.substr(0, end);
    const std::string_view rest = t.substr(end);
    if (root == "cred") {
        const std::string_view content = rest.starts_with(".") ? rest.substr(1) : rest;
        std::string marker;
        marker += kCredentialMarker;
        marker.append(content);
        marker += kCredentialMarker;
        return Json(std::move(marker));
    }
    const Json* start = nullptr;
    if (root == "input") start = &scope.input;
    else if (root == "vars") start = &scope.vars;
    else if (root == "nodes") start = &scope.nodes;
    else if (root == "env") start = &scope.env;
    else if (root == "item") start = scope.item ? &*scope.item : nullptr;
    else if (root == "index") start = scope.index ? &*scope.index : nullptr;
    if (!start) return std::nullopt;
    return walk_path(*start, rest);
}

Json value_at_path(const Json& value, std::string_view path) {
    const std::string_view p = trim_unicode(path);
    if (p.empty()) return value;
    auto found = walk_path(value, p);
    return found ? std::move(*found) : Json();
}

std::vector<Json> as_items(const Json& value) {
    if (value.is_null()) return {};
    if (value.is_array()) return std::vector<Json>(value.begin(), value.end());
    return {value};
}

Json strip_credential_markers(Json value) {
    strip_in_place(value);
    return value;
}

Task<std::optional<Json>> eval_expression(std::string_view text, const ExpressionScope& scope, ScriptClient& scripts) {
    const std::string_view trimmed = trim_unicode(text);
    if (is_simple_path(trimmed)) co_return resolve_simple_path(trimmed, scope);
    if (trimmed.empty()) co_return std::nullopt;
    co_return co_await eval_js_expression(scripts, text, scope);
}

Task<Json> render_template(const Json& value, const ExpressionScope& scope, ScriptClient& scripts) {
    if (value.is_string()) {
        if (!needs_rendering(value)) co_return value;
        co_return co_await render_text(value.get_ref<const std::string&>(), scope, scripts);
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const Json& element : value) {
            if (!needs_rendering(element)) {
                out.push_back(element);
                continue;
            }
            Json rendered = co_await render_template(element, scope, scripts);
            out.push_back(std::move(rendered));
        }
        co_return out;
    }
    if (value.is_object()) {
        Json out = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!needs_rendering(it.value())) {
                out[it.key()] = it.value();
                continue;
            }
            Json rendered = co_await render_template(it.value(), scope, scripts);
            out[it.key()] = std::move(rendered);
        }
        co_return out;
    }
    co_return value;
}

Json resolve_credential_markers(const Json& value, const Json& credentials, std::vector<ResolvedSecret>* used) {
    if (value.is_string()) {
        const std::string& s = value.get_ref<const std::string&>();
        if (s.find(kCredentialMarker) == std::string::npos) return value;
        return resolve_markers_in(s, credentials, used);
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const Json& v : value) out.push_back(resolve_credential_markers(v, credentials, used));
        return out;
    }
    if (value.is_object()) {
        Json out = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it)
            out[it.key()] = resolve_credential_markers(it.value(), credentials, used);
        return out;
    }
    return value;
}

Json hide_resolved_secrets(const Json& value, const std::vector<ResolvedSecret>& used) {
    if (used.empty()) return value;
    std::vector<ResolvedSecret> longest_first = used;
    std::stable_sort(longest_first.begin(), longest_first.end(),
                     [](const ResolvedSecret& a, const ResolvedSecret& b) { return a.secret.size() > b.secret.size(); });
    return hide_value(value, longest_first);
}

}  // namespace velmora
