// The parts of opening a share that need no peer link: the ICE server list, the cloud's connect
// reply against a small fake cloud, the host's answer check and the link kind.
#include "shares/mount_open.hpp"

#include <gtest/gtest.h>

#include "platform/net/http_client.hpp"
#include "support/fake_cloud.hpp"
#include "support/run_task.hpp"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

const IceServer kDefault{{"stun:stun.example:19302"}, "", ""};

Json parse(const char* text) { return *parse_json(text); }

std::vector<std::vector<std::string>> urls_of(const std::vector<IceServer>& servers) {
    std::vector<std::vector<std::string>> out;
    for (const auto& s : servers) out.push_back(s.urls);
    return out;
}

TEST(MountIceServers, TheCloudsListIsMergedWithTheBuiltInStunServer) {
    struct Case {
        const char* reply;
        std::vector<std::vector<std::string>> urls;
    };
    const std::vector<Case> cases = {
        // A STUN entry after a TURN one takes only the built-in one's place.
        {R"({"ice_servers":[{"urls":["turn:t.example:3478"]},{"urls":["stun:s.example:3478"]}]})",
         {{"turn:t.example:3478"}, {"stun:s.example:3478"}}},
        {R"({"ice_servers":[{"urls":["stun:s.example:3478"]},{"urls":["turn:t.example:3478"]}]})",
         {{"stun:s.example:3478"}, {"turn:t.example:3478"}}},
        {R"({"ice_servers":[{"urls":["turn:t.example:3478"]}]})", {{"stun:stun.example:19302"}, {"turn:t.example:3478"}}},
        {R"({"ice_servers":[{"urls":["stun:a.example","stun:b.example"]},{"urls":["stun:c.example"]}]})",
         {{"stun:a.example", "stun:b.example"}, {"stun:c.example"}}},
        {R"({"ice_servers":[{"urls":["stun:a.example","turns:t.example"]}]})",
         {{"stun:stun.example:19302"}, {"stun:a.example", "turns:t.example"}}},
        // Entries without a usable address are skipped.
        {R"({"ice_servers":[{"urls":[42]},{"urls":"turn:t.example"},{},7,{"urls":[42,"turn:u.example"]}]})",
         {{"stun:stun.example:19302"}, {"turn:u.example"}}},
        {R"({"ice_servers":"none"})", {{"stun:stun.example:19302"}}},
        {R"([1,2])", {{"stun:stun.example:19302"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(urls_of(mount_merge_turn_reply({kDefault}, parse(c.reply))), c.urls) << c.reply;

    const auto merged = mount_merge_turn_reply(
        {kDefault}, parse(R"({"ice_servers":[{"urls":["turn:t.example"],"credential":"pw"},{"urls":["turn:u.example"],"username":3,"credential":"x"}]})"));
    ASSERT_EQ(merged.size(), 3u);
    EXPECT_EQ(merged[1].username, "");
    EXPECT_EQ(merged[1].credential, "pw");
    EXPECT_EQ(merged[2].username, "");
}

TEST(MountIceServers, ACloudOnAPrivateNetworkGetsNoServersAndIsNotAsked) {
    FakeCloud cloud;
    Runtime runtime{1};
    bool token_asked = false;
    MountCloud access;
    access.base = [] { return std::string("http://192.168.1.20:8080"); };
    access.token = [&]() -> Task<Result<std::string>> {
        token_asked = true;
        co_return std::string("tok");
    };
    access.http = HttpClient::create().value();
    const auto servers = run_task(runtime, mount_ice_servers(access, 1s, "stun.example"));
    EXPECT_TRUE(servers.empty());
    EXPECT_FALSE(token_asked);

    // Without a token the built-in STUN server stays, and nothing is asked.
    access.base = [] { return std::string("https://cloud.example"); };
    access.token = []() -> Task<Result<std::string>> { co_return fail("Sign in to AI Velmora first."); };
    EXPECT_EQ(urls_of(run_task(runtime, mount_ice_servers(access, 1s, "stun.example"))),
              (std::vector<std::vector<std::string>>{{"stun:stun.example:19302"}}));
}

TEST(MountIceServers, ACloudElsewhereIsAskedForItsTurnServersWithTheToken) {
    // 127.0.0.2 is not this computer's name for itself, so it stands for a cloud elsewhere.
    FakeCloud cloud(FakeCloud::Transport::plain, "127.0.0.2");
    Runtime runtime{1};
    MountCloud access;
    access.base = [&] { return cloud.url(); };
    access.token = []() -> Task<Result<std::string>> { co_return std::string("tok-1"); };
    access.http = HttpClient::create().value();
    cloud.route("POST", "/api/device/shares/turn",
                FakeReply::json(403, parse(R"({"ice_servers":[{"urls":["turn:t.example:3478"],"username":"u","credential":"c"},{"urls":["stun:s.example"]}]})")));
    const auto servers = run_task(runtime, mount_ice_servers(access, 2s, "stun.example"));
    EXPECT_EQ(urls_of(servers), (std::vector<std::vector<std::string>>{{"turn:t.example:3478"}, {"stun:s.example"}}));
    ASSERT_EQ(cloud.requests().size(), 1u);
    EXPECT_EQ(cloud.requests()[0].header("authorization"), "Bearer tok-1");
    EXPECT_EQ(cloud.requests()[0].body, "");

    // Silence, or a reply that is not JSON, keeps the built-in STUN server.
    const std::vector<std::vector<std::string>> stun_only = {{"stun:stun.example:19302"}};
    cloud.route("POST", "/api/device/shares/turn", FakeReply::hang_up());
    EXPECT_EQ(urls_of(run_task(runtime, mount_ice_servers(access, 100ms, "stun.example"))), stun_only);
    cloud.route("POST", "/api/device/shares/turn", FakeReply::text(200, "turn servers"));
    EXPECT_EQ(urls_of(run_task(runtime, mount_ice_servers(access, 2s, "stun.example"))), stun_only);
}

class MountConnect : public ::testing::Test {
protected:
    MountConnect() {
        access.base = [this] { return cloud.url(); };
        access.token = []() -> Task<Result<std::string>> { co_return std::string("tok-1"); };
        access.http = HttpClient::create().value();
    }
    Result<std::string> connect(std::chrono::milliseconds limit = 5s) {
        return run_task(runtime, mount_connect(access, "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a60", "v=0 offer", limit));
    }

    FakeCloud cloud;
    Runtime runtime{1};
    MountCloud access;
};

TEST_F(MountConnect, TheOfferGoesWithTheTokenAndTheAnswerComesBack) {
    cloud.route("POST", "/api/device/shares/connect", FakeReply::json(200, parse(R"({"sdp":"v=0 answer"})")));
    auto answer = connect();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "v=0 answer");
    const auto requests = cloud.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("authorization"), "Bearer tok-1");
    EXPECT_EQ(requests[0].body, R"({"share_id":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a60","sdp":"v=0 offer"})");
}

TEST_F(MountConnect, EveryFailedReplySaysWhatWentWrong) {
    struct Case {
        FakeReply reply;
        std::string message;
    };
    const std::vector<Case> cases = {
        {FakeReply::json(403, parse(R"({"message":"That computer is offline."})")), "That computer is offline."},
        {FakeReply::json(403, parse(R"({"message":""})")), "AI Velmora answered 403."},
        {FakeReply::json(502, parse(R"({"error":"bad gateway"})")), "AI Velmora answered 502."},
        {FakeReply::text(502, "<html>bad gateway</html>"), "AI Velmora returned an unexpected reply."},
        {FakeReply::text(200, "not json"), "AI Velmora returned an unexpected reply."},
        {FakeReply::json(200, parse(R"({"answer":"v=0"})")), "That computer sent no answer."},
        {FakeReply::json(200, parse(R"({"sdp":7})")), "That computer sent no answer."},
        {FakeReply::json(200, parse(R"(["v=0"])")), "That computer sent no answer."},
    };
    for (const auto& c : cases) {
        cloud.route("POST", "/api/device/shares/connect", c.reply);
        auto answer = connect();
        ASSERT_FALSE(answer) << c.message;
        EXPECT_EQ(answer.error(), c.message);
    }
    // An empty answer is the host's to be read, not a missing one.
    cloud.route("POST", "/api/device/shares/connect", FakeReply::json(200, parse(R"({"sdp":""})")));
    EXPECT_EQ(connect(), std::string());
}

TEST_F(MountConnect, ATokenOrTransportFailureIsTheOpensFailure) {
    access.token = []() -> Task<Result<std::string>> { co_return fail("Sign in to AI Velmora again."); };
    EXPECT_EQ(connect().error(), "Sign in to AI Velmora again.");
    EXPECT_TRUE(cloud.requests().empty());

    access.token = []() -> Task<Result<std::string>> { co_return std::string("tok-1"); };
    // A cloud that never answers is given up at the limit.
    cloud.route("POST", "/api/device/shares/connect", FakeReply::hang_up());
    const auto failed = connect(100ms);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Could not reach AI Velmora: ")) << failed.error();
}

TEST(MountAnswer, AnAnswerThatLacksWhatALinkNeedsIsNotRead) {
    struct Case {
        const char* sdp;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"", "That computer's answer could not be read: it lacks v=0, a data channel, ice-ufrag, ice-pwd, a sha-256 fingerprint and a valid setup"},
        {"v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuv\r\na=setup:active\r\n",
         "That computer's answer could not be read: it lacks a sha-256 fingerprint"},
    };
    for (const auto& c : cases) {
        auto read = mount_read_answer(c.sdp);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), c.message);
    }
}

TEST(MountLinkKind, TheCandidatesOfBothDescriptionsNameTheLink) {
    const std::string host = "a=candidate:1 1 UDP 2130706431 198.18.0.1 5000 typ host\r\n";
    const std::string srflx = "a=candidate:2 1 UDP 1694498815 203.0.113.5 5000 typ srflx raddr 0.0.0.0 rport 0\r\n";
    const std::string relay = "a=candidate:3 1 UDP 16777215 203.0.113.9 5000 typ relay raddr 0.0.0.0 rport 0\r\n";
    struct Case {
        std::string local, remote, kind;
    };
    const std::vector<Case> cases = {
        {host, host, "local network"},
        {host + relay, srflx, "direct"},
        {srflx, srflx + relay, "direct"},
        {host, relay, "relayed"},
        {relay, relay, "relayed"},
        {host, "", "relayed"},
    };
    for (const auto& c : cases) EXPECT_EQ(mount_link_kind(c.local, c.remote), c.kind) << c.local << " / " << c.remote;

    EXPECT_FALSE(sdp_has_direct_candidate(""));
    EXPECT_FALSE(sdp_has_direct_candidate(relay));
    EXPECT_TRUE(sdp_has_direct_candidate(relay + host));
    EXPECT_FALSE(sdp_has_direct_candidate("typ host\n"));  // no candidate line
}

}  // namespace
}  // namespace velmora::testing
