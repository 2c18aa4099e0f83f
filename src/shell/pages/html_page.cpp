#include "shell/pages/html_page.hpp"

#include <openssl/evp.h>

#include <array>

#include "util/random_id.hpp"

namespace velmora {

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string csp_nonce() {
    // A guessable nonce would let injected markup run scripts.
    const std::string bytes = secure_random_bytes(16);
    std::array<unsigned char, 25> text{};  // 4 * ceil(16 / 3) + the terminating NUL
    const int n = EVP_EncodeBlock(text.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    return std::string(reinterpret_cast<const char*>(text.data()), static_cast<size_t>(n));
}

SchemeResponse html_response(std::string body, std::string policy) {
    SchemeResponse r;
    r.status = 200;
    r.headers = {{"content-type", "text/html; charset=utf-8"},
                 {"cache-control", "no-store"},
                 {"content-security-policy", std::move(policy)},
                 {"x-content-type-options", "nosniff"}};
    r.body = std::move(body);
    return r;
}

}  // namespace velmora
