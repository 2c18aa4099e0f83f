#include "util/random_id.hpp"

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velmora {
namespace {

uint64_t uuid_millis(const std::string& id) {
    const std::string hex = id.substr(0, 8) + id.substr(9, 4);
    return std::stoull(hex, nullptr, 16);
}

uint64_t now_millis() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

TEST(TimeOrderedUuid, CarriesVersionSevenTheVariantAndTheTimeOfMaking) {
    const uint64_t before = now_millis();
    const std::string id = new_uuid_v7();
    const uint64_t after = now_millis();
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[i], '-') << id;
    for (size_t i = 0; i < id.size(); ++i)
        if (id[i] != '-') EXPECT_NE(std::string("0123456789abcdef").find(id[i]), std::string::npos) << id;
    EXPECT_EQ(id[14], '7') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_GE(uuid_millis(id), before) << id;
    EXPECT_LE(uuid_millis(id), after + 1) << id;
}

TEST(TimeOrderedUuid, IdsSortInTheOrderTheyWereMadeAcrossThreads) {
    // Many within one millisecond: the sequence keeps them in order and none repeats.
    std::vector<std::string> ids;
    for (int i = 0; i < 20000; ++i) ids.push_back(new_uuid_v7());
    for (size_t i = 1; i < ids.size(); ++i) ASSERT_LT(ids[i - 1], ids[i]) << i;

    std::vector<std::vector<std::string>> made(4);
    std::vector<std::thread> threads;
    for (auto& list : made)
        threads.emplace_back([&list] {
            for (int i = 0; i < 5000; ++i) list.push_back(new_uuid_v7());
        });
    for (auto& t : threads) t.join();
    std::set<std::string> all(ids.begin(), ids.end());
    for (const auto& list : made) {
        for (size_t i = 1; i < list.size(); ++i) ASSERT_LT(list[i - 1], list[i]);
        all.insert(list.begin(), list.end());
        EXPECT_LT(ids.back(), list.front());
    }
    EXPECT_EQ(all.size(), ids.size() + 4 * 5000u);
}

}  // namespace
}  // namespace velmora
