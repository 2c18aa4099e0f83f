#include "shell/pages/html_page.hpp"

#include "util/base64.hpp"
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
    return base64_encode(bytes);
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
