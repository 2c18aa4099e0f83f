#include "shell/pages/ql_scheme.hpp"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

namespace velmora {
namespace {

namespace fs = std::filesystem;

struct UiRoot : ::testing::Test {
    fs::path base = fs::temp_directory_path() / ("velmora-ui-" + std::to_string(::getpid()));
    fs::path root = base / "app";
    void SetUp() override {
        fs::remove_all(base);
        fs::create_directories(root / "renderer");
        std::ofstream(root / "sidepanel.html") << "<p>panel</p>";
        std::ofstream(root / "Script.JS") << "1";
        std::ofstream(root / "index.htm") << "x";
        std::ofstream(root / "renderer" / "shell.html") << "shell";
        std::ofstream(base / "secret.txt") << "outside";
        fs::create_symlink(base / "secret.txt", root / "link.txt");
    }
    void TearDown() override { fs::remove_all(base); }

    std::string header(const SchemeResponse& r, const std::string& name) {
        for (const auto& [k, v] : r.headers)
            if (k == name) return v;
        return "";
    }
};

TEST_F(UiRoot, FilesAreServedWithTheirTypeAndSecurityHeaders) {
    auto r = serve_ui_file(root, "/app/sidepanel.html");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "<p>panel</p>");
    ASSERT_EQ(r.headers.size(), 5u);
    EXPECT_EQ(r.headers[0].first, "content-type");
    EXPECT_EQ(r.headers[0].second, "text/html");
    EXPECT_EQ(r.headers[1].first, "access-control-allow-origin");
    EXPECT_EQ(r.headers[2].second, "no-store");
    EXPECT_EQ(r.headers[3].second, "nosniff");
    EXPECT_EQ(r.headers[4].first, "content-security-policy");
    EXPECT_EQ(serve_ui_file(root, "/sidepanel.html").body, "<p>panel</p>");
    EXPECT_EQ(serve_ui_file(root, "/apprenderer/shell.html").body, "shell");  // "/app" without a slash is dropped too

    auto js = serve_ui_file(root, "/app/Script.JS");
    EXPECT_EQ(header(js, "content-type"), "text/javascript");
    EXPECT_EQ(header(js, "content-security-policy"), "");
    auto htm = serve_ui_file(root, "/app/index.htm");
    EXPECT_EQ(header(htm, "content-type"), "application/octet-stream");
    EXPECT_EQ(header(htm, "content-security-policy"), "");
}

TEST_F(UiRoot, PathsOutsideTheRootAreForbiddenAndMissingFilesNotFound) {
    struct Case { const char* path; int status; };
    for (auto [path, status] : std::initializer_list<Case>{
             {"/app", 404},
             {"/app/missing.html", 404},
             {"/app/../secret.txt", 403},
             {"/app/..%2Fsecret.txt", 403},
             {"/app/%2e%2e/secret.txt", 403},
             {"/app/..%5Csecret.txt", 403},
             {"/app/..\\secret.txt", 403},
             {"/app/%2Fetc%2Fpasswd", 403},
             {"/app/..%2F..%2Fetc%2Fpasswd", 403},
             {"/app/../../no/such/file", 403},
             {"/app/link.txt", 403},
             {"/app/a%00.html", 403},
         }) {
        const auto r = serve_ui_file(root, path);
        EXPECT_EQ(r.status, status) << path;
        if (status == 403) {
            EXPECT_EQ(r.body, "Forbidden") << path;
            EXPECT_TRUE(r.headers.empty()) << path;
        }
    }
    auto missing = serve_ui_file(root, "/app/missing.html");
    EXPECT_EQ(missing.body, "Not found: /app/missing.html");
    ASSERT_EQ(missing.headers.size(), 1u);
    EXPECT_EQ(missing.headers[0].first, "x-content-type-options");
}

TEST_F(UiRoot, NotFoundNamesThePathAsAskedNeverTheFolderOnDisk) {
    struct Case { const char* path; const char* body; };
    for (auto [path, body] : std::initializer_list<Case>{
             {"/app/missing.html", "Not found: /app/missing.html"},
             {"/missing.html", "Not found: /missing.html"},
             {"/app/renderer/gone%20away.js", "Not found: /app/renderer/gone%20away.js"},
             {"/app/renderer", "Not found: /app/renderer"},  // a folder
             {"/app", "Not found: /app"},
         }) {
        const auto r = serve_ui_file(root, path);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(r.body, body) << path;
        EXPECT_EQ(r.body.find(base.string()), std::string::npos) << path;
    }
}

TEST(ContentTypes, ByExtensionIgnoringCase) {
    struct Case { const char* name; const char* type; };
    for (auto [name, type] : std::initializer_list<Case>{
             {"a.html", "text/html"}, {"a.MJS", "text/javascript"}, {"a.css", "text/css"}, {"a.map", "application/json"},
             {"a.svg", "image/svg+xml"}, {"a.jpeg", "image/jpeg"}, {"a.woff2", "font/woff2"}, {"a.ico", "image/x-icon"},
             {"Makefile", "application/octet-stream"}, {"a.tar.gz", "application/octet-stream"}}) {
        EXPECT_EQ(content_type_for(name), type) << name;
    }
}

}  // namespace
}  // namespace velmora
