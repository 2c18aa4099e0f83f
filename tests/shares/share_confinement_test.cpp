// No consumer path reaches beyond the share: thousands of random and mutated paths through every
// request kind, and requests racing a thread that moves folders holding relative links and swaps
// a folder for a link. A canary tree beside the share is never read or changed.
#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "shares/share_fixture.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCanary = "CANARY";

class ShareConfinement : public ShareFixture {
protected:
    ShareConfinement() {
        offer_share(true);
        canary = dir.path() / "canary";
        write_text_file(canary / "secret", kCanary);
        write_text_file(canary / "f", kCanary);
        write_text_file(canary / "canary-only.txt", kCanary);
        write_text_file(root_ / "canary" / "secret", "decoy");  // where the relative link points while inside
        write_text_file(root_ / "a" / "b" / "keep.txt", "inside");
        fs::create_symlink("../../canary/secret", root_ / "a" / "b" / "l");
        write_text_file(root_ / "d" / "f", "inside");
        fs::create_symlink("../canary", root_ / "up");
        fs::create_symlink(canary, root_ / "abs");
        fs::create_symlink("/etc", root_ / "etc");
        session = add_session(true);
    }

    void expect_canary_untouched() {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(canary)) names.insert(e.path().filename().string());
        EXPECT_EQ(names, (std::set<std::string>{"secret", "f", "canary-only.txt"}));
        for (const auto& n : names) EXPECT_EQ(read_text_file(canary / n), kCanary) << n;
        std::set<std::string> top;
        for (const auto& e : fs::directory_iterator(dir.path())) top.insert(e.path().filename().string());
        EXPECT_EQ(top, (std::set<std::string>{"share", "canary"})) << "nothing was made beside the share";
    }

    // No reply carries the canary's bytes or names.
    void expect_no_leak() {
        for (const auto& f : channel->frames()) {
            ASSERT_EQ(f.payload.find(kCanary), std::string::npos) << "kind " << static_cast<int>(f.kind);
            ASSERT_EQ(f.payload.find("canary-only"), std::string::npos);
        }
    }

    FsrpcFrame request_for(std::mt19937& rng, const std::string& path, uint32_t id) {
        Json body = Json::object();
        switch (rng() % 8) {
            case 0: body["path"] = path; return rpc_frame_new(id, FsrpcKind::Stat, body);
            case 1: body["path"] = path; return rpc_frame_new(id, FsrpcKind::List, body);
            case 2:
                body["path"] = path;
                body["offset"] = 0;
                body["len"] = 64;
                return rpc_frame_new(id, FsrpcKind::Read, body);
            case 3: {
                body["path"] = path;
                body["offset"] = 0;
                return rpc_frame_raw(id, FsrpcKind::Write, fsrpc_write_payload(body, "overwritten"));
            }
            case 4:
                body["path"] = path;
                body["dir"] = (rng() % 2) == 0;
                return rpc_frame_new(id, FsrpcKind::Create, body);
            case 5: body["path"] = path; return rpc_frame_new(id, FsrpcKind::Remove, body);
            case 6:
                body["from"] = path;
                body["to"] = (rng() % 2) ? std::string("moved") : path + "x";
                body["replace"] = (rng() % 2) == 0;
                return rpc_frame_new(id, FsrpcKind::Rename, body);
            default:
                body["path"] = path;
                body["size"] = 0;
                return rpc_frame_new(id, FsrpcKind::Resize, body);
        }
    }

    fs::path canary;
    std::shared_ptr<ShareSession> session;
};

std::string random_path(std::mt19937& rng) {
    static const std::vector<std::string> pieces = {
        "..", ".", "", "a", "b", "l", "d", "f", "up", "abs", "etc", "canary", "secret", "passwd", "keep.txt", "x",
        "\\", "/", "//", ":", "C:", "\\\\?\\", "\\??\\", " ", "nul", "..\\..", "%2e%2e", "\x01", "a.", "~", "*"};
    std::string out;
    const int n = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) {
        if (i > 0 || rng() % 3 == 0) out += (rng() % 4 == 0) ? "\\" : "/";
        out += pieces[rng() % pieces.size()];
    }
    return out;
}

std::string mutate(std::mt19937& rng, std::string path) {
    static const std::string chars = "./\\:a?*|\" \x7f";
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < edits; ++i) {
        const size_t at = path.empty() ? 0 : rng() % (path.size() + 1);
        switch (rng() % 3) {
            case 0: path.insert(at, 1, chars[rng() % chars.size()]); break;
            case 1:
                if (!path.empty() && at < path.size()) path.erase(at, 1);
                break;
            default: path.insert(at, (rng() % 2) ? "../" : "up/"); break;
        }
    }
    return path;
}

TEST_F(ShareConfinement, RandomAndMutatedPathsNeverLeaveTheShare) {
    std::mt19937 rng(20261217);
    const std::vector<std::string> seeds = {"up/secret", "abs/f", "etc/passwd", "a/b/l", "d/f", "a/../up/f",
                                            "canary/secret", "/up/canary-only.txt", "\\abs\\secret"};
    for (uint32_t i = 1; i <= 3000; ++i) {
        std::string path = (i % 2) ? random_path(rng) : mutate(rng, seeds[rng() % seeds.size()]);
        serve(session, rpc_frame_encode(request_for(rng, path, i)));
        if (i % 500 == 0) expect_no_leak();
    }
    EXPECT_EQ(channel->sent_count(), 3000u) << "every request was answered and the session lives";
    EXPECT_FALSE(session->ended.fired());
    expect_no_leak();
    expect_canary_untouched();
}

TEST_F(ShareConfinement, FoldersMovedAndSwappedForLinksDuringRequestsNeverLeadOut) {
    std::atomic<bool> stop{false};
    std::thread mover([&] {
        std::error_code ec;
        while (!stop.load()) {
            // The relative link a/b/l points to share/canary/secret; moved up one level it would
            // point to the canary beside the share.
            fs::rename(root_ / "a" / "b", root_ / "b", ec);
            fs::rename(root_ / "b", root_ / "a" / "b", ec);
            // d is a folder, then for a moment a link to the canary.
            fs::rename(root_ / "d", root_ / "d.real", ec);
            fs::create_directory_symlink("../canary", root_ / "d", ec);
            fs::remove(root_ / "d", ec);
            fs::rename(root_ / "d.real", root_ / "d", ec);
        }
    });
    std::mt19937 rng(7);
    const std::vector<std::string> paths = {"d/f", "d/f", "d/f", "d/secret", "d", "a/b/l", "b/l"};
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    uint32_t id = 0;
    while (std::chrono::steady_clock::now() < until) {
        // Several at once, as a consumer sends them.
        std::vector<std::future<void>> batch;
        for (int k = 0; k < 16; ++k) {
            const auto& path = paths[rng() % paths.size()];
            FsrpcFrame request = request_for(rng, path, ++id);
            if (request.kind == FsrpcKind::Remove || request.kind == FsrpcKind::Rename) {
                // Keep the tree the mover works on; write over what the name leads to instead.
                Json header = Json::object();
                header["path"] = path;
                header["offset"] = 0;
                request = rpc_frame_raw(id, FsrpcKind::Write, fsrpc_write_payload(header, "overwritten"));
            }
            batch.push_back(asio::co_spawn(asio::make_strand(runtime.context()),
                                           share_request_serve(*shares, session, channel, rpc_frame_encode(request)),
                                           asio::use_future));
        }
        for (auto& f : batch) f.get();
    }
    stop = true;
    mover.join();
    EXPECT_GT(id, 100u);
    EXPECT_EQ(channel->sent_count(), id);
    expect_no_leak();
    expect_canary_untouched();
}

}  // namespace
}  // namespace velmora::testing
