#include "cloud/cloud_links.hpp"

#include <string>

#include <gtest/gtest.h>

#include "cloud/cloud_fixture.hpp"
#include "support/fake_provider.hpp"

namespace velmora {
namespace {

using testing::CapturedRequest;
using testing::FakeProvider;
using testing::FakeReply;

struct LinksTest : testing::CloudFixture {
    FakeProvider fake;
    LinksTest() { seed_session(fake.url(), 3600000); }
    std::string console(const std::string& path) { return run(cloud_console_url(*account, path)); }
};

TEST_F(LinksTest, TheConsoleOpensSignedInWithThePageEncoded) {
    fake.always(FakeReply::json(200, Json{{"url", "/login/once?t=abc"}}));
    EXPECT_EQ(console("/app/settings"), fake.url("/login/once?t=abc&next=%2Fapp%2Fsettings"));
    const auto sent = fake.requests().front();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/api/devices/web-login");
    EXPECT_EQ(sent.header("authorization"), "Bearer old-token");
    for (const char* bad : {"", "app", "//evil.example/x"})
        EXPECT_EQ(console(bad), fake.url("/login/once?t=abc&next=%2Fapp")) << bad;
}

TEST_F(LinksTest, ALoginWithoutAQueryStartsOne) {
    fake.always(FakeReply::json(200, Json{{"url", "/login/once"}}));
    EXPECT_EQ(console("/"), fake.url("/login/once?next=%2F"));
}

TEST_F(LinksTest, WithoutALoginTheConsoleIsThePlainPage) {
    fake.always(FakeReply::text(500, "down"));
    EXPECT_EQ(console("/app/devices"), fake.url("/app/devices"));
    EXPECT_EQ(run(web_login_url(*account, "/app")).error(), "web-login answered 500");
    fake.always(FakeReply::json(200, Json{{"link", "/x"}}));
    EXPECT_EQ(run(web_login_url(*account, "/app")).error(), "no url in the web-login reply");

    const std::string closed = "http://127.0.0.1:" + std::to_string(testing::unused_port());
    seed_session(closed, 3600000);
    EXPECT_EQ(console("/app"), closed + "/app");
}

TEST_F(LinksTest, TheWorkspaceNamesTheCloudItCameFrom) {
    fake.always(FakeReply::json(200, Json{{"name", "Team"}, {"origin", "https://elsewhere.example"}}));
    const auto ws = run(cloud_workspace(*account));
    ASSERT_TRUE(ws.has_value()) << ws.error();
    EXPECT_EQ(dump_json(*ws), R"({"name":"Team","origin":")" + fake.url() + R"("})");
    EXPECT_EQ(fake.requests().front().target, "/api/device/workspace");
    EXPECT_EQ(fake.requests().front().header("authorization"), "Bearer old-token");

    fake.always(FakeReply::json(200, Json::array()));
    EXPECT_EQ(run(cloud_workspace(*account)).error(), "AI Velmora returned an unexpected workspace reply.");
    fake.always(FakeReply::json(404, Json::object()));
    EXPECT_EQ(run(cloud_workspace(*account)).error(), "AI Velmora answered 404.");
}

TEST_F(LinksTest, AMeetingIsTitledAndItsRefusalToldInTheCloudsWords) {
    fake.always(FakeReply::json(200, Json{{"id", "m1"}}));
    const struct {
        std::optional<std::string> title;
        const char* sent;
    } titles[] = {{std::nullopt, "Meeting"}, {"   ", "Meeting"}, {"  Standup ", "Standup"}};
    for (const auto& t : titles) {
        const auto m = run(cloud_meeting_create(*account, t.title));
        ASSERT_TRUE(m.has_value()) << m.error();
        EXPECT_EQ(dump_json(*m), R"({"id":"m1"})");
        EXPECT_EQ(dump_json(fake.requests().back().json()), std::string(R"({"title":")") + t.sent + R"(","instant":true})");
    }
    fake.always(FakeReply::json(403, Json{{"error", {{"message", "Meetings are not part of your plan."}}}}));
    EXPECT_EQ(run(cloud_meeting_create(*account, std::nullopt)).error(), "Meetings are not part of your plan.");
    fake.always(FakeReply::json(403, Json{{"error", {{"message", ""}}}}));
    EXPECT_EQ(run(cloud_meeting_create(*account, std::nullopt)).error(), "AI Velmora answered 403.");
    fake.always(FakeReply::text(500, "<html>oops</html>", "text/html"));
    EXPECT_EQ(run(cloud_meeting_create(*account, std::nullopt)).error(), "AI Velmora returned an unexpected meeting reply.");
}

TEST_F(LinksTest, WithoutASessionTheTokensSentenceIsTheAnswer) {
    store->store_remove_items("local", {"cloudSession"});
    EXPECT_EQ(run(cloud_workspace(*account)).error(), "Sign in to AI Velmora to use the cloud models.");
    EXPECT_EQ(run(cloud_meeting_create(*account, std::nullopt)).error(), "Sign in to AI Velmora to use the cloud models.");
    EXPECT_EQ(fake.request_count(), 0u);
}

}  // namespace
}  // namespace velmora
