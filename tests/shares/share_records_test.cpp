// Consents remembered for ten minutes on the test's clock, and the session list's helpers.
#include "shares/share_records.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ShareRecords : public ::testing::Test {
protected:
    std::shared_ptr<ShareSession> session(std::string id, std::string share, std::string consumer) {
        return std::make_shared<ShareSession>(runtime.executor(), std::move(id), std::move(share), std::move(consumer),
                                              "label", "/tmp", nullptr);
    }
    Runtime runtime{1};
    Locked<ShareGrantList> grants;
    const Clock::time_point t = Clock::time_point{} + 1h;
};

TEST_F(ShareRecords, AGrantLivesUntilJustBeforeTenMinutes) {
    auto s = session("s1", "share-a", "Laptop");
    grant_record(grants, *s, t);
    const auto g = grants.copy().at(0);
    EXPECT_TRUE(grant_matches(g, "Laptop", "share-a", t));
    EXPECT_TRUE(grant_matches(g, "Laptop", "share-a", t + 600s - 1ns));
    EXPECT_FALSE(grant_matches(g, "Laptop", "share-a", t + 600s));
    EXPECT_FALSE(grant_matches(g, "laptop", "share-a", t)) << "the consumer's name is exact text";
    EXPECT_FALSE(grant_matches(g, "Laptop", "share-b", t));
}

TEST_F(ShareRecords, RecordingAgainKeepsOneGrantAndDropsLapsedOnes) {
    auto a = session("s1", "share-a", "Laptop");
    auto b = session("s2", "share-b", "Desktop");
    auto c = session("s3", "share-c", "Tablet");
    grant_record(grants, *b, t);           // lapses at t + 600 s
    grant_record(grants, *c, t + 300s);    // still live at t + 700 s
    grant_record(grants, *a, t + 100s);
    grant_record(grants, *a, t + 700s);
    const auto list = grants.copy();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].consumer, "Tablet");
    EXPECT_EQ(list[1].consumer, "Laptop");
    EXPECT_EQ(list[1].expiry, t + 700s + 600s);
}

TEST_F(ShareRecords, TouchingExtendsOnlyAnExistingGrant) {
    auto a = session("s1", "share-a", "Laptop");
    grant_touch(grants, *a, t);
    EXPECT_TRUE(grants.copy().empty());
    grant_record(grants, *a, t);
    grant_touch(grants, *a, t + 500s);
    EXPECT_EQ(grants.copy().at(0).expiry, t + 1100s);
}

TEST_F(ShareRecords, SessionsAreCollectedAndRemovedByPairInOrder) {
    Locked<ShareSessionList> list;
    list.with([&](ShareSessionList& l) {
        l = {session("1", "a", "Laptop"), session("2", "b", "Laptop"), session("3", "a", "Desktop"),
             session("4", "a", "Laptop")};
    });
    auto of_a = collect_share_sessions(list, [](const ShareSession& s) { return s.share == "a"; });
    ASSERT_EQ(of_a.size(), 3u);
    EXPECT_EQ(of_a[0]->id, "1");
    EXPECT_EQ(of_a[2]->id, "4");
    auto taken = remove_share_session(list, "a", "Laptop");
    ASSERT_EQ(taken.size(), 2u);
    const auto left = list.copy();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0]->id, "2");
    EXPECT_EQ(left[1]->id, "3");
}

}  // namespace
}  // namespace velmora
