// Day counts of civil dates across leap days, century rules and dates before 1970.
#include <gtest/gtest.h>

#include "util/calendar.hpp"

namespace velmora {
namespace {

TEST(Calendar, DaysFromCivilCountsFrom1970) {
    struct Case { int64_t y, m, d, days; };
    for (auto [y, m, d, days] : std::initializer_list<Case>{{1970, 1, 1, 0},
                                                            {1969, 12, 31, -1},
                                                            {2000, 2, 29, 11016},
                                                            {2000, 3, 1, 11017},
                                                            {2024, 2, 29, 19782},
                                                            {1900, 3, 1, -25508},
                                                            {1600, 1, 1, -135140},
                                                            {2100, 12, 31, 47846},
                                                            {1, 1, 1, -719162}})
        EXPECT_EQ(days_from_civil(y, m, d), days) << y << "-" << m << "-" << d;
}

}  // namespace
}  // namespace velmora
