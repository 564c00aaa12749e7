// BCD and packed times, minute texts, GBK -> UTF-8 and the 30-byte copy.
#include "dataserver/core/TextTimeConversions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "tests/support/ScopedTimeZone.h"

namespace {

// Local time for these tests: China Standard Time, no daylight saving.
class LocalZone : public ::testing::Test {
 private:
  // The POSIX zone string "CST-8" means UTC+8. Only the TEST_F cases run inside it; the plain TEST
  // cases keep the process zone.
  ScopedTimeZone zone_{"CST-8"};
};

using TimeConversions = LocalZone;

// Packs the year offset from 2000 into bits 0-5, month into 6-9, day into 10-14, hour into 15-19,
// minute into 20-25 and second into 26-31.
constexpr uint32_t Pack(uint32_t year, uint32_t month, uint32_t day, uint32_t hour,
                        uint32_t minute, uint32_t second) {
  return (year - 2000) | month << 6 | day << 10 | hour << 15 | minute << 20 | second << 26;
}

TEST(BcdTime, FieldsAndTextOfRealBytes) {
  const uint8_t bcd[6] = {0x19, 0x10, 0x10, 0x08, 0x30, 0x05};
  SYSTEMTIME time = {};
  time.wDayOfWeek = 3;
  time.wMilliseconds = 777;
  // Only the date and clock fields are written. wDayOfWeek (3) and wMilliseconds (777) must come
  // through unchanged.
  EXPECT_EQ(1, BcdTimeToFields(bcd, &time));
  EXPECT_EQ(2019, time.wYear);
  EXPECT_EQ(10, time.wMonth);
  EXPECT_EQ(10, time.wDay);
  EXPECT_EQ(8, time.wHour);
  EXPECT_EQ(30, time.wMinute);
  EXPECT_EQ(5, time.wSecond);
  EXPECT_EQ(3, time.wDayOfWeek);
  EXPECT_EQ(777, time.wMilliseconds);

  char text[BCD_TIME_TEXT_SIZE];
  EXPECT_EQ(1, BcdTimeToString(bcd, text));
  EXPECT_STREQ("2019-10-10 08:30:05", text);
  // A null output buffer is refused with 0 rather than written.
  EXPECT_EQ(0, BcdTimeToString(bcd, nullptr));
}

TEST(BcdTime, NonBcdBytesNeverRunPastTheTwentyBytes) {
  // Each 0xFF byte reads as 15*10+15 = 165, so the year becomes 2000+165 = 2165. The full text
  // would be longer than the buffer, and the expected result is cut to BCD_TIME_TEXT_SIZE-1
  // characters plus the terminator.
  const uint8_t bcd[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};  // 165 in every field
  char text[BCD_TIME_TEXT_SIZE + 8];
  std::memset(text, 'x', sizeof(text));
  EXPECT_EQ(1, BcdTimeToString(bcd, text));
  EXPECT_EQ(BCD_TIME_TEXT_SIZE - 1, std::strlen(text));
  EXPECT_EQ(0, std::memcmp("2165-165-165 165:16", text, BCD_TIME_TEXT_SIZE - 1));
  for (size_t i = BCD_TIME_TEXT_SIZE; i < sizeof(text); ++i) EXPECT_EQ('x', text[i]);
}

TEST_F(TimeConversions, PackedTimes) {
  const PackedDateTime packed = Pack(2019, 10, 10, 8, 30, 5);
  EXPECT_EQ("2019-10-10 08:30:05", PackedTimeToString(packed));
  // 1570667405 is 00:30:05 UTC, which matches 08:30:05 only because the fixture sets UTC+8.
  EXPECT_EQ(static_cast<time_t>(1570667405), PackedTimeToTime(packed));  // 00:30:05 UTC
  // All ones give year 63 (2063), month 15, day 31, hour 31, minute 63 and second 63, so the text
  // form does no range check.
  EXPECT_EQ("2063-15-31 31:63:63", PackedTimeToString(0xFFFFFFFFu));
}

TEST_F(TimeConversions, MinuteTexts) {
  struct Case {
    const char* text;
    int minutes;
  } cases[] = {
      {"2019-10-10 08:30", 1570667400 / 60},
      {"2019-10-10 08:30:59", 1570667400 / 60},  // seconds are not read
      {"2019-10-10", 1570636800 / 60},           // missing fields count as 0
      {"nothing", 0},                            // the all-zero date is no time
      {"1960-01-01 00:00", 0},                   // before 1970
      {"3001-01-01 00:00", 0},                   // past the calendar's end
  };
  for (const Case& c : cases) {
    // The sentinel shows that minutes is overwritten even for texts that give 0, and the return is
    // 1 for every case.
    int minutes = -12345;
    EXPECT_EQ(1, TimeStringToMinutes(c.text, &minutes)) << c.text;
    EXPECT_EQ(c.minutes, minutes) << c.text;
  }
}

TEST(TextConversions, GbkPlateToUtf8) {
  const std::string gbk = "\xBE\xA9" "A12345";  // 京A12345 in GBK (iconv)
  EXPECT_EQ(L"\u4EACA12345", AnsiToWide(gbk.c_str()));
  std::string utf8 = "old";
  // The output "old" is replaced, not appended to.
  EXPECT_EQ(1, AnsiToUtf8(utf8, gbk));
  EXPECT_EQ("\xE4\xBA\xAC" "A12345", utf8);
  EXPECT_EQ(L"", AnsiToWide(nullptr));
}

TEST(TextConversions, EmptyWideTextGivesEmptyUtf8) {
  std::string out = "old";
  EXPECT_TRUE(WideToUtf8(out, L""));
  EXPECT_EQ("", out);
  // The assignment inside the call resets out before each conversion. The return value is not
  // checked here.
  AnsiToUtf8(out = "old", "");
  EXPECT_EQ("", out);
}

TEST(TextConversions, StoredTextKeepsUtf8AndConvertsEverythingElseFromGbk) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"ascii", "overspeed", "overspeed"},
      {"utf-8 kept", "\xE8\xB6\x85\xE9\x80\x9F", "\xE8\xB6\x85\xE9\x80\x9F"},
      {"gbk converted", "\xB3\xAC\xCB\xD9", "\xE8\xB6\x85\xE9\x80\x9F"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    std::string out = "old";
    // The GBK case must come out as the same UTF-8 bytes as the UTF-8 case, and text that is
    // already UTF-8 must pass unchanged.
    EXPECT_EQ(1, StoredTextToUtf8(out, c.text)) << c.name;
    EXPECT_EQ(c.expected, out) << c.name;
  }
}

TEST(SafeCopy30, CopiesAndCutsWithinTheField) {
  const std::string plate = "\xBE\xA9" "A12345";
  const std::string ascii29(29, 'A');
  const std::string ascii40 = ascii29 + "0123456789A";
  // 28 ASCII bytes then a GBK character: cutting at 29 would split it.
  const std::string splitGbk = std::string(28, 'B') + "\xBE\xA9";
  struct Case {
    const char* name;
    const char* text;
    std::string expected;
  } cases[] = {
      {"plate", plate.c_str(), plate},
      {"29 characters", ascii29.c_str(), ascii29},
      {"40 characters", ascii40.c_str(), ascii29},
      {"GBK at the cut", splitGbk.c_str(), std::string(28, 'B')},
      {"null", nullptr, ""},
  };
  for (const Case& c : cases) {
    // The four guard bytes past the 30-byte field must stay 'x', which proves SafeCopy30 writes at
    // most 29 bytes plus the terminator. A lead byte that would be cut off is dropped, giving 28
    // 'B's.
    char field[30 + 4];
    std::memset(field, 'x', sizeof(field));
    SafeCopy30(field, c.text);
    EXPECT_EQ(c.expected, std::string(field)) << c.name;
    for (size_t i = 30; i < sizeof(field); ++i) EXPECT_EQ('x', field[i]) << c.name;
  }
}

}  // namespace
