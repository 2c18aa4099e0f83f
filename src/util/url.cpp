#include "util/url.hpp"

#include <curl/curl.h>

#include "util/text.hpp"

namespace velmora {

namespace {

unsigned curl_flags(const UrlReading& how) {
    unsigned flags = 0;
    if (how.any_scheme) flags |= CURLU_NON_SUPPORT_SCHEME;
    if (how.spaces) flags |= CURLU_ALLOW_SPACE;
    if (how.keep_dot_segments) flags |= CURLU_PATH_AS_IS;
    return flags;
}

size_t scheme_length(std::string_view s) {
    if (s.empty() || !is_ascii_alpha(s[0])) return 0;
    size_t i = 1;
    while (i < s.size() && (is_ascii_alnum(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
    return i;
}

}  // namespace

void Url::Free::operator()(Curl_URL* h) const { curl_url_cleanup(h); }

Url::Url(Url&&) noexcept = default;
Url& Url::operator=(Url&&) noexcept = default;
Url::~Url() = default;

Result<Url> Url::read(std::string_view text, UrlReading how) {
    // libcurl would also read "scheme:/host" as "scheme://host" and take a scheme that starts
    // with a digit; an address without "scheme://" has no authority here.
    if (!has_scheme_and_slashes(text))
        return fail(curl_url_strerror(has_scheme(text) ? CURLUE_BAD_SLASHES : CURLUE_BAD_SCHEME));
    std::unique_ptr<Curl_URL, Free> h(curl_url());
    if (!h) return fail("out of memory");
    const unsigned flags = curl_flags(how);
    const std::string copy(text);
    if (const CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, copy.c_str(), flags); rc != CURLUE_OK)
        return fail(curl_url_strerror(rc));
    return Url(std::move(h), flags);
}

std::optional<std::string> Url::part(int which, unsigned flags) const {
    char* out = nullptr;
    if (curl_url_get(h_.get(), static_cast<CURLUPart>(which), &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
}

std::string Url::text() const { return part(CURLUPART_URL).value_or(""); }
std::string Url::text_without_default_port() const { return part(CURLUPART_URL, CURLU_NO_DEFAULT_PORT).value_or(""); }
std::string Url::scheme() const { return part(CURLUPART_SCHEME).value_or(""); }
std::string Url::host() const { return part(CURLUPART_HOST).value_or(""); }
std::optional<std::string> Url::zone() const { return part(CURLUPART_ZONEID); }

std::optional<std::string> Url::userinfo() const {
    auto user = part(CURLUPART_USER);
    auto password = part(CURLUPART_PASSWORD);
    if (!user && !password) return std::nullopt;
    std::string out = user.value_or("");
    if (password) out += ":" + *password;
    return out;
}

std::optional<std::string> Url::port() const { return part(CURLUPART_PORT); }
std::optional<std::string> Url::port_or_default() const { return part(CURLUPART_PORT, CURLU_DEFAULT_PORT); }
std::string Url::path() const { return part(CURLUPART_PATH).value_or("/"); }
std::optional<std::string> Url::query() const { return part(CURLUPART_QUERY); }
std::optional<std::string> Url::fragment() const { return part(CURLUPART_FRAGMENT); }

void Url::set_query(std::string_view query) {
    const std::string copy(query);
    curl_url_set(h_.get(), CURLUPART_QUERY, copy.empty() ? nullptr : copy.c_str(), 0);
}

Result<Url> Url::resolve(std::string_view reference) const {
    std::unique_ptr<Curl_URL, Free> h(curl_url_dup(h_.get()));
    if (!h) return fail("out of memory");
    const std::string copy(reference);
    if (const CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, copy.c_str(), flags_); rc != CURLUE_OK)
        return fail(curl_url_strerror(rc));
    return Url(std::move(h), flags_);
}

bool has_scheme(std::string_view text) {
    const size_t n = scheme_length(text);
    return n > 0 && text.substr(n).starts_with(":");
}

bool has_scheme_and_slashes(std::string_view text) {
    const size_t n = scheme_length(text);
    return n > 0 && text.substr(n).starts_with("://");
}

}  // namespace velmora
