#pragma once
// Small helpers for the HTML pages the program generates itself (the built-in pages of the ql
// scheme): escaping, a fresh script nonce per answer and the answer with its security headers.
#include <string>
#include <string_view>

#include "platform/web/scheme.hpp"

namespace velmora {

// &, <, >, " and ' become entities; every other character is copied, so the result is safe
// inside element text and inside a double- or single-quoted attribute.
std::string html_escape(std::string_view text);

// 16 bytes from the system's cryptographically secure generator in standard Base64 (24
// characters), for one page's content-security-policy script nonce.
std::string csp_nonce();

// 200 with content-type text/html (UTF-8), cache-control no-store, the given
// content-security-policy and x-content-type-options nosniff, in this order.
SchemeResponse html_response(std::string body, std::string policy);

}  // namespace velmora
