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

TEST(UserMedia, OnlyTheSidePanelsOwnPageMayRecordSound) {
    struct Case { const char* label; const char* url; bool audio, video, allowed; };
    for (auto [label, url, audio, video, allowed] : std::initializer_list<Case>{
             {"sidebar", "ql://localhost/app/sidepanel.html", true, false, true},
             {"sidebar", "ql://localhost/app/sidepanel.html", true, true, false},
             {"sidebar", "ql://localhost/app/sidepanel.html", false, true, false},
             {"sidebar", "ql://localhost/app/sidepanel.html", false, false, false},
             {"sidebar", "http://127.0.0.1:8000/", true, false, false},
             {"sidebar", "ql://localhostx/app/sidepanel.html", true, false, false},
             {"sidebar", "about:blank", true, false, false},
             {"tab-0", "ql://localhost/newtab", true, false, false},
             {"main", "ql://localhost/app/renderer/shell.html", true, false, false},
             {"options", "ql://localhost/app/options.html", true, false, false},
         }) {
        EXPECT_EQ(may_record_audio(label, url, audio, video), allowed) << label << " " << url << audio << video;
    }
}

}  // namespace
}  // namespace velmora
