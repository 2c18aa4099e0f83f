#include "util/text.hpp"

#include <glib.h>

namespace velmora {

namespace {

// Decodes one UTF-8 character at s[i]; returns its length, or 0 when the bytes there are not a
// valid character (then `bad` is the length of the maximal invalid subpart, at least 1).
size_t decode_utf8(std::string_view s, size_t i, char32_t& out, size_t& bad) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    bad = 1;
    if (c < 0x80) {
        out = c;
        return 1;
    }
    size_t len;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) {
        len = 3, cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4, cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (size_t k = 1; k < len; ++k) {
        if (i + k >= s.size()) return 0;
        const unsigned char cc = b(i + k);
        const unsigned char l = k == 1 ? lo : 0x80;
        const unsigned char h = k == 1 ? hi : 0xBF;
        if (cc < l || cc > h) return 0;
        cp = (cp << 6) | (cc & 0x3F);
        bad = k + 1;
    }
    out = cp;
    return len;
}

}  // namespace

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
        char32_t cp = 0;
        size_t bad = 0;
        size_t n = decode_utf8(s, i, cp, bad);
        const bool space = n != 0 && is_unicode_space(cp);
        if (n == 0) n = bad;
        if (!space) {
            if (start == std::string_view::npos) start = i;
            end = i + n;
        }
        i += n;
    }
    if (start == std::string_view::npos) return {};
    return s.substr(start, end - start);
}

bool contains_unicode_space(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        char32_t cp = 0;
        size_t bad = 0;
        size_t n = decode_utf8(s, i, cp, bad);
        if (n != 0 && is_unicode_space(cp)) return true;
        i += n ? n : bad;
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
        char32_t cp = 0;
        size_t bad = 0;
        size_t n = decode_utf8(s, i, cp, bad);
        const bool space = n != 0 && is_unicode_space(cp);
        if (n == 0) n = bad;
        if (space) {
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
        char32_t cp = 0;
        size_t bad = 0;
        const size_t n = decode_utf8(s, i, cp, bad);
        if (n == 0) {
            out.append(s.substr(i, bad));
            i += bad;
            continue;
        }
        const char32_t mapped = map(cp);
        if (mapped < 0x80) {
            out += static_cast<char>(mapped);
        } else {
            char buf[8];
            const gint len = g_unichar_to_utf8(static_cast<gunichar>(mapped), buf);
            out.append(buf, static_cast<size_t>(len));
        }
        i += n;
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
        char32_t cp = 0;
        size_t bad = 0;
        const size_t n = decode_utf8(s, i, cp, bad);
        i += n ? n : bad;
        ++chars;
    }
    return s.substr(0, i);
}

size_t utf8_length(std::string_view s) {
    size_t i = 0;
    size_t chars = 0;
    while (i < s.size()) {
        char32_t cp = 0;
        size_t bad = 0;
        const size_t n = decode_utf8(s, i, cp, bad);
        i += n ? n : bad;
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
        char32_t cp = 0;
        size_t bad = 0;
        const size_t n = decode_utf8(bytes, i, cp, bad);
        if (n) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            i += bad;
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        char32_t cp = 0;
        size_t bad = 0;
        const size_t n = decode_utf8(bytes, i, cp, bad);
        if (!n) return false;
        i += n;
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

}  // namespace velmora
