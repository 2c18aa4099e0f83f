#include "util/text.hpp"

#include <cstdint>
#include <cstring>

#include <glib.h>

#include "util/utf8.hpp"

namespace velmora {

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    return ascii_lower(s.substr(0, prefix.size())) == ascii_lower(prefix);
}

bool is_unicode_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_unicode(std::string_view s) {
    // Find the first and last characters that are not white space, decoding forward.
    size_t start = std::string_view::npos;
    size_t end = 0;
    size_t i = 0;
    while (i < s.size()) {
        const Utf8Char ch = decode_utf8_at(s, i);
        if (!(ch.valid && is_unicode_space(ch.code_point))) {
            if (start == std::string_view::npos) start = i;
            end = i + ch.size;
        }
        i += ch.size;
    }
    if (start == std::string_view::npos) return {};
    return s.substr(start, end - start);
}

bool contains_unicode_space(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const Utf8Char ch = decode_utf8_at(s, i);
        if (ch.valid && is_unicode_space(ch.code_point)) return true;
        i += ch.size;
    }
    return false;
}

std::string squash_whitespace(std::string_view s, size_t max_chars) {
    std::string out;
    out.reserve(s.size());
    bool pending_space = false;
    size_t chars = 0;
    size_t i = 0;
    while (i < s.size()) {
        const Utf8Char ch = decode_utf8_at(s, i);
        const size_t n = ch.size;
        if (ch.valid && is_unicode_space(ch.code_point)) {
            pending_space = !out.empty();
        } else {
            if (pending_space) {
                if (max_chars != 0 && chars == max_chars) break;
                out += ' ';
                ++chars;
                pending_space = false;
            }
            if (max_chars != 0 && chars == max_chars) break;
            out.append(s.substr(i, n));
            ++chars;
        }
        i += n;
    }
    return out;
}

namespace {

// Each valid character through `map`; invalid bytes are kept as they are.
template <class Map>
std::string map_chars(std::string_view s, Map map) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const Utf8Char ch = decode_utf8_at(s, i);
        if (ch.valid) append_utf8(out, map(ch.code_point));
        else out.append(s.substr(i, ch.size));
        i += ch.size;
    }
    return out;
}

}  // namespace

std::string unicode_lower(std::string_view s) {
    return map_chars(s, [](char32_t cp) -> char32_t {
        if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp - 'A' + 'a' : cp;
        return g_unichar_tolower(static_cast<gunichar>(cp));
    });
}

std::string unicode_upper(std::string_view s) {
    if (s.empty()) return {};
    if (is_valid_utf8(s)) {
        // GLib's full mapping, so that one character may become several ("ß" gives "SS").
        gchar* up = g_utf8_strup(s.data(), static_cast<gssize>(s.size()));
        std::string out(up);
        g_free(up);
        return out;
    }
    return map_chars(s, [](char32_t cp) -> char32_t { return g_unichar_toupper(static_cast<gunichar>(cp)); });
}

std::string_view utf8_prefix(std::string_view s, size_t max_chars) {
    size_t i = 0;
    size_t chars = 0;
    while (i < s.size() && chars < max_chars) {
        i += decode_utf8_at(s, i).size;
        ++chars;
    }
    return s.substr(0, i);
}

size_t utf8_length(std::string_view s) {
    size_t i = 0;
    size_t chars = 0;
    while (i < s.size()) {
        i += decode_utf8_at(s, i).size;
        ++chars;
    }
    return chars;
}

std::string truncate_chars(std::string_view s, size_t n) {
    const std::string_view trimmed = trim_unicode(s);
    const std::string_view head = utf8_prefix(trimmed, n);
    if (head.size() == trimmed.size()) return std::string(trimmed);
    return std::string(head) + "\u2026";
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        const Utf8Char ch = decode_utf8_at(bytes, i);
        if (ch.valid) out.append(bytes.substr(i, ch.size));
        else out += "\xEF\xBF\xBD";
        i += ch.size;
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        i = skip_ascii_blocks(bytes, i);
        if (i >= n) break;
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const Utf8Char ch = decode_utf8_at(bytes, i);
        if (!ch.valid) return false;
        i += ch.size;
    }
    return true;
}

std::string percent_decode(std::string_view s) {
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

namespace {

template <class Keep>
std::string percent_encode_except(std::string_view s, Keep keep) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size() * 3);
    for (char c : s) {
        if (keep(c)) {
            out += c;
        } else {
            const auto b = static_cast<unsigned char>(c);
            out += '%';
            out += digits[b >> 4];
            out += digits[b & 0xF];
        }
    }
    return out;
}

}  // namespace

std::string percent_encode_all(std::string_view s) {
    return percent_encode_except(s, [](char c) { return is_ascii_alnum(c); });
}

std::string encode_uri_component(std::string_view s) {
    constexpr std::string_view marks = "-_.!~*'()";
    return percent_encode_except(s, [&](char c) { return is_ascii_alnum(c) || marks.find(c) != std::string_view::npos; });
}

std::string form_encode(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (is_ascii_alnum(static_cast<char>(c)) || c == '*' || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

bool is_tchar(char c) {
    return is_ascii_alnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace velmora
