#include "shell/browser/downloads.hpp"

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "support/browser_fakes.hpp"

namespace velmora {
namespace {

using testing::FakeOpener;
using testing::RecordingEvents;
using testing::TempFolder;

TEST(DownloadNames, LastPathSegmentAsWrittenElseDownload) {
    struct Case { const char* url; const char* want; };
    for (auto [url, want] : std::initializer_list<Case>{
             {"https://a.test/files/a.tar.gz", "a.tar.gz"},
             {"https://a.test/files/a.tar.gz?x=1#f", "a.tar.gz"},
             {"https://a.test/my%20file.pdf", "my%20file.pdf"},
             {"https://a.test/dir/", "download"},
             {"https://a.test", "download"},
             {"data:application/octet-stream,../..", "download"},
             {"blob:https://a.test/1234", "download"},
             {"not a url", "download"},
         })
        EXPECT_EQ(download_name_for(url), want) << url;
}

TEST(DownloadNames, NumbersGoBetweenStemAndExtension) {
    struct Case { const char* name; int taken; const char* want; };
    for (auto [name, taken, want] : std::initializer_list<Case>{
             {"a.tar.gz", 0, "a.tar.gz"},
             {"a.tar.gz", 1, "a.tar (1).gz"},
             {"a.tar.gz", 3, "a.tar (3).gz"},
             {"download", 2, "download (2)"},
             {".bashrc", 1, ".bashrc (1)"},
             {"notes.", 1, "notes (1)."},
             {"..", 1, ".. (1)"},
         }) {
        int calls = 0;
        EXPECT_EQ(free_download_name(name, [&](const std::string&) { return calls++ < taken; }), want) << name;
    }
}

struct DownloadFixture : ::testing::Test {
    TempFolder folder;
    RecordingEvents events;
    Downloads downloads{events, folder.path};

    std::vector<Json> reports() {
        std::vector<Json> out;
        for (const auto& e : events.named("download-event")) out.push_back(e.payload);
        return out;
    }
};

TEST_F(DownloadFixture, ExistingFilesAndRunningDownloadsAreNeverOverwritten) {
    std::ofstream(folder.path / "a.tar.gz") << "old";
    downloads.on_started(1, "http://127.0.0.1:1/a.tar.gz");
    downloads.on_started(2, "http://127.0.0.1:1/a.tar.gz");  // the first has not written anything yet
    EXPECT_EQ(downloads.destination(1), (folder.path / "a.tar (1).gz").string());
    EXPECT_EQ(downloads.destination(2), (folder.path / "a.tar (2).gz").string());
    const auto r = reports();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(dump_json(r[0]), dump_json(Json{{"id", "d1"}, {"state", "started"}, {"filename", "a.tar (1).gz"},
                                              {"path", (folder.path / "a.tar (1).gz").string()}}));
    EXPECT_EQ(r[1]["id"], "d2");
    EXPECT_EQ(downloads.destination(99), "");
}

TEST_F(DownloadFixture, EachDownloadEndsOnceAndOnlyCompletedOnesCanBeOpened) {
    downloads.on_started(1, "https://a.test/ok.txt");
    downloads.on_started(2, "https://a.test/bad.txt");
    const std::string ok = downloads.destination(1);
    const std::string bad = downloads.destination(2);
    std::ofstream(ok) << "data";
    downloads.on_finished(1, ok);
    downloads.on_finished(1, ok);  // a second report of the engine changes nothing
    downloads.on_failed(2, "network gone");
    downloads.on_finished(2, bad);
    const auto r = reports();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(dump_json(r[2]), dump_json(Json{{"state", "completed"}, {"filename", "ok.txt"}, {"path", ok}}));
    EXPECT_EQ(dump_json(r[3]), dump_json(Json{{"state", "failed"}, {"filename", "bad.txt"}, {"path", bad}}));

    FakeOpener opener;
    EXPECT_TRUE(download_open(downloads, opener, ok, false).has_value());
    EXPECT_TRUE(download_open(downloads, opener, ok, true).has_value());
    EXPECT_EQ(opener.calls, (std::vector<std::string>{"open " + ok, "show " + std::filesystem::canonical(ok).string()}));

    for (const std::string& other : {bad, std::string("/etc/passwd"), folder.path.string() + "/../" +
                                                                          folder.path.filename().string() + "/ok.txt"}) {
        auto refused = download_open(downloads, opener, other, false);
        ASSERT_FALSE(refused.has_value()) << other;
        EXPECT_EQ(refused.error(), "Only files downloaded in this session can be opened from the download list.");
    }
    EXPECT_EQ(opener.calls.size(), 2u);
}

TEST_F(DownloadFixture, FailuresOfTheDesktopAreNotReported) {
    downloads.on_started(1, "https://a.test/f.txt");
    const std::string path = downloads.destination(1);
    downloads.on_finished(1, path);  // never written: reveal finds nothing to show
    FakeOpener opener;
    opener.failure = "no handler";
    EXPECT_TRUE(download_open(downloads, opener, path, false).has_value());
    EXPECT_TRUE(download_open(downloads, opener, path, true).has_value());
    EXPECT_EQ(opener.calls.size(), 1u);
}

TEST(OpenExternal, OnlyWebAndMailAddressesAsWritten) {
    struct Case { const char* url; bool allowed; };
    for (auto [url, allowed] : std::initializer_list<Case>{
             {"https://a.test/", true}, {"http://a.test/", true}, {"mailto:someone@a.test", true},
             {"HTTPS://a.test/", false}, {"file:///etc/passwd", false}, {"javascript:alert(1)", false},
             {"", false}}) {
        FakeOpener opener;
        auto r = open_external(opener, url);
        EXPECT_EQ(r.has_value(), allowed) << url;
        if (allowed) EXPECT_EQ(opener.calls, std::vector<std::string>{std::string("uri ") + url});
        else EXPECT_EQ(r.error(), "only http(s) and mailto: links can be opened externally");
    }
    FakeOpener failing;
    failing.failure = "No browser is installed.";
    EXPECT_EQ(open_external(failing, "https://a.test/").error(), "No browser is installed.");
}

}  // namespace
}  // namespace velmora
