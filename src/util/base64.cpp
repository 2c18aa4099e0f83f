#include "util/base64.hpp"

#include <glib.h>
#include <openssl/evp.h>

#include <algorithm>

namespace velmora {

namespace {

// The block coder takes an int length: longer input goes in whole groups of three bytes.
constexpr size_t kEncodePiece = size_t{3} << 24;

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve(4 * ((bytes.size() + 2) / 3));
    for (size_t at = 0; at < bytes.size(); at += kEncodePiece) {
        const size_t n = std::min(kEncodePiece, bytes.size() - at);
        const size_t start = out.size();
        out.resize(start + 4 * ((n + 2) / 3) + 1);  // and the NUL the coder writes
        const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + start),
                                            reinterpret_cast<const unsigned char*>(bytes.data() + at), static_cast<int>(n));
        out.resize(start + static_cast<size_t>(written));
    }
    return out;
}

std::string base64url_encode(std::string_view bytes) {
    std::string out = base64_encode(bytes);
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    std::string out(text.size() / 4 * 3 + 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    // The block decoder counts the padding as bytes; drop them.
    size_t len = static_cast<size_t>(n);
    for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && len > 0; --i) --len;
    out.resize(len);
    return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
    std::string standard(text);
    for (char& c : standard) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
    }
    while (standard.size() % 4 != 0) standard += '=';
    return base64_decode(standard);
}

std::string base64_decode_lenient(std::string_view text) {
    const std::string terminated(text);
    gsize size = 0;
    guchar* bytes = g_base64_decode(terminated.c_str(), &size);
    std::string out(reinterpret_cast<const char*>(bytes), size);
    g_free(bytes);
    return out;
}

}  // namespace velmora
