// Opening a share end to end inside the test's own private network: share_mount with a stand-in
// drive support, a fake cloud that relays the offer to this computer's own share host
// (share_fs_offer), and the host's grant, notice and certificate as the opening side sees them.
#include "shares/mount_commands.hpp"

#include <fstream>
#include <variant>

#include <gtest/gtest.h>

#include "platform/log.hpp"
#include "platform/net/http_client.hpp"
#include "shares/mount_fixture.hpp"
#include "shares/share_offer.hpp"
#include "shares/share_sessions.hpp"
#include "support/fake_cloud.hpp"
#include "support/private_network.hpp"
#include "support/run_task.hpp"
#include "support/shell_fixture.hpp"

namespace velmora::testing {
namespace {

// Drive support that has letters: the open goes past its drive letter.
class LetteredDriveSupport final : public DriveSupport {
public:
    std::optional<char> free_letter() override { return 'F'; }
    bool letter_in_use(char letter) override { return letter == 'C'; }
    Result<void> install() override { return {}; }
};

asio::any_io_executor peer_store_executor() {
    static Runtime* runtime = new Runtime(1);
    return runtime->executor();
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout = 15s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

bool log_has(const std::string& line) {
    const auto lines = recent_log_lines(kKeptLogLines);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The answer with its certificate fingerprint changed in its first byte.
std::string other_fingerprint(std::string sdp) {
    const std::string mark = "a=fingerprint:sha-256 ";
    for (size_t at = sdp.find(mark); at != std::string::npos; at = sdp.find(mark, at + 1)) {
        char& digit = sdp[at + mark.size()];
        digit = digit == '0' ? '1' : '0';
    }
    return sdp;
}

std::string without_fingerprint(const std::string& sdp) {
    std::string out;
    size_t start = 0;
    while (start < sdp.size()) {
        auto end = sdp.find('\n', start);
        if (end == std::string::npos) end = sdp.size() - 1;
        const std::string line = sdp.substr(start, end - start + 1);
        if (line.rfind("a=fingerprint:", 0) != 0) out += line;
        start = end + 1;
    }
    return out;
}

class MountPeer : public ShellFixture {
protected:
    MountPeer() : ShellFixture(std::make_shared<Store>(peer_store_executor(), StoreArea{}, StoreArea{})) {
        std::filesystem::create_directories(dir.path() / "share");
        std::ofstream(dir.path() / "share" / "notes.txt") << "hello";
        Json share = Json::object();
        share["id"] = kShareId;
        share["label"] = "Projects";
        share["kind"] = "folder";
        share["path"] = std::filesystem::canonical(dir.path() / "share").string();
        share["writable"] = true;
        Json items = Json::object();
        items["deviceShares"] = Json::array({share});
        state.store->store_write_area("local", items);

        cloud.respond([this](const CapturedRequest& request) { return relay(request); });
        MountCommandOwners owners;
        owners.shares = consumer.shares;
        owners.brain_ready = [] { return true; };
        owners.cloud.base = [this] { return cloud.url(); };
        owners.cloud.token = []() -> Task<Result<std::string>> { co_return std::string("tok-1"); };
        owners.cloud.http = HttpClient::create().value();
        owners.drive = std::make_shared<LetteredDriveSupport>();
        add_mount_commands(commands, owners);
    }
    ~MountPeer() override {
        consumer.shares->stop(5s);
        host->stop(5s);
        share_sessions_disconnect(*host);
        mounts_disconnect(*consumer.shares);
        wait_for([] { return PeerLink::live_pipelines() == 0; });
    }

    // The cloud carries the offer to this computer's own share host and brings its answer back.
    std::optional<FakeReply> relay(const CapturedRequest& request) {
        if (request.path() != "/api/device/shares/connect") return std::nullopt;
        const Json body = request.json();
        FsOffer offer;
        offer.id = *parse_uuid("7a2b3c4d-5e6f-4a1b-9c2d-3e4f5a6b7c8d");
        offer.share = *parse_uuid(body.value("share_id", ""));
        offer.sdp = body.value("sdp", "");
        offer.consumer = "Laptop";
        ShareOfferOptions options;
        options.use_default_stun = false;
        const DeviceToServer reply = run_task(runtime, share_fs_offer(host, std::move(offer), options));
        const auto* answer = std::get_if<FsAnswer>(&reply);
        Json out = Json::object();
        if (!answer) {
            out["message"] = device_message_to_text(reply);
            return FakeReply::json(409, out);
        }
        out["sdp"] = change_answer ? change_answer(answer->sdp) : answer->sdp;
        return FakeReply::json(200, out);
    }

    Result<Json> mount(const char* letter = nullptr) {
        Json args = Json::object();
        args["shareId"] = kShareId;
        args["label"] = "Projects";
        args["host"] = "Desk";
        if (letter) args["letter"] = letter;
        return call("options", "share_mount", args);
    }

    bool listed() {
        return consumer.shares->mounts.list.with([](const MountList& l) { return l.count(kShareId) != 0; });
    }

    TempDir dir;
    FakeCloud cloud;
    ScriptedApprover approver{runtime.executor()};
    std::shared_ptr<Shares> host = std::make_shared<Shares>(runtime, *state.store, [](Json) {}, approver.asker());
    RecordingShares consumer{runtime, *state.store};
    std::function<std::string(std::string)> change_answer;
};

TEST_F(MountPeer, AnOpenedShareIsGrantedThenEndsWithTheHostsNotice) {
    VELMORA_IN_PRIVATE_NETWORK();
    approver.set(ScriptedApprover::Mode::approve);
    auto opened = mount();
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ((*opened)["share"], kShareId);
    EXPECT_EQ((*opened)["letter"], "F");
    EXPECT_EQ((*opened)["link"], "local network");
    EXPECT_EQ((*opened)["mounted"], false);
    EXPECT_EQ((*opened)["mount_error"],
              "This computer cannot give a share a drive letter yet — set up drive support below.");
    ASSERT_TRUE(wait_for([&] {
        const auto events = consumer.fs_mounts();
        return !events.empty() && events.back()["mounts"].size() == 1 && events.back()["mounts"][0]["granted"] == true &&
               events.back()["mounts"][0]["writable"] == true;
    }));
    EXPECT_FALSE(consumer.fs_mounts().back()["mounts"][0].contains("mount_error"));

    // The duplicate test comes before the letter's.
    auto again = mount("1");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "That share is already open on this computer.");

    share_revoke(*host, kShareId, "the share was withdrawn from your account");
    const std::string line = fmt::format("[fsmount] unmounting {}: the share was withdrawn from your account", kShareId);
    ASSERT_TRUE(wait_for([&] { return !listed() && log_has(line); }));
    ASSERT_TRUE(wait_for([&] { return consumer.shares->mounts.note.copy().has_value(); }));
    EXPECT_EQ(take_share_note(*consumer.shares), "the share was withdrawn from your account");
    EXPECT_EQ(take_share_note(*consumer.shares), std::nullopt);
    ASSERT_TRUE(wait_for([&] { return consumer.fs_mounts().back()["mounts"].empty(); }));
}

TEST_F(MountPeer, AHostWhoseCertificateIsNotTheAnswersIsCutOff) {
    VELMORA_IN_PRIVATE_NETWORK();
    approver.set(ScriptedApprover::Mode::approve);
    change_answer = other_fingerprint;
    auto opened = mount("g");
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ((*opened)["letter"], "G");
    const std::string line = fmt::format("[fsmount] unmounting {}: the connection dropped", kShareId);
    ASSERT_TRUE(wait_for([&] { return !listed() && log_has(line); }));
    for (const auto& event : consumer.fs_mounts())
        for (const auto& m : event["mounts"]) EXPECT_EQ(m["granted"], false);
}

TEST_F(MountPeer, AnAnswerThatCannotBeReadLeavesNothingOpen) {
    VELMORA_IN_PRIVATE_NETWORK();
    approver.set(ScriptedApprover::Mode::approve);
    change_answer = without_fingerprint;
    auto opened = mount();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "That computer's answer could not be read: it lacks a sha-256 fingerprint");
    EXPECT_FALSE(listed());
    EXPECT_TRUE(consumer.fs_mounts().empty());

    // A letter in use is still refused after the duplicate test.
    EXPECT_EQ(mount("c").error(), "Drive C: is already in use.");
}

}  // namespace
}  // namespace velmora::testing
