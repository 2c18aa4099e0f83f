#include "shell/browser/url.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

const std::string kSearch(kWebSearchPrefix);

TEST(NormaliseUrl, TypedTextBecomesAnAddress) {
    struct Case { const char* in; std::string want; };
    const std::vector<Case> cases = {
        {"", "about:blank"},
        {"   ", "about:blank"},
        {"\xE3\x80\x80", "about:blank"},  // ideographic space only
        {"  example.com  ", "https://example.com"},
        {"DATA:text/html,hi", "DATA:text/html,hi"},
        {"JavaScript:alert(1)", "JavaScript:alert(1)"},
        {"about:blank", "about:blank"},
        {"blob:https://x/1", "blob:https://x/1"},
        {"ftp://files.example/a", "ftp://files.example/a"},
        {"chrome://settings", "chrome://settings"},
        {"ql://localhost/newtab", "ql://localhost/newtab"},
        {"https://example.com/a b", "https://example.com/a b"},
        {"mailto:bob", kSearch + "mailto%3Abob"},
        {"localhost", "http://localhost"},
        {"localhost:", "http://localhost:"},
        {"LocalHost:8080/Path", "http://LocalHost:8080/Path"},
        {"localhost/x", "http://localhost/x"},
        {"localhost:abc", kSearch + "localhost%3Aabc"},
        {"localhostx", kSearch + "localhostx"},
        {"192.168.0.1", "http://192.168.0.1"},
        {"10.0.0.1:8080/path", "http://10.0.0.1:8080/path"},
        {"999.1.1.1", "http://999.1.1.1"},
        {"1.2.3", "https://1.2.3"},
        {"1.2.3.4.5", "https://1.2.3.4.5"},
        {"C:\\Users\\me", kSearch + "C%3A%5CUsers%5Cme"},
        {"C:/Users/me/file.txt", "https://C:/Users/me/file.txt"},
        {"/home/me/notes.txt", "https:///home/me/notes.txt"},
        {"/home/me/notes", kSearch + "%2Fhome%2Fme%2Fnotes"},
        {"example.co", "https://example.co"},
        {"example.c", kSearch + "example%2Ec"},
        {".example", kSearch + "%2Eexample"},
        {"what is a.com", kSearch + "what%20is%20a%2Ecom"},
        {"hello", kSearch + "hello"},
        {"caf\xC3\xA9", kSearch + "caf%C3%A9"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalise_url(c.in), c.want) << c.in;
}

TEST(DisplayUrl, InternalPagesShowWhatFailedOrBlank) {
    // The program's own failure pages carry this run's key; one a page opened itself does not.
    const std::string key = "&key=" + failure_page_key();
    struct Case { std::string in; std::string want; };
    for (const auto& [in, want] : std::initializer_list<Case>{
             {"https://example.com/", "https://example.com/"},
             {"about:blank", "about:blank"},
             {"ql://localhost/newtab", "about:blank"},
             {"ql://localhost/error?url=https%3A%2F%2Fa.example%2Fx%3Fq%3D1&code=-2" + key, "https://a.example/x?q=1"},
             {"ql://localhost/crash?url=https%3A%2F%2Fb.example" + key, "https://b.example"},
             {"ql://localhost/error", "about:blank"},
             {"ql://localhost/error?url=%FF" + key, "\xEF\xBF\xBD"},
             // Without the key, or with another, it names nothing: any page could open it.
             {"ql://localhost/error?url=https%3A%2F%2Fbank.example", "about:blank"},
             {"ql://localhost/error?url=https%3A%2F%2Fbank.example&key=0123", "about:blank"},
             {"ql://localhost/crash?url=https%3A%2F%2Fbank.example#" + key.substr(1), "about:blank"},
             // Only the ql scheme is the program's: the same paths on a web host named
             // "ql.localhost" are a web page and show as one, whatever their "url=" says.
             {"http://ql.localhost/newtab", "http://ql.localhost/newtab"},
             {"http://ql.localhost/error?url=https%3A%2F%2Fbank.example" + key, "http://ql.localhost/error?url=https%3A%2F%2Fbank.example" + key},
             {"https://ql.localhost/crash?url=https%3A%2F%2Fbank.example", "https://ql.localhost/crash?url=https%3A%2F%2Fbank.example"},
             {"HTTP://QL.LOCALHOST/error?url=https%3A%2F%2Fbank.example", "HTTP://QL.LOCALHOST/error?url=https%3A%2F%2Fbank.example"},
             {"QL://LOCALHOST/error?url=https%3A%2F%2Fd.example" + key, "https://d.example"},
             {"ql://localhost/app/options.html", "about:blank"},
             // A web page whose address only contains the same words is shown as it is.
             {"https://evil.example/error?ql.localhost&url=https%3A%2F%2Fbank.example",
              "https://evil.example/error?ql.localhost&url=https%3A%2F%2Fbank.example"},
             {"ql://localhost/error?code=-2&url=https%3A%2F%2Fc.example" + key, "https://c.example"},
         }) {
        EXPECT_EQ(display_url(in), want) << in;
    }
}

TEST(IsWebUrl, OnlyHttpAndHttps) {
    EXPECT_TRUE(is_web_url("http://a"));
    EXPECT_TRUE(is_web_url("HTTPS://A"));
    EXPECT_FALSE(is_web_url("ftp://a"));
    EXPECT_FALSE(is_web_url("ql://localhost/newtab"));
    EXPECT_FALSE(is_web_url("https:/a"));
}

TEST(BlockedPort, OnlyAWebAddressOnAServicesPort) {
    for (const auto& [url, blocked] : std::initializer_list<std::pair<const char*, bool>>{
             {"http://127.0.0.1:1/", true},
             {"https://example.com:25/mail", true},
             {"http://[::1]:6000/", true},
             {"http://example.com:10080", true},
             {"http://example.com/", false},
             {"http://example.com:80/", false},
             {"http://example.com:8080/", false},
             {"http://example.com:0100/", false},
             {"ftp://example.com:21/", false},
             {"ql://localhost/newtab", false},
         })
        EXPECT_EQ(is_blocked_port_url(url), blocked) << url;
}

}  // namespace
}  // namespace velmora
