/*
 * Converts between HTTP date text and seconds since the epoch, in UTC. Parsing splits the text
 * into words, picks out the month name and five numbers, and lets the presence of a comma decide
 * what each number means. Weekday and zone words are skipped unchecked. Formatting writes only the
 * fixed-length form with a four-digit year.
 */
#include "web/http_date.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <vector>

#include "common/ascii_case.h"

namespace velmora {
namespace {

// Indexed by tm_wday and tm_mon, which count from Sunday and January as 0, so the order matters.
// Fixed names keep the output independent of the locale.
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int monthIndex(std::string_view word) {
    for (std::size_t i = 0; i < kMonths.size(); ++i) {
        if (word.size() >= 3 && asciiLowerCase(word.substr(0, 3)) == asciiLowerCase(kMonths[i])) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

std::optional<int> number(std::string_view word) {
    // Nine digits at most, so the largest value, 999999999, fits an int without overflow.
    if (word.empty() || word.size() > 9 ||
        !std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    int value = 0;
    for (const char c : word) {
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

std::optional<std::int64_t> parseHttpDate(std::string_view text) {
    // The three forms share their parts: a month name, a day, a year and a
    // time of three numbers; only their order and separators differ.
    std::vector<std::string_view> words;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find_first_of(" ,-:", start);
        const auto word = text.substr(start, end == std::string_view::npos ? end : end - start);
        // Neighbouring separators, as in ", " or the two spaces before a one-digit day, give empty
        // words, which are dropped.
        if (!word.empty()) {
            words.push_back(word);
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    int month = -1;
    std::vector<int> numbers;
    for (const auto word : words) {
        if (const auto value = number(word)) {
            numbers.push_back(*value);
        } else if (month < 0 && monthIndex(word) >= 0 && word.size() == 3) {
            month = monthIndex(word);
        }
    }
    // Day, year, hour, minute and second make five; a missing or extra number rejects the text.
    if (month < 0 || numbers.size() != 5) {
        return std::nullopt;
    }
    // IMF-fixdate and RFC 850: day year h m s; asctime: day h m s year.
    const bool yearLast = text.find(',') == std::string_view::npos;
    std::tm date{};
    date.tm_mon = month;
    date.tm_mday = numbers[0];
    int year = yearLast ? numbers[4] : numbers[1];
    // Without a comma, 6 8 49 37 1994 has its hour at index 1; with one, 6 1994 8 49 37 has it at
    // index 2.
    const std::size_t timeAt = yearLast ? 1 : 2;
    date.tm_hour = numbers[timeAt];
    date.tm_min = numbers[timeAt + 1];
    date.tm_sec = numbers[timeAt + 2];
    if (year < 100) {
        // Two-digit years pivot at 70: 94 becomes 1994, 70 becomes 1970 and 69 becomes 2069.
        year += year < 70 ? 2000 : 1900;
    }
    date.tm_year = year - 1900;
    // Second 60 is let through for leap seconds. The numbers hold digits only, so none is negative
    // and the time needs no lower bound.
    if (date.tm_mday < 1 || date.tm_mday > 31 || date.tm_hour > 23 || date.tm_min > 59 ||
        date.tm_sec > 60) {
        return std::nullopt;
    }
    // timegm() reads the fields as UTC, where mktime() would apply the local time zone.
    return static_cast<std::int64_t>(timegm(&date));
}

std::string formatHttpDate(std::int64_t secondsSinceEpoch) {
    const auto seconds = static_cast<std::time_t>(secondsSinceEpoch);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday],
                  utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                  utc.tm_sec);
    return text;
}

}  // namespace velmora
