/*
 * Tests the path helpers on backslash paths, with both wide and narrow forms. The helpers split a
 * path into directory, name and extension, append a backslash, swap an extension, split a path on
 * either separator, and check that a relative path cannot climb above a base directory.
 */
#include "framework/PathHelpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(PathHelpersTest, PathPieces) {
  struct Case {
    std::wstring path;
    std::wstring dir;
    std::wstring name;
    std::wstring ext;
  };
  // A path with no backslash counts as its own directory, as "LOG.INI" does. The extension search
  // does not stop at a separator, so "C:\dir.d\file" gives ".d\file". A path ending in a backslash
  // has no name.
  const Case cases[] = {
      {L"D:\\svc\\Kelvane.exe", L"D:\\svc\\", L"Kelvane.exe", L".exe"},
      {L"D:\\svc\\", L"D:\\svc\\", L"", L""},
      {L"LOG.INI", L"LOG.INI", L"LOG.INI", L".INI"},
      {L"C:\\dir.d\\file", L"C:\\dir.d\\", L"file", L".d\\file"},
      {L"..\\database.ini", L"..\\", L"database.ini", L".ini"},
      {L"", L"", L"", L""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtractFileDirW(c.path), c.dir) << c.path;
    EXPECT_EQ(ExtractFileNameW(c.path), c.name) << c.path;
    EXPECT_EQ(ExtractFileExtW(c.path), c.ext) << c.path;
    // Widening or narrowing each character on its own only works because every path here is ASCII.
    const std::string narrow(c.path.begin(), c.path.end());
    EXPECT_EQ(ExtractFileDirA(narrow), std::string(c.dir.begin(), c.dir.end()));
    EXPECT_EQ(ExtractFileNameA(narrow), std::string(c.name.begin(), c.name.end()));
  }
}

TEST(PathHelpersTest, AppendBackslashInPlace) {
  // The helper changes its argument in place and returns the result. It never doubles an existing
  // backslash, and an empty path stays empty rather than becoming "\".
  const std::wstring cases[][2] = {
      {L"C:\\a", L"C:\\a\\"}, {L"C:\\a\\", L"C:\\a\\"}, {L"", L""}};
  for (const auto& c : cases) {
    std::wstring path = c[0];
    EXPECT_EQ(AppendBackslashW(path), c[1]);
    EXPECT_EQ(path, c[1]);
  }
  std::string narrow = "Log";
  EXPECT_EQ(AppendBackslashA(narrow), "Log\\");
  EXPECT_EQ(narrow, "Log\\");
}

TEST(PathHelpersTest, ChangeFileExt) {
  EXPECT_EQ(ChangeFileExtW(L"C:\\a\\b.tmp", L".gps"), L"C:\\a\\b.gps");
  EXPECT_EQ(ChangeFileExtW(L"C:\\a\\b", L".gps"), L"C:\\a\\b.gps");
  // An empty extension strips only the last one, so "b.tar.gz" becomes "b.tar".
  EXPECT_EQ(ChangeFileExtW(L"b.tar.gz", L""), L"b.tar");
}

TEST(PathHelpersTest, SplitPathTakesBothSeparators) {
  EXPECT_EQ(SplitPath(L"a/b\\c"), (std::vector<std::wstring>{L"a", L"b", L"c"}));
  // Empty pieces are kept for a leading, doubled or trailing separator. Only an empty path gives
  // no pieces at all.
  EXPECT_EQ(SplitPath(L"\\a//b\\"), (std::vector<std::wstring>{L"", L"a", L"", L"b", L""}));
  EXPECT_TRUE(SplitPath(L"").empty());
}

TEST(PathHelpersTest, IsPathWithinBase) {
  struct Case {
    std::wstring base;
    std::wstring path;
    bool within;
  };
  // A ".." that would climb above the base fails, even for a moment: "a\..\..\b" fails although
  // "..\www\x" could lead back into "C:/www/". "." segments, empty segments and an empty path stay
  // within. A base with a trailing separator or forward slashes behaves the same as one without.
  const Case cases[] = {
      {L"C:\\www", L"a\\..\\..\\b", false},
      {L"C:\\www", L"a\\.\\b", true},
      {L"C:\\www", L"..\\x", false},
      {L"C:\\www", L"a/../b", true},
      {L"C:\\www", L"a/../../b", false},
      {L"C:\\www", L"", true},
      {L"C:\\www", L"\\\\a\\\\..\\b", true},
      {L"C:\\www\\", L"a\\..\\b", true},
      {L"C:/www/", L"..\\www\\x", false},
      // A file call ends at the NUL and climbs where the walk saw a name.
      {L"C:\\www", std::wstring(L"x\\..\\..\0", 8), false},
      {L"C:\\www", std::wstring(L"a\0b", 3), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsPathWithinBase(c.base, c.path), c.within) << c.base << L" + " << c.path;
  }
}

}  // namespace
