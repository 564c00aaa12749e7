// Code-page conversions with the Win32 semantics: GBK as the system code
// page, UTF-8, measuring, terminators, small buffers and invalid input.
#include "platform/WinCodePage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// "京A12345" in GBK (looked up with iconv -t CP936) and as wide text.
const std::string kPlateGbk = "\xBE\xA9" "A12345";
const std::wstring kPlateWide = L"\x4EAC" L"A12345";
const std::string kPlateUtf8 = "\xE4\xBA\xAC" "A12345";

std::wstring ToWide(UINT codePage, const std::string& bytes) {
  int needed = MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(needed), L'\0');
  int written = MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()),
                                    &wide[0], needed);
  EXPECT_EQ(written, needed);
  return wide;
}

std::string ToBytes(UINT codePage, const std::wstring& wide) {
  int needed = WideCharToMultiByte(codePage, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                   0, nullptr, nullptr);
  std::string bytes(static_cast<size_t>(needed), '\0');
  int written = WideCharToMultiByte(codePage, 0, wide.data(), static_cast<int>(wide.size()),
                                    &bytes[0], needed, nullptr, nullptr);
  EXPECT_EQ(written, needed);
  return bytes;
}

TEST(WinCodePageTest, GbkAndUtf8RoundTrip) {
  struct Case {
    UINT codePage;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {CP_ACP, kPlateGbk}, {CP_GBK, kPlateGbk}, {CP_UTF8, kPlateUtf8},
      {CP_ACP, "\x80"},  // the euro sign of code page 936
  };
  for (const Case& c : cases) {
    std::wstring wide = ToWide(c.codePage, c.bytes);
    EXPECT_EQ(ToBytes(c.codePage, wide), c.bytes) << c.codePage;
  }
  EXPECT_EQ(ToWide(CP_ACP, kPlateGbk), kPlateWide);
  EXPECT_EQ(ToWide(CP_UTF8, kPlateUtf8), kPlateWide);
  EXPECT_EQ(ToWide(CP_ACP, "\x80"), L"\x20AC");
  EXPECT_EQ(ToWide(CP_UTF8, "\xF0\x9F\x98\x80"), L"\U0001F600");
}

TEST(WinCodePageTest, MinusOneLengthCountsTheTerminator) {
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, kPlateGbk.c_str(), -1, nullptr, 0), 8);
  wchar_t wide[16];
  ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, kPlateGbk.c_str(), -1, wide, 16), 8);
  EXPECT_EQ(std::wstring(wide), kPlateWide);

  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, kPlateWide.c_str(), -1, nullptr, 0, nullptr, nullptr), 9);
  char narrow[16];
  ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, kPlateWide.c_str(), -1, narrow, 16, nullptr, nullptr), 9);
  EXPECT_EQ(std::string(narrow), kPlateGbk);

  // An explicit length converts exactly that much, without a terminator.
  wchar_t untouched[4] = {L'x', L'x', L'x', L'x'};
  ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, "ab", 2, untouched, 4), 2);
  EXPECT_EQ(untouched[2], L'x');
}

TEST(WinCodePageTest, TooSmallBufferFailsWithInsufficientBuffer) {
  wchar_t wide[7];
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, kPlateGbk.c_str(), -1, wide, 7), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

  char narrow[8];
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, kPlateWide.c_str(), -1, narrow, 8, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(WinCodePageTest, RejectsInvalidArguments) {
  wchar_t wide[4];
  char narrow[4];
  BOOL used = FALSE;
  struct Case {
    const char* what;
    int result;
  };
  const std::vector<Case> cases = {
      {"zero length", MultiByteToWideChar(CP_ACP, 0, "a", 0, wide, 4)},
      {"null source", MultiByteToWideChar(CP_ACP, 0, nullptr, -1, wide, 4)},
      {"unknown page", MultiByteToWideChar(1252, 0, "a", -1, wide, 4)},
      {"null buffer", MultiByteToWideChar(CP_ACP, 0, "a", -1, nullptr, 4)},
      {"wide zero length", WideCharToMultiByte(CP_ACP, 0, L"a", 0, narrow, 4, nullptr, nullptr)},
      // UTF-8 has no default character, as on Windows.
      {"utf-8 default", WideCharToMultiByte(CP_UTF8, 0, L"a", -1, narrow, 4, nullptr, &used)},
      {"utf-8 default char", WideCharToMultiByte(CP_UTF8, 0, L"a", -1, narrow, 4, "?", nullptr)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, 0) << c.what;
  SetLastError(ERROR_SUCCESS);
  MultiByteToWideChar(CP_ACP, 0, "a", 0, wide, 4);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(WinCodePageTest, InvalidInputIsReplacedNeverReadPast) {
  // Exact-size buffers without a terminator, so that a read past the end
  // shows under AddressSanitizer.
  struct Case {
    UINT codePage;
    std::vector<char> bytes;
    std::wstring expected;
  };
  const std::vector<Case> cases = {
      {CP_UTF8, {'\xFF', 'a'}, L"\xFFFD" L"a"},
      {CP_UTF8, {'a', '\xE4', '\xBA'}, L"a\xFFFD"},           // cut sequence at the end
      {CP_UTF8, {'\xC0', '\xAF'}, L"\xFFFD\xFFFD"},           // overlong form
      {CP_UTF8, {'\xED', '\xA0', '\x80'}, L"\xFFFD\xFFFD\xFFFD"},  // a surrogate
      {CP_ACP, {'A', '\xBE'}, L"A?"},                          // lead byte cut off
      {CP_ACP, {'\xBE', '\xA9', '\xFF', 'B'}, L"\x4EAC?B"},
  };
  for (const Case& c : cases) {
    auto heap = std::make_unique<char[]>(c.bytes.size());
    std::copy(c.bytes.begin(), c.bytes.end(), heap.get());
    int needed = MultiByteToWideChar(c.codePage, 0, heap.get(), static_cast<int>(c.bytes.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(needed), L'\0');
    ASSERT_EQ(MultiByteToWideChar(c.codePage, 0, heap.get(), static_cast<int>(c.bytes.size()), &wide[0], needed),
              needed);
    EXPECT_EQ(wide, c.expected);
  }
}

TEST(WinCodePageTest, UnmappableCharactersTakeTheDefault) {
  const std::wstring text = L"A\U0001F600\x4EAC";
  char narrow[16] = {};
  BOOL used = FALSE;
  int length = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, narrow, 16, nullptr, &used);
  EXPECT_EQ(std::string(narrow, static_cast<size_t>(length)), std::string("A?\xBE\xA9", 5));
  EXPECT_TRUE(used);

  length = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, narrow, 16, "*", &used);
  EXPECT_EQ(std::string(narrow), "A*\xBE\xA9");
  length = WideCharToMultiByte(CP_ACP, 0, L"plain", -1, narrow, 16, "*", &used);
  EXPECT_FALSE(used);

  // UTF-8 cannot hold a lone surrogate or a value above U+10FFFF.
  const wchar_t broken[] = {L'a', static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0x110000)};
  length = WideCharToMultiByte(CP_UTF8, 0, broken, 3, narrow, 16, nullptr, nullptr);
  EXPECT_EQ(std::string(narrow, static_cast<size_t>(length)), "a\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(WinCodePageTest, ConvertsFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 500; ++i) {
        ASSERT_EQ(ToWide(CP_ACP, kPlateGbk), kPlateWide);
        ASSERT_EQ(ToBytes(CP_ACP, kPlateWide), kPlateGbk);
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

// Converts both ways without test assertions, for use where none may run.
std::string RoundTrip(const std::string& gbk) {
  wchar_t wide[64];
  const int wideLength =
      MultiByteToWideChar(CP_ACP, 0, gbk.data(), static_cast<int>(gbk.size()), wide, 64);
  char bytes[64];
  const int length =
      WideCharToMultiByte(CP_ACP, 0, wide, wideLength, bytes, 64, nullptr, nullptr);
  return length > 0 ? std::string(bytes, static_cast<size_t>(length)) : std::string();
}

// A thread's own thread-local objects are destroyed before its last words:
// the log writes its end banner while the program's global objects are
// destroyed, after those of the main thread. Converting then still works.
TEST(WinCodePageTest, ConvertsAfterTheThreadsOwnObjectsAreDestroyed) {
  struct ConvertsAtThreadEnd {
    std::string* result = nullptr;
    ~ConvertsAtThreadEnd() {
      if (result) *result = RoundTrip(kPlateGbk);
    }
  };
  std::string atEnd;
  std::thread([&atEnd] {
    // Made before the thread's first conversion, so destroyed after
    // everything that conversion made.
    thread_local ConvertsAtThreadEnd converter;
    converter.result = &atEnd;
    RoundTrip(kPlateGbk);
  }).join();
  EXPECT_EQ(atEnd, kPlateGbk);
}

}  // namespace
