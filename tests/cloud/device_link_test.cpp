#include "cloud/device_link.hpp"

#include <atomic>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cloud/cloud_fixture.hpp"
#include "cloud/link_state.hpp"
#include "support/brain_fixture.hpp"
#include "support/fake_brain_services.hpp"
#include "support/fake_provider.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::CapturedRequest;
using testing::FakeProvider;
using testing::FakeReply;

TEST(DeviceName, TheFirstSetVariableNamesThisComputer) {
    const struct {
        std::optional<std::string> computername;
        std::optional<std::string> hostname;
        const char* expected;
    } cases[] = {
        {"Office PC", "ignored", "Office PC"},
        {"  ", "ignored", "This computer"},  // set but blank: HOSTNAME is not consulted
        {std::nullopt, "studio\n", "studio"},
        {std::nullopt, "", "This computer"},
        {std::nullopt, std::nullopt, "system-name"},  // neither: the system's own name
    };
    for (const auto& c : cases)
        EXPECT_EQ(device_name_from(c.computername, c.hostname, "system-name"), c.expected)
            << c.computername.value_or("(unset)") << " / " << c.hostname.value_or("(unset)");
    EXPECT_EQ(device_name_from(std::nullopt, std::nullopt, " "), "This computer");
}

struct LinkTest : testing::CloudFixture {
    FakeProvider fake;
    std::string approved_id = "{0F8FAD5B-D9CB-469F-A165-70867728950E}";

    LinkTest() { write_local("settings", Json{{"cloud", {{"baseUrl", fake.url()}}}, {"theme", "dark"}}); }

    static FakeReply link_reply(const std::string& token, uint64_t seconds = 600, std::string uri = "/link") {
        return FakeReply::json(200, Json{{"code", "ABCD-1234"},
                                         {"verification_uri", std::move(uri)},
                                         {"poll_token", token},
                                         {"expires_in_seconds", seconds}});
    }
    // Answers the link request and the polls: `status` for each poll of `token`.
    void answer_polls(std::function<Json(const std::string& token)> status) {
        fake.respond([status](const CapturedRequest& r) {
            const std::string prefix = "/api/device-links/";
            if (r.method == "GET" && r.target.starts_with(prefix))
                return FakeReply::json(200, status(r.target.substr(prefix.size())));
            return FakeReply::json(404, Json::object());
        });
    }
    Result<Json> start() { return run(cloud_link_start(*account, brain)); }
    // The flow's status word, or "refused: " and the sentence a flow ended here answers with.
    std::string poll(const std::string& token) {
        auto status = cloud_link_poll(*account, *brain, token);
        return status ? (*status)["status"].get<std::string>() : "refused: " + status.error();
    }
    bool wait_for(std::function<bool()> done) {
        for (int i = 0; i < 400; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(25ms);
        }
        return done();
    }
    size_t polls_of(const std::string& token) {
        size_t n = 0;
        for (const auto& r : fake.requests()) n += r.target == "/api/device-links/" + token;
        return n;
    }
};

TEST_F(LinkTest, AnApprovedLinkStoresTheSessionSwitchesRemoteControlOnAndFinishesTheFlow) {
    fake.reply(link_reply("tok-1"));
    int polls = 0;
    answer_polls([&](const std::string&) {
        if (++polls < 3) return Json{{"status", "pending"}};
        // Changed while the link waited: kept.
        write_local("settings", Json{{"cloud", {{"baseUrl", fake.url()}}}, {"theme", "light"}});
        return Json{{"status", "approved"},
                    {"device_id", approved_id},
                    {"access_token", "at"},
                    {"refresh_token", "rt"},
                    {"expires_in_seconds", 0}};
    });
    const auto started = start();
    ASSERT_TRUE(started.has_value()) << started.error();
    EXPECT_EQ((*started)["code"], "ABCD-1234");
    EXPECT_EQ((*started)["approvalUrl"], fake.url("/link"));
    EXPECT_EQ((*started)["expiresInSeconds"], 600);
    const auto link_request = fake.requests().front();
    EXPECT_EQ(link_request.target, "/api/device-links");
    EXPECT_EQ(dump_json(link_request.json()),
              R"({"name":)" + dump_json(Json(device_name())) + R"(,"os":"linux","app_version":"1.3.0"})");
    EXPECT_FALSE(link_request.header("authorization").has_value());
    EXPECT_EQ(local("linkFlow")["pollToken"], "tok-1");
    EXPECT_EQ(poll("tok-1"), "pending");

    ASSERT_TRUE(wait_for([&] { return poll("tok-1") == "approved"; }));
    const Json session = local("cloudSession");
    EXPECT_EQ(session["baseUrl"], fake.url());
    EXPECT_EQ(session["deviceId"], "0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_EQ(session["accessToken"], "at");
    EXPECT_EQ(session["refreshToken"], "rt");
    const double left = session["expiresAt"].get<double>() - static_cast<double>(now_ms());
    EXPECT_GT(left, 890000) << "a lifetime of 0 is fifteen minutes";
    EXPECT_EQ(local("remoteDevice"), Json({{"id", "0f8fad5b-d9cb-469f-a165-70867728950e"}}));
    EXPECT_EQ(local("settings")["remoteControl"], "on");
    EXPECT_EQ(local("settings")["theme"], "light");
    EXPECT_TRUE(local("linkFlow").is_null());
    EXPECT_EQ(brain->cloud_link->copy().device_id, "0f8fad5b-d9cb-469f-a165-70867728950e");
    // The connection was started: its status left "off".
    ASSERT_TRUE(wait_for([&] { return local("cloudLinkStatus").is_object(); }));
    EXPECT_NE(local("cloudLinkStatus")["state"], "off");
}

TEST_F(LinkTest, ASecondStartReplacesTheFirstFlowAndItsPoller) {
    fake.reply(link_reply("tok-1"));
    fake.reply(link_reply("tok-2"));
    answer_polls([](const std::string&) { return Json{{"status", "pending"}}; });
    ASSERT_TRUE(start().has_value());
    ASSERT_TRUE(start().has_value());
    EXPECT_EQ(poll("tok-1"), "expired");
    EXPECT_EQ(poll("tok-2"), "pending");
    ASSERT_TRUE(wait_for([&] { return polls_of("tok-2") >= 2; }));
    const size_t first = polls_of("tok-1");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(polls_of("tok-1"), first) << "the first poller ended";
}

TEST_F(LinkTest, AnApprovalWithoutTokensIsUnreadableAndPollingGoesOnUntilTheDeadline) {
    fake.reply(link_reply("tok-1", 1));
    answer_polls([](const std::string&) { return Json{{"status", "approved"}}; });
    ASSERT_TRUE(start().has_value());
    ASSERT_TRUE(wait_for([&] { return polls_of("tok-1") >= 3; }));
    EXPECT_EQ(poll("tok-1"), "pending");
    ASSERT_TRUE(wait_for([&] { return poll("tok-1") == "expired"; }));
    EXPECT_TRUE(local("linkFlow").is_null());
    EXPECT_TRUE(local("cloudSession").is_null());
}

TEST_F(LinkTest, TheCloudSayingExpiredEndsTheFlow) {
    fake.reply(link_reply("tok-1", 600, "https://console.example/approve"));
    answer_polls([](const std::string&) { return Json{{"status", "expired"}}; });
    const auto started = start();
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ((*started)["approvalUrl"], "https://console.example/approve");
    ASSERT_TRUE(wait_for([&] { return poll("tok-1") == "expired"; }));
    EXPECT_TRUE(local("linkFlow").is_null());
}

TEST_F(LinkTest, AFailedStartSaysWhyAndLeavesTheEarlierFlow) {
    // The earlier flow polls all along: each start's reply goes to the link request alone, never
    // to a poll that comes between.
    auto starts = std::make_shared<std::atomic<int>>(0);
    fake.respond([starts](const CapturedRequest& r) {
        if (r.method == "GET" && r.target.starts_with("/api/device-links/"))
            return FakeReply::json(200, Json{{"status", "pending"}});
        if (r.method == "POST" && r.target == "/api/device-links") {
            const int n = (*starts)++;
            if (n == 0) return link_reply("tok-1");
            if (n == 1) return FakeReply::text(500, "oops");
            return FakeReply::json(200, Json{{"code", "x"}});
        }
        return FakeReply::json(404, Json::object());
    });
    ASSERT_TRUE(start().has_value());
    EXPECT_EQ(start().error(), "AI Velmora could not start a link (500).");
    EXPECT_EQ(start().error(), "AI Velmora returned an unexpected linking response.");
    EXPECT_EQ(poll("tok-1"), "pending");

    write_local("settings", Json{{"cloud", {{"baseUrl", "http://127.0.0.1:" + std::to_string(testing::unused_port())}}}});
    const auto unreachable = start();
    ASSERT_FALSE(unreachable.has_value());
    EXPECT_TRUE(unreachable.error().starts_with("Could not reach AI Velmora at http://127.0.0.1:")) << unreachable.error();

    // The reply would carry the session's tokens: no link over plain http to a public name.
    write_local("settings", Json{{"cloud", {{"baseUrl", "http://cloud.example.com"}}}});
    EXPECT_EQ(start().error(), "AI Velmora's address must start with https://.");
}

TEST_F(LinkTest, ALinkReplyPastItsBoundsIsRefusedWithASentence) {
    struct Case {
        const char* name;
        const char* member;
        std::string value;
        const char* refusal;  // none: the link starts
    };
    const std::vector<Case> cases = {
        {"a long code", "code", std::string(65, 'C'),
         "AI Velmora sent a link code longer than 64 characters, so no link was started."},
        {"a long approval address", "verification_uri", "/" + std::string(2048, 'a'),
         "AI Velmora sent an approval address longer than 2 KiB, so no link was started."},
        {"a long link token", "poll_token", std::string(1025, 'p'),
         "AI Velmora sent a link token longer than 1 KiB, so no link was started."},
        // Last: its poller would take the replies queued for the starts after it.
        {"a code at the bound", "code", std::string(64, 'C'), nullptr},
    };
    answer_polls([](const std::string&) { return Json{{"status", "pending"}}; });
    for (const auto& c : cases) {
        Json reply{{"code", "ABCD-1234"}, {"verification_uri", "/link"}, {"poll_token", "tok-1"}, {"expires_in_seconds", 600}};
        reply[c.member] = c.value;
        fake.reply(FakeReply::json(200, reply));
        const auto started = start();
        if (!c.refusal) {
            ASSERT_TRUE(started.has_value()) << c.name << ": " << started.error();
            EXPECT_EQ((*started)["code"], c.value) << c.name;
            continue;
        }
        ASSERT_FALSE(started.has_value()) << c.name;
        EXPECT_EQ(started.error(), c.refusal) << c.name;
        EXPECT_TRUE(local("linkFlow").is_null()) << c.name;
    }
}

// A 2 MiB access token once froze saving: it would have become two thousand keychain entries.
TEST_F(LinkTest, AnApprovalPastItsBoundsEndsTheFlowWithASentenceAndStoresNothing) {
    struct Case {
        const char* name;
        const char* member;
        std::string value;
        const char* refusal;  // none: the link is made
    };
    const auto cases = std::make_shared<const std::vector<Case>>(std::vector<Case>{
        {"a 2 MiB access token", "access_token", std::string(2 << 20, 'a'),
         "AI Velmora sent an access token longer than 16 KiB, so this computer was not linked."},
        {"a long refresh token", "refresh_token", std::string(16 * 1024 + 1, 'r'),
         "AI Velmora sent a refresh token longer than 16 KiB, so this computer was not linked."},
        {"a long device id", "device_id", approved_id + std::string(64, ' '),
         "AI Velmora sent a device id longer than 64 characters, so this computer was not linked."},
        // Last: it links this computer.
        {"an access token at the bound", "access_token", std::string(16 * 1024, 'a'), nullptr},
    });
    // Flow "tok-<n>" is approved with case n's value.
    answer_polls([cases, id = approved_id](const std::string& token) {
        Json approval{{"status", "approved"},
                      {"device_id", id},
                      {"access_token", "at"},
                      {"refresh_token", "rt"},
                      {"expires_in_seconds", 3600}};
        const auto& c = cases->at(std::stoul(token.substr(4)));
        approval[c.member] = c.value;
        return approval;
    });
    for (size_t n = 0; n < cases->size(); ++n) {
        const Case& c = (*cases)[n];
        const std::string token = "tok-" + std::to_string(n);
        fake.reply(link_reply(token));
        ASSERT_TRUE(start().has_value()) << c.name;
        ASSERT_TRUE(wait_for([&] { return poll(token) != "pending"; })) << c.name;
        EXPECT_TRUE(local("linkFlow").is_null()) << c.name;
        if (!c.refusal) {
            EXPECT_EQ(poll(token), "approved") << c.name;
            EXPECT_EQ(local("cloudSession")["accessToken"], c.value) << c.name;
            continue;
        }
        EXPECT_EQ(poll(token), std::string("refused: ") + c.refusal) << c.name;
        EXPECT_TRUE(local("cloudSession").is_null()) << c.name;
        EXPECT_TRUE(local("remoteDevice").is_null()) << c.name;
        EXPECT_FALSE(local("settings").contains("remoteControl")) << c.name;
    }
}

// The poll token travels in every poll's path: never over plain http to another computer. A
// flow whose address turns out so ends with the sentence a start gives, before any request.
TEST_F(LinkTest, APollAddressThatIsNotHttpsEndsTheFlowBeforeAnyRequest) {
    // 127.0.0.2 is none of this computer's names: plain http to it stands for a public host.
    FakeProvider elsewhere("127.0.0.2");
    elsewhere.always(FakeReply::json(200, Json{{"status", "pending"}}));
    const std::string refusal = "AI Velmora's address must start with https://.";
    EXPECT_EQ(device_link_url(elsewhere.url(), "/api/device-links/tok").error(), refusal);
    EXPECT_EQ(device_link_url(fake.url(), "/api/device-links/tok").value(), fake.url("/api/device-links/tok"));

    answer_polls([](const std::string&) { return Json{{"status", "pending"}}; });
    const struct {
        const char* name;
        std::function<void()> begin;  // starts or resumes flow "tok-1"
    } cases[] = {
        {"started, then the address changed",
         [&] {
             write_local("settings", Json{{"cloud", {{"baseUrl", fake.url()}}}});
             fake.reply(link_reply("tok-1"));
             ASSERT_TRUE(start().has_value());
             write_local("settings", Json{{"cloud", {{"baseUrl", elsewhere.url()}}}});
         }},
        {"resumed at start-up",
         [&] {
             brain->cloud_link->with([](CloudLinkState& s) { s.link_flow.reset(); });
             write_local("settings", Json{{"cloud", {{"baseUrl", elsewhere.url()}}}});
             write_local("linkFlow", Json{{"pollToken", "tok-1"}, {"expiresAt", now_ms() + 600000}});
             resume_link_flow(*brain);
         }},
    };
    for (const auto& c : cases) {
        c.begin();
        ASSERT_TRUE(wait_for([&] { return poll("tok-1") != "pending"; })) << c.name;
        EXPECT_EQ(poll("tok-1"), "refused: " + refusal) << c.name;
        EXPECT_TRUE(local("linkFlow").is_null()) << c.name;
        EXPECT_EQ(elsewhere.request_count(), 0u) << c.name << ": the poll token never went there";
    }
}

TEST_F(LinkTest, AFlowLeftPendingIsResumedAfterARestartAndAStaleOneRemoved) {
    answer_polls([](const std::string&) { return Json{{"status", "pending"}}; });
    write_local("linkFlow", Json{{"pollToken", "stored"}, {"expiresAt", now_ms() + 600000}});
    resume_link_flow(*brain);
    ASSERT_TRUE(wait_for([&] { return polls_of("stored") >= 1; }));
    EXPECT_EQ(poll("stored"), "pending");

    brain->cloud_link->with([](CloudLinkState& s) { s.link_flow.reset(); });
    write_local("linkFlow", Json{{"pollToken", "old"}, {"expiresAt", now_ms() - 1}});
    resume_link_flow(*brain);
    EXPECT_TRUE(local("linkFlow").is_null());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(polls_of("old"), 0u);
}

// Logs "link_poll <token> <expiresAt>" and ends.
class LoggingCloudLink : public CloudLink {
public:
    explicit LoggingCloudLink(testing::CallLog& log) : log_(log) {}
    Task<void> device_link_poll_task(std::shared_ptr<Brain>, std::string token, uint64_t expires_at) override {
        log_.add(fmt::format("link_poll {} {}", token, expires_at));
        co_return;
    }
    void resume_link_flow(Brain& brain) override { velmora::resume_link_flow(brain); }

private:
    testing::CallLog& log_;
};

// Brains whose cloud link only logs its pollers, each made afresh as a new start would.
struct LinkResume : testing::BrainFixture {
    ~LinkResume() override {
        for (const auto& b : made) testing::settle_brain(b);
    }
    std::shared_ptr<Brain> linked_brain() {
        BrainServices s;
        s.cloud_link = std::make_shared<LoggingCloudLink>(log);
        made.push_back(std::make_shared<Brain>(state, runtime, std::move(s)));
        return made.back();
    }
    std::vector<std::string> polls() const {
        std::vector<std::string> out;
        for (const auto& s : log.calls())
            if (s.starts_with("link_poll")) out.push_back(s);
        return out;
    }
    std::vector<std::shared_ptr<Brain>> made;
};

TEST_F(LinkResume, AFlowLeftWaitingIsResumedForgottenOrLeftAlone) {
    using Calls = std::vector<std::string>;
    const uint64_t now = now_ms();
    const uint64_t future = now + 600000;
    struct Case {
        const char* name;
        Json flow;
        Calls polls;     // what the poller was started with
        bool kept;       // "linkFlow" still stored afterwards
        bool recorded;   // the brain holds the flow
    };
    const std::vector<Case> cases = {
        {"future expiry", {{"pollToken", "tok-1"}, {"expiresAt", future}}, {fmt::format("link_poll tok-1 {}", future)},
         true, true},
        {"past expiry", {{"pollToken", "tok-2"}, {"expiresAt", now - 1000}}, {}, false, false},
        {"no expiry", {{"pollToken", "tok-3"}}, {}, false, false},
        {"empty token", {{"pollToken", ""}, {"expiresAt", future}}, {}, true, false},
        {"not an object", "tok-4", {}, true, false},
    };
    for (const auto& c : cases) {
        log.clear();
        const auto linked = linked_brain();
        write_local({{"linkFlow", c.flow}});
        resume_link_flow(*linked);
        if (!c.polls.empty()) {
            ASSERT_TRUE(log.wait_until([](const Calls& l) {
                return std::any_of(l.begin(), l.end(), [](const std::string& s) { return s.starts_with("link_poll"); });
            })) << c.name;
        }
        EXPECT_EQ(polls(), c.polls) << c.name;
        EXPECT_EQ(!store->store_get("linkFlow").is_null(), c.kept) << c.name;
        const auto flow = linked->cloud_link->copy().link_flow;
        ASSERT_EQ(flow.has_value(), c.recorded) << c.name;
        if (flow) {
            EXPECT_EQ(flow->flow_token, "tok-1");
            EXPECT_EQ(flow->flow_status, LinkFlowStatus::pending);
            EXPECT_TRUE(flow->poll_task) << "the poller's handle is kept with its flow";
        }
    }
}

TEST_F(LinkResume, AFlowTheBrainAlreadyHoldsIsLeftAlone) {
    const auto linked = linked_brain();
    write_local({{"linkFlow", {{"pollToken", "stored"}, {"expiresAt", now_ms() + 600000}}}});
    linked->cloud_link->with([](CloudLinkState& s) { s.link_flow = LinkFlow{"newer", nullptr, LinkFlowStatus::pending}; });
    resume_link_flow(*linked);
    EXPECT_EQ(linked->cloud_link->copy().link_flow->flow_token, "newer");
    EXPECT_TRUE(polls().empty());
}

}  // namespace
}  // namespace velmora
