/*
 * Checks CStringSTL on construction from null or text, the length Format returns, the text it
 * keeps when the result is null or empty, and copies that keep their own text.
 */
#include "framework/CStringSTL.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CStringSTLTest, ConstructionAndBuffer) {
  EXPECT_STREQ(CStringSTL(nullptr).GetBuffer(), "");
  EXPECT_STREQ(CStringSTL("abc").GetBuffer(), "abc");
}

TEST(CStringSTLTest, FormatReturnsTheLengthAndKeepsLongTexts) {
  // Lengths on each side of 255 and one far beyond check that long results come back whole.
  for (size_t length : {size_t{1}, size_t{253}, size_t{254}, size_t{255}, size_t{256},
                        size_t{5000}}) {
    CStringSTL text("old");
    const std::string expected(length, 'x');
    EXPECT_EQ(text.Format("%s", expected.c_str()), static_cast<int>(length));
    EXPECT_EQ(text.GetBuffer(), expected) << length;
  }
}

TEST(CStringSTLTest, FormatWithoutResultKeepsTheText) {
  CStringSTL text("old");
  // A null format returns -1 and an empty result returns 0; neither replaces "old".
  EXPECT_EQ(text.Format(nullptr), -1);
  EXPECT_STREQ(text.GetBuffer(), "old");
  EXPECT_EQ(text.Format("%s", ""), 0);
  EXPECT_STREQ(text.GetBuffer(), "old");
}

TEST(CStringSTLTest, CopiesOwnTheirText) {
  CStringSTL original("first");
  CStringSTL copy(original);
  CStringSTL assigned;
  assigned = original;
  original.Format("%s", std::string(1000, 'z').c_str());
  original.SyncBuffer();
  EXPECT_STREQ(original.GetBuffer(), "");
  // Neither the copy nor the assigned value follows the original's later changes.
  EXPECT_STREQ(copy.GetBuffer(), "first");
  EXPECT_STREQ(assigned.GetBuffer(), "first");
}

}  // namespace
