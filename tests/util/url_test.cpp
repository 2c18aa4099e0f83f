#include "util/url.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

constexpr UrlReading kPlain{};
constexpr UrlReading kAnyScheme{.any_scheme = true};
constexpr UrlReading kSpaces{.spaces = true};
constexpr UrlReading kDots{.keep_dot_segments = true};

std::string shown(const std::optional<std::string>& part) { return part ? *part : "-"; }

// Every part of what was read, "-" for a part that is not there; "not read" when nothing is.
std::string parts(std::string_view text, UrlReading how) {
    const auto url = Url::read(text, how);
    if (!url) return "not read";
    return url->scheme() + " | " + shown(url->userinfo()) + " | " + url->host() + " | " + shown(url->zone()) + " | " +
           shown(url->port()) + " | " + url->path() + " | " + shown(url->query()) + " | " + shown(url->fragment());
}

TEST(UrlReading, EachPartOfAnAbsoluteUrlOrNothing) {
    struct Case { const char* text; UrlReading how; const char* want; };
    for (auto [text, how, want] : std::initializer_list<Case>{
             // scheme, host and port
             {"https://example.com", kPlain, "https | - | example.com | - | - | / | - | -"},
             {"HTTPS://Example.COM:8443/", kPlain, "https | - | Example.COM | - | 8443 | / | - | -"},
             {"http://example.com:/", kPlain, "http | - | example.com | - | - | / | - | -"},
             {"http://ex%61mple.com/", kPlain, "http | - | example.com | - | - | / | - | -"},
             {"http://127.1:9/", kPlain, "http | - | 127.0.0.1 | - | 9 | / | - | -"},
             {"http://2130706433/", kPlain, "http | - | 127.0.0.1 | - | - | / | - | -"},
             // IPv6 literals
             {"http://[::1]:8080/", kPlain, "http | - | [::1] | - | 8080 | / | - | -"},
             {"http://[::ffff:192.168.1.1]/", kPlain, "http | - | [::ffff:192.168.1.1] | - | - | / | - | -"},
             {"http://[fe80::1%25eth0]/", kPlain, "http | - | [fe80::1] | eth0 | - | / | - | -"},
             // user information
             {"http://user:pw@host.test/x", kPlain, "http | user:pw | host.test | - | - | /x | - | -"},
             {"http://user@host.test/", kPlain, "http | user | host.test | - | - | / | - | -"},
             // path, query and fragment
             {"https://a.b/p/q.html?x=1&y=%20#top", kPlain, "https | - | a.b | - | - | /p/q.html | x=1&y=%20 | top"},
             {"https://host?q", kPlain, "https | - | host | - | - | / | q | -"},
             {"https://host#f?g", kPlain, "https | - | host | - | - | / | - | f?g"},
             {"https://host/%7e/%zz", kPlain, "https | - | host | - | - | /%7e/%zz | - | -"},
             {"https://host/a/./b/../c", kPlain, "https | - | host | - | - | /a/c | - | -"},
             {"https://host/a/./b/../c", kDots, "https | - | host | - | - | /a/./b/../c | - | -"},
             // schemes libcurl does not fetch
             {"ql://localhost/app/x.html", kPlain, "not read"},
             {"ql://localhost/app/x.html", kAnyScheme, "ql | - | localhost | - | - | /app/x.html | - | -"},
             {"git+ssh://host/x", kAnyScheme, "git+ssh | - | host | - | - | /x | - | -"},
             // raw spaces
             {"https://host/a b?c d", kPlain, "not read"},
             {"https://host/a b?c d", kSpaces, "https | - | host | - | - | /a b | c d | -"},
             {"https://exa mple.com/", kSpaces, "not read"},
             // no "//" after the scheme: no authority
             {"https:example.com", kPlain, "not read"},
             {"https:/example.com", kPlain, "not read"},
             {"about:blank", kAnyScheme, "not read"},
             {"data:text/html,x", kAnyScheme, "not read"},
             {"mailto:a@b.example", kAnyScheme, "not read"},
             // garbage
             {"", kPlain, "not read"},
             {"not a url", kPlain, "not read"},
             {"example.com/path", kPlain, "not read"},
             {"//host/path", kPlain, "not read"},
             {"/path", kPlain, "not read"},
             {" https://example.com/", kPlain, "not read"},
             {"1http://host/", kAnyScheme, "not read"},
             {"https://", kPlain, "not read"},
             {"https://host:99999/", kPlain, "not read"},
             {"https://host:abc/", kPlain, "not read"},
             {"https://[::1/", kPlain, "not read"},
             {"https://a+b.example/", kPlain, "not read"},
             {"https://*.example.com/", kPlain, "not read"},
             {"https://a@b@c/", kPlain, "not read"},
             {"https://host/\n", kSpaces, "not read"},
         })
        EXPECT_EQ(parts(text, how), want) << text;
}

TEST(UrlReading, TheReasonIsLibcurls) {
    EXPECT_EQ(Url::read("https://exa mple.com/").error(), "Bad hostname");
    EXPECT_EQ(Url::read("not a url").error(), "Bad scheme");
    EXPECT_EQ(Url::read("https:example.com").error(), "Unsupported number of slashes following scheme");
    EXPECT_EQ(Url::read("ftp2://host/").error(), "Unsupported URL scheme");
}

TEST(UrlText, WrittenAsLibcurlSendsIt) {
    struct Case { const char* text; const char* want; const char* without_default_port; const char* default_port; };
    for (auto [text, want, without_default_port, default_port] : std::initializer_list<Case>{
             {"HTTP://Example.COM", "http://Example.COM/", "http://Example.COM/", "80"},
             {"https://h:443/a/../b?x#y", "https://h:443/b?x#y", "https://h/b?x#y", "443"},
             {"https://h:8443/", "https://h:8443/", "https://h:8443/", "8443"},
             {"http://u:p@h/", "http://u:p@h/", "http://u:p@h/", "80"},
             {"ql://localhost/app", "ql://localhost/app", "ql://localhost/app", "-"},
         }) {
        const auto url = Url::read(text, kAnyScheme);
        ASSERT_TRUE(url) << text;
        EXPECT_EQ(url->text(), want) << text;
        EXPECT_EQ(url->text_without_default_port(), without_default_port) << text;
        EXPECT_EQ(shown(url->port_or_default()), default_port) << text;
    }
}

TEST(UrlQuery, ReplacedOrRemoved) {
    struct Case { const char* text; const char* query; const char* want; };
    for (auto [text, query, want] : std::initializer_list<Case>{
             {"http://h/p", "a=1", "http://h/p?a=1"},
             {"http://h/p?old#f", "a=1&b=2", "http://h/p?a=1&b=2#f"},
             {"http://h/p?old", "", "http://h/p"},
             {"http://h/p", "", "http://h/p"},
         }) {
        auto url = Url::read(text);
        ASSERT_TRUE(url) << text;
        url->set_query(query);
        EXPECT_EQ(url->text(), want) << text << " + " << query;
    }
}

TEST(UrlResolve, ReferencesReadAgainstTheBase) {
    const auto base = Url::read("https://api.test/v1/items?page=1");
    ASSERT_TRUE(base);
    struct Case { const char* reference; const char* want; };
    for (auto [reference, want] : std::initializer_list<Case>{
             {"?page=2", "https://api.test/v1/items?page=2"},
             {"next", "https://api.test/v1/next"},
             {"/v2/items", "https://api.test/v2/items"},
             {"../up", "https://api.test/up"},
             {"//other.test/x", "https://other.test/x"},
             {"http://other.test:8080/", "http://other.test:8080/"},
             {"https://exa mple/", "not read"},
         }) {
        const auto next = base->resolve(reference);
        EXPECT_EQ(next ? next->text() : "not read", want) << reference;
    }
    EXPECT_EQ(base->text(), "https://api.test/v1/items?page=1");  // the base itself stays
}

TEST(UrlScheme, SchemeAloneOrWithSlashes) {
    struct Case { const char* text; bool scheme; bool slashes; };
    for (auto [text, scheme, slashes] : std::initializer_list<Case>{
             {"https://x", true, true}, {"a.b-c+d://x", true, true}, {"ql://", true, true},
             {"about:blank", true, false}, {"https:/x", true, false}, {"mailto:", true, false},
             {"1http://x", false, false}, {"+a://x", false, false}, {"://x", false, false},
             {"", false, false}, {"x", false, false}, {"exa mple://x", false, false},
         }) {
        EXPECT_EQ(has_scheme(text), scheme) << text;
        EXPECT_EQ(has_scheme_and_slashes(text), slashes) << text;
    }
}

}  // namespace
}  // namespace velmora
