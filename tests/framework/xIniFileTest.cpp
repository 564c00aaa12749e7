/*
 * Tests xIniFile on a settings file under a temporary root. Reads return the fallback when a file
 * or key is missing and cut values to 258 characters. Writes keep the rest of the file, and a
 * write into a missing directory prints "Failed" and creates nothing.
 */
#include "framework/xIniFile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "FrameworkTestRoot.h"

namespace {

class xIniFileTest : public ::testing::Test {
 protected:
  // root_ is declared before ini_, so the root exists when the path is built. The file itself is
  // written later by each test.
  xIniFileTest() : ini_(root_.Win("settings.ini")) {}

  FrameworkTestRoot root_;
  xIniFile ini_;
};

TEST_F(xIniFileTest, MissingFileGivesDefaults) {
  EXPECT_EQ(ini_.ReadString(L"Redis", L"IP", L"127.0.0.1"), L"127.0.0.1");
  EXPECT_EQ(ini_.ReadStringA("Redis", "IP", "localhost"), "localhost");
  EXPECT_EQ(ini_.ReadInt(L"Redis", L"Port", 6379), 6379);
  EXPECT_TRUE(ini_.ReadBool(L"Redis", L"On", true));
  EXPECT_FALSE(ini_.ReadBool(L"Redis", L"On", false));
}

TEST_F(xIniFileTest, ValuesAreCutTo258Characters) {
  root_.WriteFile("settings.ini", "[S]\r\nlong=" + std::string(300, 'v') + "\r\n");
  // A 300-character value comes back as its first 258 characters in both the wide and narrow
  // reads.
  EXPECT_EQ(ini_.ReadString(L"S", L"long", L""), std::wstring(258, L'v'));
  EXPECT_EQ(ini_.ReadStringA("S", "long", ""), std::string(258, 'v'));
}

TEST_F(xIniFileTest, ReadIntAndReadBool) {
  root_.WriteFile("settings.ini",
                  "[S]\r\none=1\r\nzero=0\r\ntwo=2\r\nword=true\r\nneg=-7\r\nlead=42abc\r\n");
  struct Case {
    const wchar_t* key;
    bool fallback;
    bool expected;
  };
  // Only "1" reads as true. "2", "true" and "0" read as false, and the fallback is used only when
  // the key is missing.
  const Case bools[] = {{L"one", false, true},  {L"zero", true, false}, {L"two", true, false},
                        {L"word", true, false}, {L"none", true, true},  {L"none", false, false}};
  for (const Case& c : bools) {
    EXPECT_EQ(ini_.ReadBool(L"S", c.key, c.fallback), c.expected) << c.key;
  }
  EXPECT_EQ(ini_.ReadInt(L"S", L"neg", 0), -7);
  // ReadInt takes the leading number, so "42abc" gives 42 and "-7" gives -7.
  EXPECT_EQ(ini_.ReadInt(L"S", L"lead", 0), 42);
  EXPECT_EQ(ini_.ReadInt(L"S", L"none", -1), -1);
}

TEST_F(xIniFileTest, WritesKeepTheOtherLines) {
  root_.WriteFile("settings.ini", "; shared\r\n[A]\r\nx=1\r\ny=2\r\n[B]\r\nz=3\r\n");
  ini_.WriteString(L"A", L"y", L"five");
  ini_.WriteInt(L"B", L"size", 1024);
  // Writing to section C creates it, and bools are stored as "1" and "0".
  ini_.WriteBool(L"C", L"on", true);
  ini_.WriteBool(L"C", L"off", false);

  EXPECT_EQ(ini_.ReadString(L"A", L"x", L""), L"1");
  EXPECT_EQ(ini_.ReadString(L"A", L"y", L""), L"five");
  EXPECT_EQ(ini_.ReadString(L"B", L"z", L""), L"3");
  EXPECT_EQ(ini_.ReadString(L"B", L"size", L""), L"1024");
  EXPECT_EQ(ini_.ReadString(L"C", L"on", L""), L"1");
  EXPECT_EQ(ini_.ReadString(L"C", L"off", L""), L"0");
  const std::string text = root_.ReadFile("settings.ini");
  // The comment line before the first section must survive the writes.
  EXPECT_NE(text.find("; shared"), std::string::npos);
  EXPECT_NE(text.find("1024"), std::string::npos);
}

TEST_F(xIniFileTest, WriteIntoMissingDirectoryPrintsFailed) {
  xIniFile missing(root_.Win("nodir/settings.ini"));
  testing::internal::CaptureStdout();
  missing.WriteString(L"A", L"x", L"1");
  // stdout is flushed before the capture ends so that the printed "Failed" is not held in its
  // buffer.
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed\n");
  EXPECT_FALSE(root_.Exists("nodir"));

  testing::internal::CaptureStdout();
  // A write to a directory that exists prints nothing.
  ini_.WriteString(L"A", L"x", L"1");
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
