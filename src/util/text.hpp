#pragma once
// Small text helpers shared by every module: ASCII case, Unicode white space, UTF-8 repair and
// percent-encoding.
#include <string>
#include <string_view>

namespace velmora {

inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_alnum(char c) { return is_ascii_digit(c) || is_ascii_alpha(c); }

std::string ascii_lower(std::string_view s);
bool starts_with_ascii_ci(std::string_view s, std::string_view prefix);

// The White_Space characters of Unicode.
bool is_unicode_space(char32_t c);
// The text with Unicode white space removed at both ends.
std::string_view trim_unicode(std::string_view s);
bool contains_unicode_space(std::string_view s);
// Every run of Unicode white space becomes one space and white space at both ends goes; then the
// text is cut to its first max_chars characters, unless max_chars is 0.
std::string squash_whitespace(std::string_view s, size_t max_chars = 0);
// Letters lower-cased character by character, the same in every locale; invalid UTF-8 is kept.
std::string unicode_lower(std::string_view s);
// Letters upper-cased as JavaScript's toUpperCase does, one character becoming several where
// Unicode says so; invalid UTF-8 is kept.
std::string unicode_upper(std::string_view s);
// The first max_chars characters (not bytes) of a UTF-8 text.
std::string_view utf8_prefix(std::string_view s, size_t max_chars);
// How many characters (not bytes) a UTF-8 text has, counted as utf8_prefix counts them.
size_t utf8_length(std::string_view s);
// The text trimmed; when longer than n characters, its first n characters and "…".
std::string truncate_chars(std::string_view s, size_t n);

// Valid UTF-8 stays as it is; every invalid sequence becomes U+FFFD (one per maximal invalid
// subpart, as browsers decode).
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// "%XX" with two hex digits becomes the byte; anything else stays. Bytes, not text: pass the
// result through utf8_lossy when it must be text.
std::string percent_decode(std::string_view s);
// Every byte other than ASCII letters and digits becomes "%" and two upper-case hex digits.
std::string percent_encode_all(std::string_view s);
// As JavaScript's encodeURIComponent: every byte other than ASCII letters, digits and
// - _ . ! ~ * ' ( ) becomes "%" and two upper-case hex digits.
std::string encode_uri_component(std::string_view s);
// application/x-www-form-urlencoded, as a browser's URLSearchParams writes it: ASCII letters,
// digits and * - . _ stay, a space becomes "+", every other byte "%" and two upper-case hex digits.
std::string form_encode(std::string_view s);

// A character HTTP allows in a token: a method or a header name.
bool is_tchar(char c);

}  // namespace velmora
