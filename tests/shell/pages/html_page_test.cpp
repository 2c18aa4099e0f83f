#include "shell/pages/html_page.hpp"

#include <cctype>
#include <set>

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(HtmlEscape, MarkupCharactersBecomeEntitiesAndTheRestIsCopied) {
    struct Case { const char* in; const char* want; };
    for (auto [in, want] : std::initializer_list<Case>{
             {"", ""},
             {"plain text", "plain text"},
             {"</script>", "&lt;/script&gt;"},
             {"a & b", "a &amp; b"},
             {"\"quoted\" 'single'", "&quot;quoted&quot; &#39;single&#39;"},
             {"&amp;", "&amp;amp;"},
             {"caf\xc3\xa9 \xe2\x80\xa6", "caf\xc3\xa9 \xe2\x80\xa6"},
         })
        EXPECT_EQ(html_escape(in), want) << in;
}

TEST(CspNonce, IsTwentyFourBase64CharactersAndFreshEachTime) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string n = csp_nonce();
        ASSERT_EQ(n.size(), 24u) << n;
        EXPECT_EQ(n.substr(22), "==") << n;  // 16 bytes leave two padding characters
        for (char c : n.substr(0, 22))
            EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/') << n;
        seen.insert(n);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST(HtmlResponse, CarriesTheSecurityHeadersInOrder) {
    const auto r = html_response("<p>x</p>", "default-src 'none'");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "<p>x</p>");
    const std::vector<std::pair<std::string, std::string>> want = {
        {"content-type", "text/html; charset=utf-8"},
        {"cache-control", "no-store"},
        {"content-security-policy", "default-src 'none'"},
        {"x-content-type-options", "nosniff"},
    };
    EXPECT_EQ(r.headers, want);
}

}  // namespace
}  // namespace velmora
