// Conversions between wide texts, UTF-8 and GBK (CP936): round trips, invalid
// input, characters an encoding cannot hold, and conversions from many
// threads and at a thread's end.
#include "platform/TextConvert.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using platform::GbkFromWide;
using platform::Utf8FromWide;
using platform::WideFromGbk;
using platform::WideFromUtf8;

// "京A12345" in GBK (looked up with iconv -t CP936), as wide text and in UTF-8.
const std::string kPlateGbk = "\xBE\xA9" "A12345";
const std::wstring kPlateWide = L"\x4EAC" L"A12345";
const std::string kPlateUtf8 = "\xE4\xBA\xAC" "A12345";

TEST(TextConvertTest, GbkAndUtf8RoundTrip) {
  EXPECT_EQ(WideFromGbk(kPlateGbk), kPlateWide);
  EXPECT_EQ(GbkFromWide(kPlateWide), kPlateGbk);
  EXPECT_EQ(WideFromUtf8(kPlateUtf8), kPlateWide);
  EXPECT_EQ(Utf8FromWide(kPlateWide), kPlateUtf8);
  EXPECT_EQ(WideFromGbk("\x80"), L"\x20AC");  // the euro sign of code page 936
  EXPECT_EQ(GbkFromWide(L"\x20AC"), "\x80");
  EXPECT_EQ(WideFromUtf8("\xF0\x9F\x98\x80"), L"\U0001F600");
  EXPECT_EQ(Utf8FromWide(L"\U0001F600"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(WideFromGbk(""), L"");
  EXPECT_EQ(GbkFromWide(L""), "");
}

TEST(TextConvertTest, InvalidInputIsReplacedNeverReadPast) {
  struct Case {
    bool gbk;
    std::string bytes;
    std::wstring expected;
  };
  const std::vector<Case> cases = {
      {false, "\xFF" "a", L"\xFFFD" L"a"},
      {false, "a\xE4\xBA", L"a\xFFFD"},                     // cut sequence at the end
      {false, "\xC0\xAF", L"\xFFFD\xFFFD"},                 // overlong form
      {false, "\xED\xA0\x80", L"\xFFFD\xFFFD\xFFFD"},       // a surrogate
      {true, "A\xBE", L"A?"},                               // lead byte cut off
      {true, "\xBE\xA9\xFF" "B", L"\x4EAC?B"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.gbk ? WideFromGbk(c.bytes) : WideFromUtf8(c.bytes), c.expected);
    if (!c.gbk) {
      EXPECT_FALSE(platform::IsValidUtf8(c.bytes));
    }
  }
  EXPECT_TRUE(platform::IsValidUtf8(kPlateUtf8));
}

TEST(TextConvertTest, CharactersAnEncodingCannotHoldAreReplaced) {
  EXPECT_EQ(GbkFromWide(L"A\U0001F600\x4EAC"), "A?\xBE\xA9");
  // UTF-8 cannot hold a lone surrogate or a value above U+10FFFF.
  const wchar_t broken[] = {L'a', static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0x110000)};
  EXPECT_EQ(Utf8FromWide(std::wstring(broken, 3)), "a\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(TextConvertTest, ConvertsFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 500; ++i) {
        ASSERT_EQ(WideFromGbk(kPlateGbk), kPlateWide);
        ASSERT_EQ(GbkFromWide(kPlateWide), kPlateGbk);
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

// A thread's own thread-local objects are destroyed before its last words:
// the log writes its end banner while the program's global objects are
// destroyed, after those of the main thread. Converting then still works.
TEST(TextConvertTest, ConvertsAfterTheThreadsOwnObjectsAreDestroyed) {
  struct ConvertsAtThreadEnd {
    std::string* result = nullptr;
    ~ConvertsAtThreadEnd() {
      if (result) *result = GbkFromWide(WideFromGbk(kPlateGbk));
    }
  };
  std::string atEnd;
  std::thread([&atEnd] {
    // Made before the thread's first conversion, so destroyed after
    // everything that conversion made.
    thread_local ConvertsAtThreadEnd converter;
    converter.result = &atEnd;
    GbkFromWide(WideFromGbk(kPlateGbk));
  }).join();
  EXPECT_EQ(atEnd, kPlateGbk);
}

}  // namespace
