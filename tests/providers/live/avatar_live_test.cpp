// The live voice avatar against a fake Gemini Live server on 127.0.0.1: the start's checks and
// their order, the upgrade request and the setup message, the wait for the confirmation, and the
// running session (events to the page, the side panel's commands, its three ways of ending).
#include "providers/live/avatar_live.hpp"

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "providers/live/avatar_commands.hpp"
#include "providers/live/avatar_session.hpp"
#include "providers/live/avatar_sessions.hpp"
#include "shell/store/store.hpp"
#include "support/fake_live_server.hpp"
#include "support/fake_provider.hpp"
#include "support/golden.hpp"
#include "support/loopback_http.hpp"
#include "support/shell_fixture.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeLiveServer;
using testing::LiveFrame;

// What the session tasks emitted to the side panel, in order. It can play a page that has
// fallen behind: the event that holds a given text is not taken until the test lets it go.
class EventLog {
public:
    AvatarEventSink sink() {
        return [this](Json payload) {
            std::unique_lock lock(mutex_);
            events_.push_back(dump_json(payload));
            changed_.notify_all();
            if (!hold_at_.empty() && events_.back().find(hold_at_) != std::string::npos) {
                held_ = true;
                changed_.notify_all();
                changed_.wait(lock, [&] { return hold_at_.empty(); });
            }
        };
    }
    void hold_at(std::string text) {
        std::lock_guard lock(mutex_);
        hold_at_ = std::move(text);
    }
    bool wait_until_held() const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return held_; });
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            hold_at_.clear();
        }
        changed_.notify_all();
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Waits for an event that contains `text`.
    bool wait_for(const std::string& text, std::chrono::milliseconds t = 10s) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, t, [&] {
            for (const auto& e : events_)
                if (e.find(text) != std::string::npos) return true;
            return false;
        });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> events_;
    std::string hold_at_;
    bool held_ = false;
};

class AvatarLiveTest : public testing::ShellFixture {
protected:
    AvatarLiveTest() {
        make_live(fake.url());
    }
    ~AvatarLiveTest() override {
        log.release();
        if (live) {
            live->tasks.cancel_all();
            live->tasks.wait_all(5s);
        }
    }

    void make_live(const std::string& endpoint, AvatarLiveOptions options = {}) {
        log.release();
        if (live) {
            live->tasks.cancel_all();
            live->tasks.wait_all(5s);
        }
        if (options.setup_limit == 15000ms) options.setup_limit = 400ms;
        if (options.connect_limit == 15000ms) options.connect_limit = 3s;
        SignInRecords records;
        records.load = [this](std::string_view key) { return store->store_get(key); };
        records.save = [this](std::string_view key, Json value) {
            store->store_write_area("local", Json{{std::string(key), std::move(value)}});
        };
        ProviderEndpoints endpoints;
        endpoints.gemini_live = endpoint;
        endpoints.google_token = tokens.url("/token");
        live.reset();
        providers = std::make_unique<ProviderContext>(HttpClient::create().value(), endpoints, ProviderTimings{},
                                                      CloudTokenFn{},
                                                      std::make_shared<SignIns>(runtime.executor(), std::move(records)));
        live = std::make_unique<AvatarLive>(
            runtime.executor(), sessions, *providers, [this] { return store->store_get("settings"); }, log.sink(),
            options);
        commands = CommandTable{};
        add_avatar_commands(commands, sessions);
        add_avatar_start_command(commands, *live);
    }

    void settings(Json value) { store->store_write_area("local", Json{{"settings", std::move(value)}}); }

    Result<Json> start(const std::string& character = "vessa", const std::string& voice = "Puck",
                       const std::string& scenario = "", const std::string& label = "sidebar") {
        return call(label, "avatar_live_start", {{"character", character}, {"scenario", scenario}, {"voice", voice}});
    }
    // A started session's id, with the key path.
    std::string started() {
        settings({{"keys", {{"gemini", "k1"}}}});
        auto id = start();
        EXPECT_TRUE(id.has_value()) << (id ? "" : id.error());
        return id && id->is_string() ? id->get<std::string>() : std::string();
    }
    std::string error_of(Result<Json> r) { return r ? "answered " + dump_json(*r) : r.error(); }

    std::shared_ptr<Store> store = std::make_shared<Store>(runtime.executor(), StoreArea{}, StoreArea{});
    FakeLiveServer fake;
    testing::FakeProvider tokens;
    AvatarSessions sessions;
    EventLog log;
    std::unique_ptr<ProviderContext> providers;
    std::unique_ptr<AvatarLive> live;
};

// ---- the start ----

TEST_F(AvatarLiveTest, StartIsCheckedInOrderBeforeAnythingIsSent) {
    struct Case {
        const char* what;
        const char* label;
        Json settings;
        const char* character;
        const char* voice;
        std::string_view want;
    };
    const Json key{{"keys", {{"gemini", "k1"}}}};
    const std::vector<Case> cases = {
        {"not the side panel", "main", key, "Nimu", "zephyr", kAvatarSidebarOnlyText},
        {"no settings at all", "sidebar", nullptr, "nimu", "Zephyr", kAvatarNoKeyText},
        {"a wrong voice and no key", "sidebar", Json::object(), "nimu", "zephyr", kAvatarNoKeyText},
        {"a key of blanks", "sidebar", {{"keys", {{"gemini", " \t "}}}}, "nimu", "Zephyr", kAvatarNoKeyText},
        {"a key that is no text", "sidebar", {{"keys", {{"gemini", 5}}}}, "nimu", "Zephyr", kAvatarNoKeyText},
        {"the sign-in in the wrong case", "sidebar", {{"geminiAuth", "Google"}}, "nimu", "Zephyr", kAvatarNoKeyText},
        {"a voice in lower case", "sidebar", key, "nimu", "zephyr", kAvatarVoiceText},
        {"a character with a capital", "sidebar", key, "Nimu", "Zephyr", kAvatarCharacterText},
    };
    for (const auto& c : cases) {
        settings(c.settings);
        EXPECT_EQ(error_of(start(c.character, c.voice, "", c.label)), c.want) << c.what;
    }
    EXPECT_TRUE(fake.upgrades().empty());
    EXPECT_EQ(sessions.size(), 0u);
}

TEST_F(AvatarLiveTest, SetupMessageAndKeyInTheQuery) {
    settings({{"keys", {{"gemini", "  my key+1/é  "}}}});
    auto id = start("vessa", "Puck", " \n ");
    ASSERT_TRUE(id.has_value()) << id.error();
    ASSERT_EQ(fake.upgrades().size(), 1u);
    const auto up = fake.upgrades()[0];
    EXPECT_EQ(up.target, std::string(testing::kLivePath) + "?key=my+key%2B1%2F%C3%A9");
    EXPECT_FALSE(up.header("authorization"));
    EXPECT_FALSE(up.header("x-goog-user-project"));
    EXPECT_FALSE(up.header("sec-websocket-protocol"));
    ASSERT_TRUE(fake.wait_for_received(1));
    const std::string first = fake.received().at(0);
    ASSERT_EQ(first.substr(0, 5), "text:");
    EXPECT_TRUE(testing::matches_golden("tests/providers/golden/avatar_setup_puck_vessa.json", first.substr(5) + "\n"));
    EXPECT_EQ(sessions.size(), 1u);
}

TEST_F(AvatarLiveTest, PremiseIsTrimmedAndCutToTwelveHundredCharacters) {
    std::string long_scenario = "  ";
    for (int i = 0; i < 2000; ++i) long_scenario += "\U0001F600";  // outside the basic plane: one character each
    const std::string premise = avatar_premise(long_scenario);
    EXPECT_EQ(utf8_length(premise), 1200u);
    EXPECT_EQ(premise.size(), 4800u);
    EXPECT_EQ(avatar_premise(" \u3000 "), "We are meeting for a relaxed, open-ended conversation.");
    EXPECT_EQ(avatar_premise(" a ship at sea "), "a ship at sea");
}

TEST_F(AvatarLiveTest, GoogleSignInSendsTheBearerAndATrimmedProjectOnly) {
    struct Case {
        const char* project;
        std::optional<std::string> header;
    };
    for (const auto& [project, header] : std::vector<Case>{{"", std::nullopt}, {"  ", std::nullopt}, {" bill-me ", "bill-me"}}) {
        settings({{"geminiAuth", "google"}, {"keys", {{"gemini", "unused-key"}}}});
        store->store_write_area(
            "local", Json{{"googleAuth",
                           {{"access", "tok-1"}, {"refresh", "r"}, {"expires", now_ms() + 3600000}, {"project", project}}}});
        const size_t before = fake.upgrades().size();
        auto id = start();
        ASSERT_TRUE(id.has_value()) << id.error();
        ASSERT_EQ(fake.upgrades().size(), before + 1);
        const auto up = fake.upgrades().back();
        EXPECT_EQ(up.target, testing::kLivePath) << "no key in the query";
        EXPECT_EQ(up.header("authorization"), "Bearer tok-1");
        EXPECT_EQ(up.header("x-goog-user-project"), header) << "project '" << project << "'";
    }
    // A token that would break the request line is refused before connecting.
    store->store_write_area(
        "local", Json{{"googleAuth", {{"access", "tok\r\nx: y"}, {"refresh", "r"}, {"expires", now_ms() + 3600000}}}});
    const size_t before = fake.upgrades().size();
    EXPECT_EQ(error_of(start()), kLiveTokenText);
    EXPECT_EQ(fake.upgrades().size(), before);
}

TEST_F(AvatarLiveTest, SetupAnswers) {
    struct Case {
        const char* what;
        std::vector<LiveFrame> reply;
        std::string want;  // "" for a started session
    };
    const std::vector<Case> cases = {
        {"setupComplete together with an error", {LiveFrame::text(R"({"error":{"code":403},"setupComplete":{}})")}, ""},
        {"after other messages", {LiveFrame::text("[1]"), LiveFrame::binary("{\"setupComplete\":{}}"),
                                  LiveFrame::ping("p"), LiveFrame::text(R"({"setupComplete":true})")}, ""},
        {"permission denied", {LiveFrame::text(R"({"error":{"status":"PERMISSION_DENIED","code":500}})")},
         "The Google Gemini connection does not have access to Gemini Live."},
        {"the server closes", {LiveFrame::close()}, std::string(kLiveSetupLostText)},
        {"no confirmation, whatever arrives",
         {LiveFrame::text(R"({"hello":1})"), LiveFrame::binary(R"({"setupComplete":{}})"), LiveFrame::text("not json"),
          LiveFrame::text("[]"), LiveFrame::ping("still here")},
         std::string(kLiveTooLongText)},
    };
    settings({{"keys", {{"gemini", "k1"}}}});
    for (const auto& c : cases) {
        fake.setup_reply(c.reply);
        auto r = start();
        EXPECT_EQ(r ? "" : r.error(), c.want) << c.what;
    }
    // Pings during the setup were answered with their payload.
    fake.setup_reply({LiveFrame::ping("during-setup"), LiveFrame::text(R"({"setupComplete":{}})")});
    ASSERT_TRUE(start().has_value());
    ASSERT_TRUE(fake.wait_for_received(2));
    EXPECT_EQ(fake.received().at(1), "pong:during-setup");
}

TEST_F(AvatarLiveTest, ErrorsAreMappedByStatusThenCode) {
    struct Case {
        const char* message;
        const char* category;
    };
    for (const auto& [message, category] : std::vector<Case>{
             {R"({"error":{"status":"PERMISSION_DENIED"}})", "permission"},
             {R"({"error":{"status":"UNAUTHENTICATED","code":429}})", "authentication"},
             {R"({"error":{"status":"SOMETHING_ELSE","code":429}})", "quota"},
             {R"({"error":{"code":429.5}})", "connection"},
             {R"({"error":{"code":18446744073709551615}})", "connection"},
             {R"({"error":{"code":503}})", "service"},
             {R"({"error":{"status":"INTERNAL"}})", "service"},
             {R"({"error":{"status":"NOT_FOUND"}})", "model"},
             {R"({"error":{"code":400}})", "configuration"},
             {R"({"error":"quota exceeded"})", "connection"},
             {R"({"status":"RESOURCE_EXHAUSTED"})", "quota"},
         }) {
        EXPECT_EQ(avatar_error_event(parse_json(message).value()).category, category) << message;
    }
    EXPECT_EQ(avatar_error_event(parse_json(R"({"error":{"code":429}})").value()).message,
              "Gemini Live quota or its rate limit was reached. Try again later.");
    EXPECT_EQ(avatar_error_event(parse_json(R"({"error":"text"})").value()).message,
              "Gemini Live returned an error and ended the voice turn.");
}

TEST_F(AvatarLiveTest, EndpointsThatCannotBeReached) {
    settings({{"keys", {{"gemini", "k1"}}}});
    struct Case {
        std::string endpoint;
        std::string_view want;
    };
    for (const auto& [endpoint, want] : std::vector<Case>{
             {"https://127.0.0.1/ws", kLiveEndpointText},
             {"not a url", kLiveEndpointText},
             {"ws://127.0.0.1:" + std::to_string(testing::unused_port()) + testing::kLivePath, kLiveConnectText},
         }) {
        make_live(endpoint);
        const std::string got = error_of(start());
        EXPECT_EQ(got, want) << endpoint;
        EXPECT_EQ(got.find("k1"), std::string::npos);
    }
    // A server that takes the connection and never answers the upgrade, and one that refuses it.
    asio::io_context silent_io;
    asio::ip::tcp::acceptor silent(silent_io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    testing::LoopbackHttp refusing([](const std::string&) { return testing::LoopbackReply{404, {}, "no"}; });
    AvatarLiveOptions quick;
    quick.connect_limit = 300ms;
    for (const auto& [endpoint, want] : std::vector<Case>{
             {"ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + testing::kLivePath, kLiveTooLongText},
             {"ws://127.0.0.1:" + std::to_string(refusing.port()) + testing::kLivePath, kLiveConnectText},
         }) {
        make_live(endpoint, quick);
        EXPECT_EQ(error_of(start()), want) << endpoint;
    }
    // With the sign-in the same address cannot even make a request.
    make_live("not a url");
    settings({{"geminiAuth", "google"}});
    store->store_write_area("local", Json{{"googleAuth", {{"access", "t"}, {"refresh", "r"}, {"expires", now_ms() + 3600000}}}});
    EXPECT_EQ(error_of(start()), kLivePrepareText);
}

TEST_F(AvatarLiveTest, TlsIsVerifiedAgainstTheTrustedAuthorityAndTheHostName) {
    testing::TempDir dir;
    struct Case {
        const char* cert_host;
        std::string want;
    };
    for (const auto& [cert_host, want] : std::vector<Case>{{"localhost", ""}, {"other.example", std::string(kLiveConnectText)}}) {
        const auto cert = testing::make_test_certificate(cert_host);
        const auto ca = dir / (std::string(cert_host) + ".pem");
        std::ofstream(ca) << cert.cert_pem;
        FakeLiveServer tls_fake(cert);
        AvatarLiveOptions options;
        options.ca_file = ca.string();
        make_live(tls_fake.url("localhost"), options);
        settings({{"keys", {{"gemini", "k1"}}}});
        auto r = start();
        EXPECT_EQ(r ? "" : r.error(), want) << cert_host;
        if (want.empty()) {
            ASSERT_TRUE(tls_fake.wait_for_received(1));
            EXPECT_EQ(tls_fake.received()[0].substr(0, 14), "text:{\"setup\":");
        } else {
            EXPECT_TRUE(tls_fake.upgrades().empty());
        }
        live->tasks.cancel_all();
        live->tasks.wait_all(5s);
    }
}

TEST_F(AvatarLiveTest, SessionIdsCountUpWithinTheRun) {
    const std::string a = started();
    const std::string b = started();
    std::smatch ma, mb;
    const std::regex shape("avatar-([0-9]+)-([1-9][0-9]*)");
    ASSERT_TRUE(std::regex_match(a, ma, shape)) << a;
    ASSERT_TRUE(std::regex_match(b, mb, shape)) << b;
    EXPECT_EQ(std::stoull(mb[2]), std::stoull(ma[2]) + 1);
    EXPECT_EQ(sessions.size(), 2u);
}

// ---- the running session ----

TEST_F(AvatarLiveTest, OneMessageGivesItsEventsInOrderAndAnErrorEndsTheSession) {
    const std::string id = started();
    const Json parts = Json::array({
        {{"inlineData", {{"mimeType", "audio/pcm;rate=24000"}, {"data", "AAA"}}}},
        {{"inlineData", {{"data", "BBB"}}}},
        {{"inlineData", {{"mimeType", 7}, {"data", "CCC"}}}},
        {{"inlineData", {{"mimeType", "image/png"}, {"data", "DDD"}}}},
        {{"inlineData", {{"mimeType", "audio/pcm"}, {"data", ""}}}},
        {{"text", "words"}},
    });
    const Json msg{{"serverContent",
                    {{"outputTranscription", {{"text", "hello there"}}},
                     {"inputTranscription", {{"text", "hi"}}},
                     {"modelTurn", {{"parts", parts}}},
                     {"interrupted", false},
                     {"turnComplete", "true"}}},
                   {"error", {{"code", 403}}}};
    fake.send(LiveFrame::text(dump_json(msg)));
    ASSERT_TRUE(log.wait_for("\"closed\""));
    const std::string s = "\"sessionId\":\"" + id + "\"";
    const std::vector<std::string> want = {
        R"({"category":"permission","message":"The Google Gemini connection does not have access to Gemini Live.",)" + s +
            R"(,"type":"error"})",
        R"({"speaker":"user","text":"hi",)" + s + R"(,"type":"transcript"})",
        R"({"speaker":"avatar","text":"hello there",)" + s + R"(,"type":"transcript"})",
        R"({"data":"AAA",)" + s + R"(,"type":"audio"})",
        R"({"data":"BBB",)" + s + R"(,"type":"audio"})",
        R"({"data":"CCC",)" + s + R"(,"type":"audio"})",
        R"({"reason":"server_error",)" + s + R"(,"type":"closed"})",
    };
    EXPECT_EQ(log.events(), want);
    EXPECT_EQ(sessions.size(), 0u);
    EXPECT_TRUE(fake.wait_for_end());
}

TEST_F(AvatarLiveTest, SignalsAndWhatTheSessionIgnores) {
    const std::string id = started();
    fake.send(LiveFrame::binary("raw"));
    fake.send(LiveFrame::text("not json"));
    fake.send(LiveFrame::ping("are-you-there"));
    fake.send(LiveFrame::text(R"({"goAway":{}})"));
    fake.send(LiveFrame::text(R"({"goAway":{"timeLeft":"9s"},"serverContent":{"interrupted":true,"turnComplete":true}})"));
    ASSERT_TRUE(log.wait_for("turn_complete"));
    const std::string s = "\"sessionId\":\"" + id + "\"";
    EXPECT_EQ(log.events(), (std::vector<std::string>{
                                R"({"timeLeft":null,)" + s + R"(,"type":"go_away"})",
                                R"({"timeLeft":"9s",)" + s + R"(,"type":"go_away"})",
                                "{" + s + R"(,"type":"interrupted"})",
                                "{" + s + R"(,"type":"turn_complete"})",
                            }));
    ASSERT_TRUE(fake.wait_for_received(2));
    EXPECT_EQ(fake.received().at(1), "pong:are-you-there");
    EXPECT_EQ(sessions.size(), 1u);
}

TEST_F(AvatarLiveTest, TheSidePanelsAudioAndTextReachTheService) {
    const std::string id = started();
    std::string text_5000;
    for (int i = 0; i < 5000; ++i) text_5000 += static_cast<char>('a' + i % 26);
    struct Case {
        const char* cmd;
        Json args;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"avatar_live_audio", {{"sessionId", id}, {"audio", ""}}, std::string(kAvatarAudioInvalidText)},
        {"avatar_live_audio", {{"sessionId", id}, {"audio", std::string(131073, 'A')}}, std::string(kAvatarAudioInvalidText)},
        {"avatar_live_text", {{"sessionId", id}, {"text", " \n "}}, "answered null"},
        {"avatar_live_audio", {{"sessionId", id}, {"audio", "UklGRg=="}}, "answered null"},
        {"avatar_live_text", {{"sessionId", id}, {"text", "  " + text_5000 + " "}}, "answered null"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(call("sidebar", c.cmd, c.args)), c.want) << c.cmd;
    ASSERT_TRUE(fake.wait_for_received(3));
    const auto got = fake.received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1], R"(text:{"realtimeInput":{"audio":{"data":"UklGRg==","mimeType":"audio/pcm;rate=16000"}}})");
    EXPECT_EQ(got[2], R"(text:{"realtimeInput":{"text":")" + text_5000.substr(0, 4000) + R"("}})");
}

TEST_F(AvatarLiveTest, StopSendsTheEndOfAudioThenACloseAndTheSessionIsGone) {
    const std::string id = started();
    EXPECT_EQ(error_of(call("sidebar", "avatar_live_stop", {{"sessionId", id}})), "answered null");
    ASSERT_TRUE(log.wait_for("\"closed\""));
    EXPECT_EQ(log.events().back(), R"({"reason":"stopped","sessionId":")" + id + R"(","type":"closed"})");
    ASSERT_TRUE(fake.wait_for_received(3));
    const auto got = fake.received();
    EXPECT_EQ(got[1], R"(text:{"realtimeInput":{"audioStreamEnd":true}})");
    EXPECT_EQ(got[2], "close");
    EXPECT_TRUE(fake.wait_for_end());
    EXPECT_EQ(error_of(call("sidebar", "avatar_live_audio", {{"sessionId", id}, {"audio", "AAAA"}})),
              kAvatarSessionEndedText);
    EXPECT_EQ(error_of(call("sidebar", "avatar_live_text", {{"sessionId", id}, {"text", "hi"}})), kAvatarSessionEndedText);
    EXPECT_EQ(error_of(call("sidebar", "avatar_live_stop", {{"sessionId", id}})), "answered null");
}

TEST_F(AvatarLiveTest, TheServerClosingLosesTheConnection) {
    const std::string id = started();
    fake.send(LiveFrame::close());
    ASSERT_TRUE(log.wait_for("\"closed\""));
    EXPECT_EQ(log.events().back(), R"({"reason":"connection_lost","sessionId":")" + id + R"(","type":"closed"})");
    EXPECT_EQ(sessions.size(), 0u);
}

TEST_F(AvatarLiveTest, APageThatWentAwayStopsItsSessions) {
    const std::string a = started();
    const std::string b = started();
    stop_page_sessions(sessions);
    ASSERT_TRUE(log.wait_for(R"("reason":"stopped","sessionId":")" + a));
    ASSERT_TRUE(log.wait_for(R"("reason":"stopped","sessionId":")" + b));
    EXPECT_EQ(sessions.size(), 0u);
    EXPECT_TRUE(fake.wait_for_end());
    EXPECT_EQ(error_of(call("sidebar", "avatar_live_text", {{"sessionId", a}, {"text", "hi"}})), kAvatarSessionEndedText);
}

// ---- a session's limits ----

// A message of the service that holds one piece of audio, tagged so that the test can follow it.
std::string audio_message(const std::string& tag) {
    const Json part{{"inlineData", {{"mimeType", "audio/pcm;rate=24000"}, {"data", tag}}}};
    return dump_json(Json{{"serverContent", {{"modelTurn", {{"parts", Json::array({part})}}}}}});
}
std::string transcript_message(const std::string& words) {
    return dump_json(Json{{"serverContent", {{"outputTranscription", {{"text", words}}}}}});
}

// The types and the text or audio of the events, "closed" with its reason and sentence.
std::vector<std::string> what_reached_the_page(const std::vector<std::string>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        const Json j = parse_json(e).value();
        const std::string type = j["type"].get<std::string>();
        if (type == "audio") out.push_back("audio " + j["data"].get<std::string>());
        else if (type == "transcript") out.push_back("said " + j["text"].get<std::string>());
        else if (type == "closed")
            out.push_back("closed " + j["reason"].get<std::string>() +
                          (j.contains("message") ? " / " + j["message"].get<std::string>() : ""));
        else out.push_back(type);
    }
    return out;
}

TEST_F(AvatarLiveTest, AFloodOfAudioWhileThePageIsBehindKeepsTheNewestAudioAndEveryText) {
    AvatarLiveOptions options;
    options.session.service_backlog = QueueLimits{8, size_t{1} << 20};
    make_live(fake.url(), options);
    const std::string id = started();
    log.hold_at("first words");
    fake.send(LiveFrame::text(transcript_message("first words")));
    ASSERT_TRUE(log.wait_until_held());
    // While the page takes nothing: 40 pieces of audio with a transcript and a turn's end among them.
    for (int i = 1; i <= 40; ++i) {
        fake.send(LiveFrame::text(audio_message("a" + std::to_string(i))));
        if (i == 20) fake.send(LiveFrame::text(transcript_message("kept words")));
        if (i == 30) fake.send(LiveFrame::text(R"({"serverContent":{"turnComplete":true}})"));
    }
    // The pong comes back only once the session has read everything sent before the ping.
    fake.send(LiveFrame::ping("flooded"));
    ASSERT_TRUE(fake.wait_for_received(2));
    EXPECT_EQ(fake.received().at(1), "pong:flooded");
    fake.send(LiveFrame::close());
    log.release();
    ASSERT_TRUE(log.wait_for("\"closed\""));
    // Eight waited: the transcript, the turn's end and the six newest pieces of audio.
    EXPECT_EQ(what_reached_the_page(log.events()),
              (std::vector<std::string>{"said first words", "said kept words", "turn_complete", "audio a35", "audio a36",
                                        "audio a37", "audio a38", "audio a39", "audio a40", "closed connection_lost"}));
    EXPECT_EQ(sessions.size(), 0u);
}

TEST_F(AvatarLiveTest, TextFromTheServiceWaitsForABehindPageAndIsNeverDropped) {
    AvatarLiveOptions options;
    options.session.service_backlog = QueueLimits{4, size_t{1} << 20};
    make_live(fake.url(), options);
    started();
    log.hold_at("words 0");
    std::vector<std::string> want;
    for (int i = 0; i < 30; ++i) {
        fake.send(LiveFrame::text(transcript_message("words " + std::to_string(i))));
        want.push_back("said words " + std::to_string(i));
    }
    fake.send(LiveFrame::close());
    ASSERT_TRUE(log.wait_until_held());
    log.release();
    ASSERT_TRUE(log.wait_for("\"closed\""));
    want.push_back("closed connection_lost");
    EXPECT_EQ(what_reached_the_page(log.events()), want);
}

TEST_F(AvatarLiveTest, AServiceThatStopsRespondingEndsTheSessionWithASentence) {
    AvatarLiveOptions options;
    options.session.silence = 300ms;
    make_live(fake.url(), options);
    fake.hang_after_setup(true);
    const std::string id = started();
    ASSERT_TRUE(log.wait_for("\"closed\""));
    EXPECT_EQ(log.events().back(), R"({"reason":"connection_lost","message":")" + std::string(kLiveSilentText) +
                                       R"(","sessionId":")" + id + R"(","type":"closed"})");
    EXPECT_EQ(sessions.size(), 0u);
    EXPECT_EQ(error_of(call("sidebar", "avatar_live_text", {{"sessionId", id}, {"text", "hello?"}})),
              kAvatarSessionEndedText);
}

TEST_F(AvatarLiveTest, AQuietServiceThatAnswersPingsKeepsTheSession) {
    AvatarLiveOptions options;
    options.session.silence = 1s;  // the answer to each ping has half of it to come
    make_live(fake.url(), options);
    started();
    // Each ping goes half the limit after the last answer; the third comes well past the whole
    // limit since the service last sent a message, and the session is still there.
    ASSERT_TRUE(fake.wait_for_received(4));
    const auto got = fake.received();
    EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.begin() + 4), (std::vector<std::string>(3, "ping:")));
    EXPECT_EQ(sessions.size(), 1u);
    EXPECT_EQ(log.events(), std::vector<std::string>{});
}

TEST_F(AvatarLiveTest, AMessageOverSixteenMegabytesEndsTheSessionWithASentenceAndIsLetGo) {
    const std::string id = started();
    const auto in_use = [] {
        const struct mallinfo2 m = mallinfo2();
        return m.uordblks + m.hblkhd;
    };
    const size_t before = in_use();
    fake.send(LiveFrame::long_text(size_t{20} << 20));
    ASSERT_TRUE(log.wait_for("\"closed\""));
    EXPECT_EQ(log.events().back(), R"({"reason":"connection_lost","message":")" + std::string(kLiveTooLargeText) +
                                       R"(","sessionId":")" + id + R"(","type":"closed"})");
    EXPECT_EQ(sessions.size(), 0u);
    EXPECT_TRUE(fake.wait_for_end());
    ASSERT_TRUE(live->tasks.wait_all(5s));
    const size_t after = in_use();
    EXPECT_LT(after, before + (size_t{2} << 20)) << "bytes still held after the session ended";
}

}  // namespace
}  // namespace velmora
