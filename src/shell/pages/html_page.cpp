#include "shell/pages/html_page.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstdlib>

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
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        // A guessable nonce would let injected markup run scripts; there is no safe page to
        // answer without one.
        std::fputs("the system's secure random generator failed\n", stderr);
        std::abort();
    }
    std::array<unsigned char, 25> text{};  // 4 * ceil(16 / 3) + the terminating NUL
    const int n = EVP_EncodeBlock(text.data(), bytes.data(), static_cast<int>(bytes.size()));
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
