#include "brain/memory/chunking.hpp"

#include <algorithm>

#include "util/text.hpp"

namespace velmora {

namespace {

// Decodes valid UTF-8 (the caller repairs it first) into UTF-16.
std::u16string to_utf16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        char32_t cp;
        size_t len;
        if (c < 0x80) cp = c, len = 1;
        else if (c < 0xE0) cp = c & 0x1F, len = 2;
        else if (c < 0xF0) cp = c & 0x0F, len = 3;
        else cp = c & 0x07, len = 4;
        for (size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        i += len;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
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

bool is_high(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

std::string from_utf16(std::u16string_view units) {
    std::string out;
    out.reserve(units.size());
    for (size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        if (is_high(u) && i + 1 < units.size() && is_low(units[i + 1])) {
            append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (is_high(u) || is_low(u)) {
            append_utf8(out, 0xFFFD);
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

}  // namespace

size_t utf16_length(std::string_view text) { return to_utf16(utf8_lossy(text)).size(); }

std::string utf16_slice(std::string_view text, size_t begin, size_t end) {
    const std::u16string units = to_utf16(utf8_lossy(text));
    end = std::min(end, units.size());
    if (begin >= end) return {};
    return from_utf16(std::u16string_view(units).substr(begin, end - begin));
}

std::vector<std::string> chunk_text(std::string_view text) {
    const std::string squashed = squash_whitespace(text);
    if (squashed.empty()) return {};
    const std::u16string units = to_utf16(utf8_lossy(squashed));
    const size_t n = units.size();
    if (n <= kChunkUnits) return {squashed};
    std::vector<std::string> chunks;
    const size_t last = (n - (kChunkUnits - kChunkStride + 1)) / kChunkStride;
    for (size_t k = 0; k <= last; ++k) {
        const size_t begin = kChunkStride * k;
        const size_t end = std::min(n, begin + kChunkUnits);
        chunks.push_back(from_utf16(std::u16string_view(units).substr(begin, end - begin)));
    }
    return chunks;
}

}  // namespace velmora
