#include "providers/live/avatar_commands.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "providers/live/avatar_sessions.hpp"
#include "support/shell_fixture.hpp"

namespace velmora {
namespace {

struct AvatarCommands : testing::ShellFixture {
    AvatarSessions sessions;
    std::shared_ptr<AvatarChannel> channel = std::make_shared<AvatarChannel>(runtime.executor());
    AvatarCommands() {
        add_avatar_commands(commands, sessions);
        sessions.register_avatar_session("s1", channel);
    }
    std::string error_of(const std::string& label, const std::string& cmd, Json args) {
        auto r = call(label, cmd, std::move(args));
        return r ? "answered " + dump_json(*r) : r.error();
    }
};

TEST_F(AvatarCommands, OnlyTheSidePanelMayTalkToASession) {
    for (const char* label : {"main", "options"}) {
        EXPECT_EQ(error_of(label, "avatar_live_text", {{"sessionId", "s1"}, {"text", "hi"}}), kAvatarSidebarOnlyText) << label;
        EXPECT_EQ(error_of(label, "avatar_live_stop", {{"sessionId", "s1"}}), kAvatarSidebarOnlyText) << label;
    }
    EXPECT_FALSE(channel->try_pop().has_value());
    EXPECT_EQ(sessions.size(), 1u);
}

TEST_F(AvatarCommands, AudioAndTextReachTheSessionInOrder) {
    const std::string big(131072, 'A');
    struct Case { const char* what; const char* cmd; Json args; std::string want; };
    const std::vector<Case> cases = {
        {"empty audio", "avatar_live_audio", {{"sessionId", "s1"}, {"audio", ""}}, kAvatarAudioInvalidText},
        {"audio too long", "avatar_live_audio", {{"sessionId", "s1"}, {"audio", big + "A"}}, kAvatarAudioInvalidText},
        // The chunk is checked before the session is looked up.
        {"unknown session, bad chunk", "avatar_live_audio", {{"sessionId", "nope"}, {"audio", ""}}, kAvatarAudioInvalidText},
        {"unknown session", "avatar_live_audio", {{"sessionId", "nope"}, {"audio", "AAAA"}}, kAvatarSessionEndedText},
        {"blank text asks nothing of the session", "avatar_live_text", {{"sessionId", "nope"}, {"text", " \n\t "}}, "answered null"},
        {"largest chunk", "avatar_live_audio", {{"sessionId", "s1"}, {"audio", big}}, "answered null"},
        {"text", "avatar_live_text", {{"sessionId", "s1"}, {"text", "  hello  "}}, "answered null"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of("sidebar", c.cmd, c.args), c.want) << c.what;
    auto first = channel->try_pop();
    ASSERT_TRUE(first && std::holds_alternative<AvatarAudio>(*first));
    EXPECT_EQ(std::get<AvatarAudio>(*first).base64.size(), big.size());
    auto second = channel->try_pop();
    ASSERT_TRUE(second && std::holds_alternative<AvatarText>(*second));
    EXPECT_EQ(std::get<AvatarText>(*second).text, "hello");
    EXPECT_FALSE(channel->try_pop().has_value());
}

TEST_F(AvatarCommands, TextIsCutAtFourThousandCharacters) {
    std::string text;
    for (int i = 0; i < 4001; ++i) text += "\u00e9";  // two bytes each
    EXPECT_EQ(error_of("sidebar", "avatar_live_text", {{"sessionId", "s1"}, {"text", text}}), "answered null");
    auto got = channel->try_pop();
    ASSERT_TRUE(got && std::holds_alternative<AvatarText>(*got));
    EXPECT_EQ(std::get<AvatarText>(*got).text.size(), 8000u);
}

// A session that has fallen behind (its service takes nothing) holds four commands at most.
TEST_F(AvatarCommands, ABehindSessionLosesItsOldestAudioButNoTextAndNoStop) {
    auto behind = std::make_shared<AvatarChannel>(runtime.executor(), QueueLimits{4, size_t{1} << 20});
    sessions.register_avatar_session("slow", behind);
    struct Case {
        const char* cmd;
        const char* value;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"avatar_live_audio", "A1", "answered null"}, {"avatar_live_text", "first", "answered null"},
        {"avatar_live_audio", "A2", "answered null"}, {"avatar_live_audio", "A3", "answered null"},
        {"avatar_live_audio", "A4", "answered null"},  // A1 goes
        {"avatar_live_text", "second", "answered null"},  // A2 goes
        {"avatar_live_text", "third", "answered null"},   // A3 goes
        {"avatar_live_text", "fourth", "answered null"},  // A4 goes
        {"avatar_live_text", "fifth", kAvatarBusyText},  // only texts are left: refused, not lost
        {"avatar_live_audio", "A5", "answered null"},    // has no room and goes itself
    };
    for (const auto& c : cases) {
        const char* field = std::string_view(c.cmd) == "avatar_live_audio" ? "audio" : "text";
        EXPECT_EQ(error_of("sidebar", c.cmd, {{"sessionId", "slow"}, {field, c.value}}), c.want) << c.value;
    }
    EXPECT_EQ(error_of("sidebar", "avatar_live_stop", {{"sessionId", "slow"}}), "answered null");
    std::vector<std::string> left;
    while (auto command = behind->try_pop()) {
        if (auto* text = std::get_if<AvatarText>(&*command)) left.push_back(text->text);
        else if (auto* audio = std::get_if<AvatarAudio>(&*command)) left.push_back(audio->base64);
        else left.push_back("stop");
    }
    EXPECT_EQ(left, (std::vector<std::string>{"first", "second", "third", "fourth", "stop"}));
}

TEST_F(AvatarCommands, AnEndedSessionIsSaidToHaveEndedAndStopIsAlwaysNull) {
    EXPECT_EQ(error_of("sidebar", "avatar_live_stop", {{"sessionId", "s1"}}), "answered null");
    auto stop = channel->try_pop();
    ASSERT_TRUE(stop && std::holds_alternative<AvatarStop>(*stop));
    EXPECT_EQ(sessions.size(), 0u);
    EXPECT_EQ(error_of("sidebar", "avatar_live_stop", {{"sessionId", "s1"}}), "answered null");
    EXPECT_EQ(error_of("sidebar", "avatar_live_text", {{"sessionId", "s1"}, {"text", "hi"}}), kAvatarSessionEndedText);

    // A session whose task has ended but is still listed: its closed channel says the same.
    auto closed = std::make_shared<AvatarChannel>(runtime.executor());
    closed->close();
    sessions.register_avatar_session("s2", closed);
    EXPECT_EQ(error_of("sidebar", "avatar_live_audio", {{"sessionId", "s2"}, {"audio", "AAAA"}}), kAvatarSessionEndedText);
    EXPECT_EQ(error_of("sidebar", "avatar_live_stop", {{"sessionId", "s2"}}), "answered null");
}

}  // namespace
}  // namespace velmora
