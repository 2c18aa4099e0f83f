#pragma once
// Base64 (RFC 4648): the standard alphabet with its padding, and base64url, the URL-safe one that
// JWTs and PKCE write without padding.
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// Standard alphabet, padded with "=", no line breaks.
std::string base64_encode(std::string_view bytes);
// URL-safe alphabet ("-" and "_"), no padding.
std::string base64url_encode(std::string_view bytes);

// Standard alphabet, read by OpenSSL's block decoder: white space at either end is skipped and
// the length must then be a multiple of four; an "=" reads as zero bits wherever it stands, and
// those at the end are left out of the bytes. None for any other character.
std::optional<std::string> base64_decode(std::string_view text);
// base64url with or without its padding ("+" and "/" are taken too), read as base64_decode
// reads once the padding is made up.
std::optional<std::string> base64url_decode(std::string_view text);
// As GLib reads Base64: characters outside the standard alphabet are skipped, the text ends at
// "=" or at a NUL byte, and it never fails.
std::string base64_decode_lenient(std::string_view text);

}  // namespace velmora
