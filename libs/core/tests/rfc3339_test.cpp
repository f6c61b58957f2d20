/*
 * Exercises conversion between RFC 3339 text and epoch milliseconds in both directions, along with
 * lossy UTF-8 repair. Tables fix single instants and exact error texts, and a stepped loop formats
 * instants and parses them back. A seeded random test writes the same fields once with "Z" and
 * once with "+00:00" and requires equal results. The UTF-8 cases are independent of the time
 * cases.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "velmora/core/rfc3339.hpp"

using namespace velmora::core;

TEST(Rfc3339, ParsesToEpochMilliseconds) {
  struct Case { const char* text; int64_t ms; };
  // An offset is subtracted, so 11:26 at "+02:00" is 09:26 UTC. Second 60 runs into the next
  // minute, which puts "23:59:60.5" at 500 ms into 2017. The literal with the U+2212 minus sign is
  // split in two because the hex escape would otherwise take in the digits "05".
  const Case cases[] = {
      {"2025-03-14T09:26:53.589Z", 1741944413589},
      {"2025-03-14T11:26:53.5891+02:00", 1741944413589},
      {"  2025-03-14t09:26:53z\n", 1741944413000},
      {"2025-03-14 09:26:53.1234567891234Z", 1741944413123},
      {"2025-03-14T04:26:53.589-05:00", 1741944413589},
      {"2025-03-14T04:26:53.589\xe2\x88\x92" "05:00", 1741944413589},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59.999Z", -1},
      {"0000-01-01T00:00:00Z", -62167219200000},
      {"2016-12-31T23:59:60.5Z", 1483228800500},
      {"2024-02-29T00:00:00Z", 1709164800000},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_iso_ms(c.text).value(), c.ms) << c.text;
}

TEST(Rfc3339, FailureTexts) {
  struct Case { const char* text; const char* error; };
  // Text that stops early, a wrong character and a well-formed field out of range each have their
  // own message: "+0200" breaks the form at the missing colon, while "+24:00" has the right form
  // but too large an hour.
  const Case cases[] = {
      {"", "premature end of input"},
      {"2025-03-14", "premature end of input"},
      {"2025-03-14T09:26:53", "premature end of input"},
      {"2025-03-14T09:26:53.Z", "input contains invalid characters"},
      {"2025/03/14T09:26:53Z", "input contains invalid characters"},
      {"2025-03-14T09:26:53+0200", "input contains invalid characters"},
      {"2025-03-14T09:26:53Zx", "trailing input"},
      {"2025-13-14T09:26:53Z", "input is out of range"},
      {"2025-02-30T09:26:53Z", "input is out of range"},
      {"2023-02-29T00:00:00Z", "input is out of range"},
      {"2025-03-14T24:00:00Z", "input is out of range"},
      {"2025-03-14T09:26:53+24:00", "input is out of range"},
      {"2025-03-14T09:26:53+01:60", "input is out of range"},
      {"12025-03-14T09:26:53Z", "input contains invalid characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_iso_ms(c.text).error(), c.error) << c.text;
}

TEST(Rfc3339, FormatsWithMillisecondsAndZ) {
  EXPECT_EQ(ms_to_iso(1741944413589), "2025-03-14T09:26:53.589Z");
  EXPECT_EQ(ms_to_iso(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(ms_to_iso(-1), "1969-12-31T23:59:59.999Z");
  // One millisecond before year 0 begins. Years outside 0000 to 9999 carry a sign, and the part
  // within the second still counts forward, hence ".999".
  EXPECT_EQ(ms_to_iso(-62167219200001), "-0001-12-31T23:59:59.999Z");
  EXPECT_EQ(ms_to_iso(253402300800000), "+10000-01-01T00:00:00.000Z");
  EXPECT_EQ(ms_to_rfc3339_offset(1741944413000), "2025-03-14T09:26:53+00:00");
  EXPECT_EQ(ms_to_rfc3339_offset(1741944413007), "2025-03-14T09:26:53.007+00:00");
  // Out of the representable years: the current time stands in.
  for (int64_t ms : {INT64_MAX, INT64_MIN}) {
    auto back = parse_iso_ms(ms_to_iso(ms));
    ASSERT_TRUE(back);
    // The clock moves on between formatting and this check, so the times are compared within 60
    // seconds rather than for equality.
    EXPECT_LT(std::llabs(*back - now_ms()), 60000);
  }
  // Round trip over a spread of instants, both signs.
  for (int64_t ms = -8'000'000'000'000; ms < 8'000'000'000'000; ms += 123'456'789'013)
    EXPECT_EQ(parse_iso_ms(ms_to_iso(ms)).value(), ms) << ms;
}

#include "velmora/core/utf8_lossy.hpp"

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSequence) {
  struct Case { std::string_view in; std::string_view out; };
  // One replacement covers a cut sequence whose bytes could still have become a character, as in
  // E2 82. In ED A0 80 the second byte may not follow ED, so each byte is replaced separately,
  // giving three.
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xffz", "a\xef\xbf\xbdz"},
      {"\xe2\x82", "\xef\xbf\xbd"},                   // cut three-byte sequence: one replacement
      {"\xf0\x9f\x98\x80\x80", "\xf0\x9f\x98\x80\xef\xbf\xbd"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate half
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},       // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(velmora::core::to_utf8_lossy(c.in), c.out);
}

// Transcript times ("...T09:26:53.589Z") take a quick path; every such text must read exactly
// as the same instant written with a "+00:00" offset, which the full parser reads, and must fail
// with the same text when a field is out of range.
TEST(Rfc3339, QuickFormAgreesWithTheFullParser) {
  std::mt19937 rng(7);
  for (int round = 0; round < 50000; ++round) {
    char z[40], offset[40];
    // The ranges reach just past the valid values, such as month 0 to 13, so that failures are
    // compared as well as successes.
    int year = int(rng() % 10000), month = int(rng() % 14), day = int(rng() % 33), hour = int(rng() % 26),
        minute = int(rng() % 62), second = int(rng() % 62), millis = int(rng() % 1000);
    if (rng() % 2) {  // mostly valid fields
      month = 1 + month % 12;
      // Days stop at 28 so that the date exists in every month; 32 becomes 1 + 32 % 28 = 5.
      day = 1 + day % 28;
      hour %= 24;
      minute %= 60;
      second %= 60;
    }
    std::snprintf(z, sizeof z, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", year, month, day, hour, minute, second, millis);
    std::snprintf(offset, sizeof offset, "%04d-%02d-%02dT%02d:%02d:%02d.%03d+00:00", year, month, day, hour, minute,
                  second, millis);
    auto quick = parse_iso_ms(z);
    auto full = parse_iso_ms(offset);
    ASSERT_EQ(quick.has_value(), full.has_value()) << z;
    if (quick) {
      ASSERT_EQ(*quick, *full) << z;
    } else {
      ASSERT_EQ(quick.error(), full.error()) << z;
    }
  }
}
