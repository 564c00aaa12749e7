/*
 * Tests the string helpers: number-to-text conversions, conversions between wide text, the system
 * code page and UTF-8, printf-style formatting, splitting, trimming, replacing, case changes and
 * substring search. Several cases assume the system code page is GBK.
 */
#include "framework/StringHelpers.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

TEST(StringHelpersTest, NumberTexts) {
  EXPECT_EQ(Int64ToStringA(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(Int64ToStringW(INT64_MAX), L"9223372036854775807");
  EXPECT_EQ(IntToStringA(INT32_MIN), "-2147483648");
  EXPECT_EQ(IntToStringW(1024), L"1024");
  EXPECT_EQ(IntToStringW(0), L"0");
}

// An empty input to the code-page conversions comes back as a single space rather than an empty
// text. A null pointer and the UTF-8 conversion give empty results.
TEST(StringHelpersTest, EmptyConversionsFollowTheirOwnRules) {
  EXPECT_EQ(UnicodeToAnsi(L""), " ");
  EXPECT_EQ(AnsiToUnicode(""), L" ");
  EXPECT_EQ(WStringToString(L""), " ");
  EXPECT_EQ(StringToWString(""), L" ");
  EXPECT_EQ(CharPtrToString(nullptr), L"");
  EXPECT_EQ(CharPtrToString(""), L" ");
  EXPECT_EQ(WStringToUtf8(L""), "");
}

// These pairs hold only while the system code page is GBK: each wide text must match its GBK bytes
// and its UTF-8 bytes exactly.
TEST(StringHelpersTest, SystemCodePageIsGbk) {
  struct Case {
    std::wstring wide;
    std::string gbk;
    std::string utf8;
  };
  const Case cases[] = {
      {L"\u4E2D\u6587", "\xD6\xD0\xCE\xC4", "\xE4\xB8\xAD\xE6\x96\x87"},  // 中文
      {L"\u4EAC" L"A12345", "\xBE\xA9" "A12345", "\xE4\xBA\xAC" "A12345"},  // 京A12345
      {L"plain", "plain", "plain"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UnicodeToAnsi(c.wide), c.gbk);
    EXPECT_EQ(AnsiToUnicode(c.gbk), c.wide);
    EXPECT_EQ(StringToWString(WStringToString(c.wide)), c.wide);
    EXPECT_EQ(CharPtrToString(c.gbk.c_str()), c.wide);
    EXPECT_EQ(WStringToUtf8(c.wide), c.utf8);
  }
}

TEST(StringHelpersTest, FormatStringKeepsTextsOfAnyLength) {
  // The lengths sit just below, at and just above 1024 and far past it. The formatted result must
  // equal the input at every size, so no text is cut at a buffer boundary.
  for (size_t length : {size_t{1}, size_t{1021}, size_t{1022}, size_t{1023}, size_t{1024},
                        size_t{5000}, size_t{100000}}) {
    const std::string narrow(length, 'n');
    const std::wstring wide(length, L'w');
    EXPECT_EQ(FormatStringA("%s", narrow.c_str()), narrow) << length;
    EXPECT_EQ(FormatStringW(L"%ls", wide.c_str()), wide) << length;
  }
  EXPECT_EQ(FormatStringA("%d-%s", 7, "x"), "7-x");
  EXPECT_EQ(FormatStringW(L"%d-%ls", 7, L"x"), L"7-x");
}

TEST(StringHelpersTest, FormatStringGivesEmptyTextForNothingToFormat) {
  EXPECT_EQ(FormatStringA(nullptr), "");
  EXPECT_EQ(FormatStringW(nullptr), L"");
  EXPECT_EQ(FormatStringA("%s", ""), "");
  // A narrow argument that cannot be converted fails at once, however big
  // the buffer would be.
  EXPECT_EQ(FormatStringW(L"%s", "\xFF\xFE"), L"");
}

// SplitString appends to the vector it is given, which is why every case starts with "kept" and
// expects it to remain. A text with no delimiter gives one piece, "," gives two empty pieces, and
// a two-character delimiter splits only where both characters occur.
TEST(StringHelpersTest, SplitStringKeepsEmptyPiecesAndAppends) {
  struct Case {
    std::wstring text;
    std::wstring delimiter;
    std::vector<std::wstring> pieces;
  };
  const Case cases[] = {
      {L"a,,b,", L",", {L"a", L"", L"b", L""}},
      {L"", L",", {}},
      {L"abc", L",", {L"abc"}},
      {L",", L",", {L"", L""}},
      {L"a::b:c", L"::", {L"a", L"b:c"}},
  };
  for (const Case& c : cases) {
    std::vector<std::wstring> pieces{L"kept"};
    SplitString(c.text, c.delimiter, pieces);
    std::vector<std::wstring> expected{L"kept"};
    expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
    EXPECT_EQ(pieces, expected) << c.text;
  }
}

// Only spaces, carriage returns and line feeds are removed, and only from the side asked for. Tabs
// stop the trim, as the leading "\t" of the first case shows.
TEST(StringHelpersTest, TrimRemovesBlanksAndLineBreaksButKeepsTabs) {
  EXPECT_EQ(Trim(L" \r\n\tvalue \t\r\n "), L"\tvalue \t");
  EXPECT_EQ(TrimLeft(L" \r\nx \n"), L"x \n");
  EXPECT_EQ(TrimRight(L" \r\nx \n"), L" \r\nx");
  EXPECT_EQ(Trim(L" \r\n"), L"");
  EXPECT_EQ(Trim(L""), L"");
}

// The search resumes after the inserted text, so replacing "a" with "aa" does not loop forever. An
// empty pattern leaves the text unchanged.
TEST(StringHelpersTest, ReplaceAllContinuesAfterTheReplacement) {
  std::wstring wide = L"a.a.a";
  EXPECT_EQ(ReplaceAllW(wide, L"a", L"aa"), L"aa.aa.aa");
  EXPECT_EQ(wide, L"aa.aa.aa");
  std::string narrow = "100% of 50%";
  EXPECT_EQ(ReplaceAllA(narrow, "%", "%%"), "100%% of 50%%");
  EXPECT_EQ(narrow, "100%% of 50%%");
  std::string untouched = "abc";
  EXPECT_EQ(ReplaceAllA(untouched, "", "x"), "abc");
}

TEST(StringHelpersTest, CaseChangesOnlyTouchLetters) {
  EXPECT_EQ(ToLowerA("AbC-1z"), "abc-1z");
  EXPECT_EQ(ToUpperA("AbC-1z"), "ABC-1Z");
  EXPECT_EQ(ToLowerW(L"DEBUG-Install"), L"debug-install");
  EXPECT_EQ(ToLowerA("\xD6\xD0"), "\xD6\xD0");  // GBK bytes stay
}

TEST(StringHelpersTest, FindSubstring) {
  struct Case {
    int start;
    int expected;
  };
  // FindSubstring gives the index of "mm" in "hh:mmmm" at or after start, or -1. A match may
  // overlap an earlier one: start 4 gives 4 and start 5 gives 5. A start of 6, past the end, or
  // negative gives -1.
  const Case cases[] = {{0, 3}, {4, 4}, {5, 5}, {6, -1}, {7, -1}, {8, -1}, {-1, -1}};
  for (const Case& c : cases) {
    EXPECT_EQ(FindSubstring(L"hh:mmmm", L"mm", c.start), c.expected) << c.start;
  }
}

}  // namespace
