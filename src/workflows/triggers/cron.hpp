#pragma once
// The cron language of schedule triggers: five fields (minute, hour, day of month, month, day of
// week) or one of the @ macros, names for months and days in any letter case, 7 as Sunday, and
// the usual rule for the two day fields. Times are the computer's local time (TZ honoured).
#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct CronField {
    std::vector<bool> allowed;  // one flag per value from `lowest` up
    int lowest = 0;
    // Every part was "*" (with no step or the step 1): the field does not restrict.
    bool star = false;
    bool allows(int value) const;
};

struct CronSchedule {
    std::string text;  // as the user wrote it, trimmed
    std::array<CronField, 5> fields;  // minute, hour, day of month, month, day of week
};

// One field: comma-separated parts of "*", a value or "a-b", each with an optional "/step".
// A single value with a step of 2 or more runs from it up to `highest`. None when invalid.
std::optional<CronField> parse_cron_field(std::string_view text, int lowest, int highest,
                                          std::span<const std::string_view> names = {});

// A whole expression (the macros expanded); none when invalid.
std::optional<CronSchedule> parse_cron(std::string_view text);

// The local date and time of one moment, to the minute.
struct LocalMinute {
    int minute = 0, hour = 0, day = 1, month = 1, weekday = 0;  // weekday: Sunday 0
    int64_t key = 0;  // the local date and time counted in whole minutes
};
LocalMinute local_minute(std::time_t when);

// Minute, hour and month allowed, and the day rule: when both day fields restrict, either one
// allowing the day suffices; otherwise both must allow it.
bool cron_matches(const CronSchedule& schedule, const LocalMinute& at);

}  // namespace velmora
