#pragma once
// Civil dates as day counts, for the readers of HTTP dates and the cron clock.
#include <cstdint>

namespace velmora {

// Days since 1970-01-01 of a proleptic Gregorian date (month 1–12); negative before it.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day);

}  // namespace velmora
