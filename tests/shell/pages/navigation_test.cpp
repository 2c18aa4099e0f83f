#include "shell/pages/navigation.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(NavigationFilter, TrustedViewsLoadOnlyOwnPages) {
    struct Case { const char* url; bool allowed; };
    for (auto [url, allowed] : std::initializer_list<Case>{
             {"ql://localhost/app/options.html", true},
             {"QL://localhost/app/sidepanel.html", true},
             {"about:blank", true},
             {"https://example.com/", false},
             {"http://ql.localhost/app/sidepanel.html", false},
             {"https://ql.localhost/", false},
             {"file:///etc/passwd", false},
             {"data:text/html,hi", false},
             {"javascript:alert(1)", false},
             {"java\tscript:alert(1)", false},
             {"blob:ql://localhost/x", false},
             {"", false},
             {":nothing", false},
             {"localhost", false},
         }) {
        EXPECT_EQ(is_allowed_navigation(url), allowed) << url;
    }
}

}  // namespace
}  // namespace velmora
