// The log's last lines kept in memory for a report: the newest ones, in order, each cut to a
// length a report can carry.
#include "platform/log.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(RecentLogLines, KeepsTheNewestLinesInOrderAndCutsLongOnes) {
    for (size_t i = 0; i < kKeptLogLines + 5; ++i) log_line("test", "line " + std::to_string(i));
    const auto all = recent_log_lines(kKeptLogLines + 50);
    ASSERT_EQ(all.size(), kKeptLogLines);
    EXPECT_EQ(all.front(), "[test] line 5");
    EXPECT_EQ(all.back(), "[test] line " + std::to_string(kKeptLogLines + 4));
    EXPECT_EQ(recent_log_lines(2), (std::vector<std::string>{"[test] line 203", "[test] line 204"}));

    // A cut never splits a character: "é" is two bytes and would straddle the limit.
    log_line("test", std::string(kKeptLogLineBytes - 8, 'x') + "é" + std::string(50, 'y'));
    const std::string cut = recent_log_lines(1).front();
    EXPECT_EQ(cut, "[test] " + std::string(kKeptLogLineBytes - 8, 'x') + "…");
}

}  // namespace
}  // namespace velmora
