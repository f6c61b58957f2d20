/*
 * Converts between milliseconds since the Unix epoch and RFC 3339 text. Parsing trims the text,
 * tries a strict reader for the 24-character UTC form, and falls back to a field-by-field parser
 * that accepts offsets and yields the error messages. Formatting splits the timestamp into UTC
 * calendar fields first. Both directions go through a day count relative to 1970-01-01, computed
 * with integer arithmetic alone.
 */
#include "velmora/core/rfc3339.hpp"

#include <chrono>
#include <cstdio>
#include <optional>

#include "velmora/core/text.hpp"

namespace velmora::core {
namespace {

constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kTooLong = "trailing input";
constexpr std::string_view kOutOfRange = "input is out of range";

using Fail = std::unexpected<std::string>;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end.
  y -= m <= 2;
  // Rounds down for negative years too: year -1 gives era -1, where plain division would give 0
  // and make yoe negative.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // With March as month 0, (153 * m + 2) / 5 is the number of days before the month: 0 for March,
  // 31 for April, 61 for May.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of days_from_civil, using the same 400-year eras of 146097 days and years that start in
// March.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last day of an era, 146096, becomes 145999
  // and so still gives year 399, not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int64_t y, unsigned m) {
  static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12, since it indexes the table unchecked; callers test the month first.
  return m == 2 && leap(y) ? 29 : days[m - 1];
}

// Reads between `min` and `max` ASCII digits.
std::expected<int64_t, std::string> number(std::string_view& s, size_t min, size_t max) {
  // Length is tested before content, so "2x" where four digits are needed reports premature end,
  // not invalid characters.
  if (s.size() < min) return Fail(std::string(kTooShort));
  int64_t n = 0;
  size_t i = 0;
  for (; i < max && i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') {
      if (i < min) return Fail(std::string(kInvalid));
      break;
    }
    n = n * 10 + (c - '0');
  }
  // The view advances only on success, and past just the digits used, so a caller can tell their
  // count from the change in size.
  s.remove_prefix(i);
  return n;
}

std::expected<void, std::string> expect_char(std::string_view& s, char c) {
  if (s.empty()) return Fail(std::string(kTooShort));
  if (s.front() != c) return Fail(std::string(kInvalid));
  s.remove_prefix(1);
  return {};
}

// Earliest and latest representable dates, as days since the epoch.
constexpr int64_t kMinYear = -262143;
constexpr int64_t kMaxYear = 262142;

bool ms_in_range(int64_t ms) {
  // Rounds down to whole days: -1 ms belongs to day -1, while division alone would give day 0.
  int64_t days = ms / 86400000 - ((ms % 86400000) < 0 ? 1 : 0);
  static const int64_t lo = days_from_civil(kMinYear, 1, 1);
  static const int64_t hi = days_from_civil(kMaxYear, 12, 31);
  return days >= lo && days <= hi;
}

struct Parts {
  int64_t year;
  unsigned month, day, hour, minute, second, millis;
};

Parts split(int64_t ms) {
  // A timestamp outside the supported years is replaced by the current time, so formatting has no
  // failure result and the year stays within the bounds above.
  if (!ms_in_range(ms)) ms = now_ms();
  int64_t days = ms / 86400000;
  int64_t rem = ms % 86400000;
  // Moves a negative remainder into the previous day: -1 ms becomes 23:59:59.999 on 1969-12-31.
  if (rem < 0) {
    rem += 86400000;
    --days;
  }
  Parts p{};
  civil_from_days(days, p.year, p.month, p.day);
  p.hour = unsigned(rem / 3600000);
  p.minute = unsigned(rem / 60000 % 60);
  p.second = unsigned(rem / 1000 % 60);
  p.millis = unsigned(rem % 1000);
  return p;
}

std::string date_time_text(const Parts& p) {
  char year[32];
  // Years outside four digits carry a sign, as in "+10000" or "-0001"; the width of 5 includes it.
  if (p.year >= 0 && p.year <= 9999)
    std::snprintf(year, sizeof year, "%04lld", static_cast<long long>(p.year));
  else
    std::snprintf(year, sizeof year, "%+05lld", static_cast<long long>(p.year));
  char rest[32];
  std::snprintf(rest, sizeof rest, "-%02u-%02uT%02u:%02u:%02u", p.month, p.day, p.hour, p.minute, p.second);
  return std::string(year) + rest;
}

}  // namespace

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

namespace {

// The form every transcript holds, "YYYY-MM-DDTHH:MM:SS.mmmZ", read directly; nothing for any
// other text or any field out of range, which the full parser then reads (or names the fault).
std::optional<int64_t> parse_plain_utc_ms(std::string_view s) {
  // The size test comes first, which keeps the fixed indexes here and below within the text.
  if (s.size() != 24 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' || s[19] != '.' ||
      s[23] != 'Z')
    return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18, 20, 21, 22})
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  auto num = [&](size_t at, size_t n) {
    int64_t v = 0;
    for (size_t k = 0; k < n; ++k) v = v * 10 + (s[at + k] - '0');
    return v;
  };
  int64_t year = num(0, 4), month = num(5, 2), day = num(8, 2), hour = num(11, 2), minute = num(14, 2),
          second = num(17, 2), millis = num(20, 3);
  // Second 60 is refused here, so a leap second reaches the full parser, which accepts it.
  if (month < 1 || month > 12 || day < 1 || day > int64_t(days_in_month(year, unsigned(month))) || hour > 23 ||
      minute > 59 || second > 59)
    return std::nullopt;
  int64_t days = days_from_civil(year, unsigned(month), unsigned(day));
  return (days * 86400 + hour * 3600 + minute * 60 + second) * 1000 + millis;
}

}  // namespace

std::expected<int64_t, std::string> parse_iso_ms(std::string_view text) {
  std::string_view s = trim_unicode(text);
  if (auto ms = parse_plain_utc_ms(s)) return *ms;
  auto year = number(s, 4, 4);
  if (!year) return Fail(year.error());
  if (auto r = expect_char(s, '-'); !r) return Fail(r.error());
  auto month = number(s, 2, 2);
  if (!month) return Fail(month.error());
  if (*month < 1 || *month > 12) return Fail(std::string(kOutOfRange));
  if (auto r = expect_char(s, '-'); !r) return Fail(r.error());
  auto day = number(s, 2, 2);
  if (!day) return Fail(day.error());
  // Only a coarse bound: the real length of the month is tested once the whole text has been read,
  // so trailing input is reported ahead of a date like February 30.
  if (*day < 1 || *day > 31) return Fail(std::string(kOutOfRange));
  if (s.empty()) return Fail(std::string(kTooShort));
  if (s.front() != 'T' && s.front() != 't' && s.front() != ' ') return Fail(std::string(kInvalid));
  s.remove_prefix(1);
  auto hour = number(s, 2, 2);
  if (!hour) return Fail(hour.error());
  if (*hour > 23) return Fail(std::string(kOutOfRange));
  if (auto r = expect_char(s, ':'); !r) return Fail(r.error());
  auto minute = number(s, 2, 2);
  if (!minute) return Fail(minute.error());
  if (*minute > 59) return Fail(std::string(kOutOfRange));
  if (auto r = expect_char(s, ':'); !r) return Fail(r.error());
  auto second = number(s, 2, 2);
  if (!second) return Fail(second.error());
  if (*second > 60) return Fail(std::string(kOutOfRange));
  int64_t nanos = 0;
  if (!s.empty() && s.front() == '.') {
    s.remove_prefix(1);
    size_t before = s.size();
    auto frac = number(s, 1, 9);
    if (!frac) return Fail(frac.error());
    static const int64_t scale[] = {0, 100000000, 10000000, 1000000, 100000, 10000, 1000, 100, 10, 1};
    // Scales by the number of digits read: ".25" reads 25 from two digits and gives 25 * 10000000
    // = 250000000 ns. Digits past the ninth are dropped by the loop below.
    nanos = *frac * scale[before - s.size()];
    while (!s.empty() && s.front() >= '0' && s.front() <= '9') s.remove_prefix(1);
  }
  // Offset.
  int64_t offset = 0;
  if (s.empty()) return Fail(std::string(kTooShort));
  if (s.front() == 'Z' || s.front() == 'z') {
    s.remove_prefix(1);
  } else {
    bool negative;
    if (s.front() == '+') {
      negative = false;
      s.remove_prefix(1);
    } else if (s.front() == '-') {
      negative = true;
      s.remove_prefix(1);
    } else if (s.starts_with("\xe2\x88\x92")) {  // U+2212 MINUS SIGN
      negative = true;
      s.remove_prefix(3);
    } else {
      return Fail(std::string(kInvalid));
    }
    auto is_d = [](char c) { return c >= '0' && c <= '9'; };
    if (s.size() < 2) return Fail(std::string(kTooShort));
    if (!is_d(s[0]) || !is_d(s[1])) return Fail(std::string(kInvalid));
    int64_t oh = (s[0] - '0') * 10 + (s[1] - '0');
    s.remove_prefix(2);
    if (auto r = expect_char(s, ':'); !r) return Fail(r.error());
    if (s.size() < 2) return Fail(std::string(kTooShort));
    // Minutes 60 to 99 are well-formed but out of range; the next test reports anything that isn't
    // two digits as invalid.
    if (s[0] >= '6' && s[0] <= '9' && is_d(s[1])) return Fail(std::string(kOutOfRange));
    if (!(s[0] >= '0' && s[0] <= '5') || !is_d(s[1])) return Fail(std::string(kInvalid));
    int64_t om = (s[0] - '0') * 10 + (s[1] - '0');
    s.remove_prefix(2);
    if (oh > 23) return Fail(std::string(kOutOfRange));
    offset = (oh * 3600 + om * 60) * (negative ? -1 : 1);
  }
  if (!s.empty()) return Fail(std::string(kTooLong));
  if (static_cast<unsigned>(*day) > days_in_month(*year, static_cast<unsigned>(*month)))
    return Fail(std::string(kOutOfRange));
  // A leap second counts as the last second of its minute plus one whole second.
  int64_t sec = *second;
  int64_t extra_ms = 0;
  if (sec == 60) {
    sec = 59;
    extra_ms = 1000;
  }
  int64_t days = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  // Local time minus its offset is UTC: 12:00 at +02:00 becomes 10:00.
  int64_t secs = days * 86400 + *hour * 3600 + *minute * 60 + sec - offset;
  // Fractions are cut to milliseconds, not rounded: .9996 gives 999. With extra_ms, 23:59:60.250Z
  // equals 00:00:00.250Z of the next day.
  return secs * 1000 + nanos / 1000000 + extra_ms;
}

std::string ms_to_iso(int64_t ms) {
  Parts p = split(ms);
  if (p.year < 0 || p.year > 9999) {
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%03uZ", p.millis);
    return date_time_text(p) + frac;
  }
  // The common case without printf: "YYYY-MM-DDTHH:MM:SS.mmmZ".
  char out[24];
  auto two = [&](size_t at, unsigned v) {
    out[at] = char('0' + v / 10);
    out[at + 1] = char('0' + v % 10);
  };
  // The year is 0 to 9999 here, so both halves are below 100, as two() needs to write real digits.
  unsigned y = unsigned(p.year);
  two(0, y / 100);
  two(2, y % 100);
  out[4] = '-';
  two(5, p.month);
  out[7] = '-';
  two(8, p.day);
  out[10] = 'T';
  two(11, p.hour);
  out[13] = ':';
  two(14, p.minute);
  out[16] = ':';
  two(17, p.second);
  out[19] = '.';
  out[20] = char('0' + p.millis / 100);
  two(21, p.millis % 100);
  out[23] = 'Z';
  return std::string(out, 24);
}

std::string ms_to_rfc3339_offset(int64_t ms) {
  Parts p = split(ms);
  std::string out = date_time_text(p);
  // Zero milliseconds are left out, unlike in ms_to_iso: the epoch gives
  // "1970-01-01T00:00:00+00:00", and 5 ms later has ".005" before the offset.
  if (p.millis != 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%03u", p.millis);
    out += frac;
  }
  return out + "+00:00";
}

}  // namespace velmora::core
