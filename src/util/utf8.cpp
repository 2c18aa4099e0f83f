#include "util/utf8.hpp"

#include <algorithm>

namespace velmora {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

unsigned char byte_at(std::string_view s, size_t k) { return static_cast<unsigned char>(s[k]); }

// RFC 3629: the lead byte fixes the length and the range of the second byte.
Utf8Char decode_strict(std::string_view s, size_t i) {
    const unsigned char c = byte_at(s, i);
    if (c < 0x80) return {c, 1, true, false};
    size_t len;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3, cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;  // below: overlong
        if (c == 0xED) hi = 0x9F;  // above: surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4, cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;  // below: overlong
        if (c == 0xF4) hi = 0x8F;  // above: past U+10FFFF
    } else {
        return {kReplacement, 1, false, false};
    }
    for (size_t k = 1; k < len; ++k) {
        // The maximal invalid subpart is what was read before the byte that does not fit.
        if (i + k >= s.size()) return {kReplacement, k, false, true};
        const unsigned char cc = byte_at(s, i + k);
        if (cc < (k == 1 ? lo : 0x80) || cc > (k == 1 ? hi : 0xBF)) return {kReplacement, k, false, false};
        cp = (cp << 6) | (cc & 0x3F);
    }
    return {cp, len, true, false};
}

// Only the bit patterns: 110xxxxx, 1110xxxx or 11110xxx and then 10xxxxxx bytes.
Utf8Char decode_lenient(std::string_view s, size_t i) {
    const unsigned char c = byte_at(s, i);
    if (c < 0x80) return {c, 1, true, false};
    size_t len;
    char32_t cp;
    if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
    else return {kReplacement, 1, false, false};
    for (size_t k = 1; k < len; ++k) {
        if (i + k >= s.size()) return {kReplacement, 1, false, true};
        const unsigned char cc = byte_at(s, i + k);
        if ((cc & 0xC0) != 0x80) return {kReplacement, 1, false, false};
        cp = (cp << 6) | (cc & 0x3F);
    }
    return {cp, len, true, false};
}

bool is_high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

Utf8Char decode_utf8_at(std::string_view s, size_t i, Utf8Reading reading) {
    switch (reading) {
        case Utf8Reading::by_subpart: return decode_strict(s, i);
        case Utf8Reading::by_byte: {
            Utf8Char ch = decode_strict(s, i);
            if (!ch.valid) ch.size = 1;
            return ch;
        }
        case Utf8Reading::lenient: return decode_lenient(s, i);
    }
    return decode_strict(s, i);
}

void append_utf16(std::u16string& out, char32_t code_point) {
    if (code_point >= 0x10000 && code_point <= 0x10FFFF) {
        code_point -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (code_point >> 10));
        out += static_cast<char16_t>(0xDC00 + (code_point & 0x3FF));
    } else {
        out += static_cast<char16_t>(code_point);
    }
}

std::u16string to_utf16(std::string_view s, Utf8Reading reading) {
    std::u16string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const Utf8Char ch = decode_utf8_at(s, i, reading);
        append_utf16(out, ch.code_point);
        i += ch.size;
    }
    return out;
}

size_t utf16_length(std::string_view s, Utf8Reading reading) {
    size_t units = 0;
    for (size_t i = 0; i < s.size();) {
        const Utf8Char ch = decode_utf8_at(s, i, reading);
        units += ch.code_point >= 0x10000 && ch.code_point <= 0x10FFFF ? 2 : 1;
        i += ch.size;
    }
    return units;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string from_utf16(std::u16string_view units) {
    std::string out;
    out.reserve(units.size());
    for (size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        if (is_high_surrogate(u) && i + 1 < units.size() && is_low_surrogate(units[i + 1])) {
            append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (is_high_surrogate(u) || is_low_surrogate(u)) {
            append_utf8(out, kReplacement);
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

std::string utf16_slice(std::string_view text, size_t begin, size_t end) {
    const std::u16string units = to_utf16(text);
    end = std::min(end, units.size());
    if (begin >= end) return {};
    return from_utf16(std::u16string_view(units).substr(begin, end - begin));
}

}  // namespace velmora
