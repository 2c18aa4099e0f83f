#pragma once
// UTF-8 read one character at a time, and UTF-16 (the code units a JavaScript string counts) to
// and from it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace velmora {

// How bytes that are not valid UTF-8 are read. The two strict readings take only what RFC 3629
// allows (no overlong forms, no encoded surrogates, nothing past U+10FFFF) and differ in how many
// bytes one U+FFFD stands for.
enum class Utf8Reading {
    // One U+FFFD for each maximal invalid subpart, as browsers decode (and utf8_lossy repairs).
    by_subpart,
    // One U+FFFD for each byte that begins no valid character.
    by_byte,
    // A lead byte followed by the continuation bytes its bit pattern asks for is taken at its
    // bits, so overlong forms, encoded surrogates and values up to 0x1FFFFF pass as characters;
    // any other byte is one U+FFFD.
    lenient,
};

struct Utf8Char {
    char32_t code_point = 0;  // U+FFFD when not valid
    size_t size = 0;          // bytes read, at least 1
    bool valid = false;
    // Not valid only because the text ends inside a sequence that began well: in a text that
    // arrives in pieces, the rest may still come.
    bool truncated = false;
};

// The character that starts at byte i (i < s.size()).
Utf8Char decode_utf8_at(std::string_view s, size_t i, Utf8Reading reading = Utf8Reading::by_subpart);

// Past the run of ASCII bytes that starts at `i`, sixteen at a time (most stored and streamed
// texts are ASCII); stops at the first block of sixteen holding a high bit, or near the end.
inline size_t skip_ascii_blocks(std::string_view s, size_t i) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    while (i + 16 <= s.size()) {
        uint64_t a, b;
        std::memcpy(&a, p + i, 8);
        std::memcpy(&b, p + i + 8, 8);
        if (((a | b) & 0x8080808080808080ull) != 0) break;
        i += 16;
    }
    return i;
}

// One code point appended as UTF-16: past U+FFFF as a surrogate pair; a surrogate code point as
// one unit, as a JavaScript string may hold one; a value past U+10FFFF, which only the lenient
// reading gives, keeps its low 16 bits.
void append_utf16(std::u16string& out, char32_t code_point);
std::u16string to_utf16(std::string_view s, Utf8Reading reading = Utf8Reading::by_subpart);
// The length of to_utf16, without building it.
size_t utf16_length(std::string_view s, Utf8Reading reading = Utf8Reading::by_subpart);

// One Unicode scalar value appended as UTF-8.
void append_utf8(std::string& out, char32_t code_point);
// UTF-16 back as UTF-8; a surrogate without its partner becomes U+FFFD.
std::string from_utf16(std::u16string_view units);
// The code units [begin, end) of a UTF-8 text, back as UTF-8; half of a surrogate pair cut off
// at either edge becomes U+FFFD.
std::string utf16_slice(std::string_view text, size_t begin, size_t end);

}  // namespace velmora
