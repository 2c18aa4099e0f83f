// The settings window's Sharing section in the real program, linked to a fake cloud: a person
// shares a folder picked in the system's folder chooser (answered through the test hook), sees
// it listed while the cloud hears the list, lets the other computers change it, finds it again
// after a restart and stops sharing it. Pictures of the section go to the artifact folder.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/panel_program.hpp"
#include "support/fake_cloud.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeCloud;
using testing::FakeReply;

constexpr const char* kDeviceId = "5d8a9c3e-2f41-4b7a-9e06-1c2d3e4f5a6b";
constexpr const char* kSyncPath = "/api/device/shares/sync";

class Sharing : public testing::PanelProgram {
protected:
    FakeCloud cloud;
    testing::TempDir dir;

    void link() {
        cloud.route_always("POST", kSyncPath, FakeReply::text(204, ""));
        const Json session = cloud.stored_session(kDeviceId);
        eval("sidebar", "await chrome.storage.local.set({ cloudSession: " + dump_json(session) + " }); return true;");
    }
    void show_sharing() {
        eval("options", "location.hash = '#sharing'; return true;");
        ASSERT_TRUE(wait_until("options", "return document.body.dataset.section === 'sharing';"));
    }
    void click(const std::string& selector) {
        const Json r = eval("options", "const e = document.querySelector(" + dump_json(Json(selector)) +
                                           "); if (!e) return false; e.click(); return true;");
        EXPECT_EQ(r, true) << selector;
    }
    // The newest sync the cloud received, once one has more than `seen` before it.
    Json sync_after(size_t seen) {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until) {
            size_t n = 0;
            Json last;
            for (const auto& r : cloud.requests())
                if (r.method == "POST" && r.path() == kSyncPath) {
                    ++n;
                    last = r.json();
                    EXPECT_EQ(r.header("authorization"), "Bearer e2e-access");
                }
            if (n > seen) return last;
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << "no sync came";
        return Json();
    }
    size_t syncs() {
        size_t n = 0;
        for (const auto& r : cloud.requests())
            if (r.method == "POST" && r.path() == kSyncPath) ++n;
        return n;
    }
    bool chooser_open() {
        auto shown = program->request(Json{{"op", "dialogs"}});
        if (!shown) return false;
        for (const Json& d : *shown)
            if (d.value("folder", false) && d.value("title", "") == "Choose a folder to share") return true;
        return false;
    }
};

TEST_F(Sharing, APickedFolderIsSharedMadeWritableKeptAcrossARestartAndStopped) {
    const auto folder = dir.path() / "Holiday photos";
    std::filesystem::create_directories(folder);
    const std::string path = std::filesystem::canonical(folder).string();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(link());
    ASSERT_NO_FATAL_FAILURE(open_options());
    ASSERT_NO_FATAL_FAILURE(show_sharing());
    ASSERT_TRUE(wait_until("options", "return !document.getElementById('sharing-empty').hidden;"));
    EXPECT_EQ(text_of("options", "#title"), "Sharing");
    ASSERT_NO_FATAL_FAILURE(snapshot_options("sharing-empty"));

    // "Share a folder…" opens the system's chooser; the folder chosen there is shared.
    click("#share-pick");
    bool shown = false;
    for (int i = 0; i < 400 && !(shown = chooser_open()); ++i) std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(shown) << program->output();
    EXPECT_EQ(eval("options", "return document.getElementById('share-pick').disabled;"), true);
    const size_t before = syncs();
    ASSERT_TRUE(program->request(Json{{"op", "answer_dialog"}, {"path", path}}).has_value());
    ASSERT_TRUE(wait_for_text("options", "#sharing-list .share-name", "Holiday photos"));
    ASSERT_TRUE(wait_for_text("options", "#sharing-status",
                              "Now sharing “Holiday photos”. Your other computers can see it in your account."));
    EXPECT_EQ(text_of("options", "#sharing-list .share-path"), path);
    EXPECT_EQ(text_of("options", "#sharing-list .share-kind"), "Folder");
    EXPECT_EQ(text_of("options", "#sharing-list .share-use"), "Not in use right now");
    EXPECT_EQ(eval("options", "return document.querySelector('#sharing-list [data-action=writable]').checked;"), false);
    const Json first = sync_after(before);
    ASSERT_EQ(first["shares"].size(), 1u) << dump_json(first);
    EXPECT_EQ(first["shares"][0]["path"], path);
    EXPECT_EQ(first["shares"][0]["writable"], false);
    EXPECT_FALSE(chooser_open());

    // Writable: stored, told to the cloud, and said on the page.
    const size_t before_mode = syncs();
    click("#sharing-list [data-action=writable]");
    ASSERT_TRUE(wait_for_text("options", "#sharing-status",
                              "Your other computers may now change files in “Holiday photos”. Anyone who had it open "
                              "has to open it again, and you are asked again."));
    EXPECT_EQ(sync_after(before_mode)["shares"][0]["writable"], true);
    EXPECT_EQ(eval("options", "return (await chrome.storage.local.get('deviceShares')).deviceShares[0].writable;"), true);
    ASSERT_NO_FATAL_FAILURE(snapshot_options("sharing"));

    // The list is the store's: it is there after a restart.
    ASSERT_NO_FATAL_FAILURE(restart());
    ASSERT_NO_FATAL_FAILURE(open_options());
    ASSERT_NO_FATAL_FAILURE(show_sharing());
    ASSERT_TRUE(wait_for_text("options", "#sharing-list .share-name", "Holiday photos"));
    EXPECT_EQ(eval("options", "return document.querySelector('#sharing-list [data-action=writable]').checked;"), true);

    const size_t before_stop = syncs();
    click("#sharing-list [data-action=stop]");
    ASSERT_TRUE(wait_for_text("options", "#sharing-status", "Stopped sharing “Holiday photos”."));
    ASSERT_TRUE(wait_until("options", "return document.querySelectorAll('#sharing-list li').length === 0"
                                      " && !document.getElementById('sharing-empty').hidden;"));
    EXPECT_EQ(sync_after(before_stop)["shares"], Json::array());
}

TEST_F(Sharing, ATypedPathIsSharedAndAWrongOneIsExplained) {
    const auto file = dir.path() / "plan.txt";
    std::ofstream(file) << "the plan";
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(link());
    ASSERT_NO_FATAL_FAILURE(open_options());
    ASSERT_NO_FATAL_FAILURE(show_sharing());
    const auto type_path = [&](const std::string& text) {
        eval("options", "const e = document.getElementById('share-path'); e.value = " + dump_json(Json(text)) +
                            "; e.dispatchEvent(new Event('input', { bubbles: true })); return true;");
    };
    type_path((dir.path() / "nowhere").string());
    click("#share-path-add");
    ASSERT_TRUE(wait_for_text("options", "#sharing-error", "That folder could not be found on this computer."));
    type_path("");
    click("#share-path-add");
    ASSERT_TRUE(wait_for_text("options", "#sharing-error", "Type the path of a folder or file on this computer first."));
    EXPECT_FALSE(chooser_open()) << "a typed path never opens the chooser";

    type_path(file.string());
    click("#share-path-add");
    ASSERT_TRUE(wait_for_text("options", "#sharing-list .share-kind", "File"));
    EXPECT_EQ(eval("options", "return document.getElementById('sharing-error').hidden;"), true);
    EXPECT_EQ(eval("options", "return document.getElementById('share-path').value;"), "");

    // With the cloud away the share stays here, and the page says the cloud hears of it later.
    cloud.route_always("POST", kSyncPath, FakeReply::text(503, ""));
    const auto other = dir.path() / "other";
    std::filesystem::create_directories(other);
    type_path(other.string());
    click("#share-path-add");
    ASSERT_TRUE(wait_for_text("options", "#sharing-status",
                              "Shared on this computer. Your other computers will see it the next time this one "
                              "reaches AI Velmora."));
    ASSERT_TRUE(wait_until("options", "return document.querySelectorAll('#sharing-list li').length === 2;"));
}

}  // namespace
}  // namespace velmora
