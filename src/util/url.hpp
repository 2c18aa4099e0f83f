#pragma once
// Reading URLs. Every URL of the program is read here, through libcurl's parser: the HTTP
// client fetches with libcurl, so the host a check reads is the host a request goes to.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

struct Curl_URL;  // libcurl's CURLU, kept out of this header

namespace velmora {

// What the reader takes beyond the URLs libcurl fetches. The defaults read as the HTTP client
// will send.
struct UrlReading {
    // Any scheme with an authority ("ql://", "chrome://", "ws://"), not only libcurl's own.
    bool any_scheme = false;
    // Raw spaces in the path, query or fragment, as typed or written by a model (a browser
    // encodes them); a space in the host is never read.
    bool spaces = false;
    // The path exactly as written: "/a/../b" is not folded to "/b".
    bool keep_dot_segments = false;
};

// An absolute URL with an authority ("scheme://host..."), read. Addresses without one
// ("about:blank", "data:...", "mailto:...") and relative references are not read.
class Url {
public:
    // The URL, or libcurl's reason it cannot be read ("Bad hostname").
    static Result<Url> read(std::string_view text, UrlReading how = {});

    Url(Url&&) noexcept;
    Url& operator=(Url&&) noexcept;
    ~Url();

    // The whole URL as libcurl writes it: the scheme lower-cased, an empty path as "/", dot
    // segments folded (unless kept).
    std::string text() const;
    // The same without a port that is the scheme's default ("https://h:443/" -> "https://h/").
    std::string text_without_default_port() const;

    std::string scheme() const;  // lower case
    // The host as written, percent-escapes decoded; an IPv6 literal in brackets without its
    // zone ("[fe80::1]"). Numeric IPv4 forms are written out ("127.1" -> "127.0.0.1").
    std::string host() const;
    // The zone of an IPv6 literal ("eth0" of "[fe80::1%25eth0]"), if any.
    std::optional<std::string> zone() const;
    // "user" or "user:password", as written.
    std::optional<std::string> userinfo() const;
    std::optional<std::string> port() const;
    // The port, or the scheme's default when none is written (none for a scheme libcurl does
    // not know).
    std::optional<std::string> port_or_default() const;
    std::string path() const;  // "/" at least
    std::optional<std::string> query() const;
    std::optional<std::string> fragment() const;

    // Replaces the query as written; an empty one removes it.
    void set_query(std::string_view query);
    // A reference ("/next", "?page=2", "https://other/") read against this URL.
    Result<Url> resolve(std::string_view reference) const;

private:
    struct Free {
        void operator()(Curl_URL* h) const;
    };
    explicit Url(std::unique_ptr<Curl_URL, Free> h, unsigned flags) : h_(std::move(h)), flags_(flags) {}
    std::optional<std::string> part(int which, unsigned flags = 0) const;

    std::unique_ptr<Curl_URL, Free> h_;
    unsigned flags_ = 0;
};

// A scheme (a letter, then letters, digits, "+", "-" or ".") and ":" at the start.
bool has_scheme(std::string_view text);
// A scheme followed by "://".
bool has_scheme_and_slashes(std::string_view text);

}  // namespace velmora
