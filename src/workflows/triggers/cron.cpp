#include "workflows/triggers/cron.hpp"

#include <algorithm>
#include <mutex>

#include "util/calendar.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

constexpr std::array<std::string_view, 12> kMonths{"jan", "feb", "mar", "apr", "may", "jun",
                                                   "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> kDays{"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_space(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

// A decimal whole number with an optional leading "+".
std::optional<int64_t> whole_number(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty() || s.size() > 12 || !std::all_of(s.begin(), s.end(), is_ascii_digit)) return std::nullopt;
    int64_t n = 0;
    for (char c : s) n = n * 10 + (c - '0');
    return n;
}

std::optional<int64_t> field_value(std::string_view s, int lowest, std::span<const std::string_view> names) {
    if (auto n = whole_number(s)) return n;
    const std::string lower = ascii_lower(s);
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == lower) return lowest + static_cast<int64_t>(i);
    return std::nullopt;
}

std::vector<std::string_view> split_space(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_ascii_space(s[i])) ++i;
        const size_t start = i;
        while (i < s.size() && !is_ascii_space(s[i])) ++i;
        if (i > start) out.push_back(s.substr(start, i - start));
    }
    return out;
}

}  // namespace

bool CronField::allows(int value) const {
    if (star) return true;
    const int i = value - lowest;
    return i >= 0 && static_cast<size_t>(i) < allowed.size() && allowed[static_cast<size_t>(i)];
}

std::optional<CronField> parse_cron_field(std::string_view text, int lowest, int highest,
                                          std::span<const std::string_view> names) {
    text = trim_space(text);
    if (text.empty()) return std::nullopt;
    CronField field;
    field.lowest = lowest;
    field.allowed.assign(static_cast<size_t>(highest - lowest + 1), false);
    bool all_star = true;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view part = trim_space(text.substr(start, end - start));
        start = end + 1;
        if (part.empty()) return std::nullopt;
        int64_t step = 1;
        bool has_step = false;
        if (const size_t slash = part.find('/'); slash != std::string_view::npos) {
            const auto s = whole_number(part.substr(slash + 1));
            if (!s || *s < 1) return std::nullopt;
            step = *s;
            has_step = true;
            part = part.substr(0, slash);
        }
        int64_t a = 0, b = 0;
        if (part == "*") {
            a = lowest;
            b = highest;
        } else if (const size_t dash = part.find('-'); dash != std::string_view::npos) {
            const auto x = field_value(part.substr(0, dash), lowest, names);
            const auto y = field_value(part.substr(dash + 1), lowest, names);
            if (!x || !y) return std::nullopt;
            a = *x;
            b = *y;
        } else {
            const auto x = field_value(part, lowest, names);
            if (!x) return std::nullopt;
            a = *x;
            b = step >= 2 ? highest : *x;
        }
        if (!(lowest <= a && a <= b && b <= highest)) return std::nullopt;
        for (int64_t v = a; v <= b; v += step) field.allowed[static_cast<size_t>(v - lowest)] = true;
        if (part != "*" || (has_step && step != 1)) all_star = false;
    }
    field.star = all_star;
    return field;
}

std::optional<CronSchedule> parse_cron(std::string_view given) {
    CronSchedule schedule;
    schedule.text = std::string(trim_unicode(given));
    std::string expr = unicode_lower(schedule.text);
    if (expr == "@yearly" || expr == "@annually") expr = "0 0 1 1 *";
    else if (expr == "@monthly") expr = "0 0 1 * *";
    else if (expr == "@weekly") expr = "0 0 * * 0";
    else if (expr == "@daily" || expr == "@midnight") expr = "0 0 * * *";
    else if (expr == "@hourly") expr = "0 * * * *";
    const auto fields = split_space(expr);
    if (fields.size() != 5) return std::nullopt;
    const auto minute = parse_cron_field(fields[0], 0, 59);
    const auto hour = parse_cron_field(fields[1], 0, 23);
    const auto day = parse_cron_field(fields[2], 1, 31);
    const auto month = parse_cron_field(fields[3], 1, 12, kMonths);
    // Weekdays are read from 0 to 7, 7 being Sunday again, so "1-7", "5-7" and "*/7" mean what
    // the single value 7 means; then 7 is folded onto 0.
    auto dow = parse_cron_field(fields[4], 0, 7, kDays);
    if (!minute || !hour || !day || !month || !dow) return std::nullopt;
    if (dow->allowed[7]) dow->allowed[0] = true;
    dow->allowed.resize(7);
    schedule.fields = {*minute, *hour, *day, *month, *dow};
    return schedule;
}

LocalMinute local_minute(std::time_t when) {
    // tzset reads TZ again, so a change of the zone while the program runs is seen.
    static std::mutex tz_mutex;
    std::tm tm{};
    {
        std::lock_guard lock(tz_mutex);
        ::tzset();
        ::localtime_r(&when, &tm);
    }
    LocalMinute at;
    at.minute = tm.tm_min;
    at.hour = tm.tm_hour;
    at.day = tm.tm_mday;
    at.month = tm.tm_mon + 1;
    at.weekday = tm.tm_wday;
    at.key = days_from_civil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday) *
                 1440 +
             tm.tm_hour * 60 + tm.tm_min;
    return at;
}

bool cron_matches(const CronSchedule& s, const LocalMinute& at) {
    const auto& [minute, hour, day, month, weekday] = s.fields;
    if (!minute.allows(at.minute) || !hour.allows(at.hour) || !month.allows(at.month)) return false;
    if (!day.star && !weekday.star) return day.allows(at.day) || weekday.allows(at.weekday);
    return day.allows(at.day) && weekday.allows(at.weekday);
}

}  // namespace velmora
