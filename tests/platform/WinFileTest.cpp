// Files and directories by Windows-form path: search with wildcards, drive
// roots, creation and removal, rename, attributes, times and sizes.
#include "platform/WinFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/WinTime.h"
#include "tests/support/TempPlatformRoot.h"

namespace {

class WinFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.WriteFile("drives/c/data/a.txt", "aaa");
    root_.WriteFile("drives/c/data/b.log", "bb");
    root_.WriteFile("drives/c/data/noext", "");
    root_.WriteFile("drives/c/data/two.part.txt", "");
    std::filesystem::create_directories(root_.Native("drives/c/data/sub"));
  }

  // Every name a search yields, in order.
  std::vector<std::wstring> Find(const std::wstring& pattern, DWORD* error = nullptr) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data;
    // FindFirstFileW already fills data with the first match. That is why the loop below is a
    // do-while: it records that entry before asking for the next.
    HANDLE search = FindFirstFileW(pattern.c_str(), &data);
    if (search == INVALID_HANDLE_VALUE) {
      if (error) *error = GetLastError();
      return names;
    }
    do {
      names.push_back(data.cFileName);
    } while (FindNextFileW(search, &data));
    // FindNextFileW also returns FALSE on a real error. Requiring ERROR_NO_MORE_FILES makes sure a
    // listing that stops early is not taken for a complete one.
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(search));
    return names;
  }

  // Most tests compare listings as sets, so enumeration order does not matter. Only
  // ListingsYieldDotAndDotDotFirst checks order.
  static std::set<std::wstring> AsSet(const std::vector<std::wstring>& names) {
    return std::set<std::wstring>(names.begin(), names.end());
  }

  // Owns the temporary tree for the whole test. The paths in SetUp and in every test are relative
  // to it.
  TempPlatformRoot root_;
};

TEST_F(WinFileTest, WildcardsMatchAsOnWindows) {
  struct Case {
    std::wstring pattern;
    std::set<std::wstring> expected;
  };
  // These are the Windows rules, not shell globbing. "*.*" also matches names without a dot
  // (noext, sub). "*." matches only dotless names, plus "." and "..". "noext.*" matches noext
  // itself. In "two*txt" the star spans the inner dot.
  const std::vector<Case> cases = {
      {L"*", {L".", L"..", L"a.txt", L"b.log", L"noext", L"two.part.txt", L"sub"}},
      {L"*.*", {L".", L"..", L"a.txt", L"b.log", L"noext", L"two.part.txt", L"sub"}},
      {L"*.txt", {L"a.txt", L"two.part.txt"}},
      {L"?.log", {L"b.log"}},
      {L"?.txt", {L"a.txt"}},
      {L"a.*", {L"a.txt"}},
      {L"noext.*", {L"noext"}},
      {L"*.", {L".", L"..", L"noext", L"sub"}},
      {L"two*txt", {L"two.part.txt"}},
      {L"a.txt", {L"a.txt"}},  // no wildcard: that one entry
  };
  // Every pattern is applied to the same directory, so the expected sets differ only by the
  // pattern.
  for (const Case& c : cases) {
    EXPECT_EQ(AsSet(Find(L"C:\\data\\" + c.pattern)), c.expected) << c.pattern;
  }
}

TEST_F(WinFileTest, ListingsYieldDotAndDotDotFirst) {
  // The three patterns vary the separator, the case of the drive letter and the depth. The last
  // one lists the drive root itself, which must also start with "." and "..".
  for (const wchar_t* pattern : {L"C:\\data\\*", L"c:/data/*.*", L"C:\\*"}) {
    std::vector<std::wstring> names = Find(pattern);
    ASSERT_GE(names.size(), 2u) << pattern;
    EXPECT_EQ(names[0], L".") << pattern;
    EXPECT_EQ(names[1], L"..") << pattern;
  }
}

TEST_F(WinFileTest, FindDataDescribesTheEntry) {
  WIN32_FIND_DATAW data;
  HANDLE search = FindFirstFileW(L"C:\\data\\a.txt", &data);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  // A pattern without a wildcard names a single entry. FindNextFileW therefore fails at once
  // below, with ERROR_NO_MORE_FILES.
  EXPECT_EQ(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
  // The size comes from the "aaa" written in SetUp. It is split into 32-bit halves, so the high
  // half is zero for small files.
  EXPECT_EQ(data.nFileSizeLow, 3u);
  EXPECT_EQ(data.nFileSizeHigh, 0u);
  EXPECT_FALSE(FindNextFileW(search, &data));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  FindClose(search);

  search = FindFirstFileW(L"C:\\data\\su?", &data);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  EXPECT_EQ(std::wstring(data.cFileName), L"sub");
  // A plain directory carries exactly FILE_ATTRIBUTE_DIRECTORY, with no archive bit. Regular files
  // carry FILE_ATTRIBUTE_ARCHIVE instead.
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
  FindClose(search);
}

// Symbolic links are marked as reparse points, as Windows marks links and
// junctions, on top of what they point to; GetFileAttributesW follows them.
TEST_F(WinFileTest, SymbolicLinksAreReparsePoints) {
  // The links are made with native paths and then looked up by Windows path.
  std::filesystem::create_directory_symlink(root_.Native("drives/c/data/sub"),
                                            root_.Native("drives/c/data/dirlink"));
  std::filesystem::create_symlink(root_.Native("drives/c/data/a.txt"),
                                  root_.Native("drives/c/data/filelink"));
  struct Case {
    const wchar_t* pattern;
    DWORD attributes;
  };
  // Each link is looked up both by exact name and by wildcard, and both must report the same
  // flags. The plain sub directory is the control: it shows the reparse flag comes from the link,
  // not from the directory type.
  const Case cases[] = {
      {L"C:\\data\\dirlink", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT},
      {L"C:\\data\\dirl*", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT},
      {L"C:\\data\\filelink", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT},
      {L"C:\\data\\filel*", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT},
      {L"C:\\data\\su?", FILE_ATTRIBUTE_DIRECTORY},
  };
  for (const Case& c : cases) {
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW(c.pattern, &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE) << c.pattern;
    EXPECT_EQ(data.dwFileAttributes, c.attributes) << c.pattern;
    FindClose(search);
  }
  EXPECT_EQ(GetFileAttributesW(L"C:\\data\\dirlink"), FILE_ATTRIBUTE_DIRECTORY);
}

TEST_F(WinFileTest, FailedSearchesTellMissingFilesFromMissingPaths) {
  struct Case {
    std::wstring pattern;
    DWORD error;
  };
  // If the directory part exists but nothing in it matches, the error is ERROR_FILE_NOT_FOUND. If
  // any directory on the way is missing, including a missing drive, it is ERROR_PATH_NOT_FOUND. A
  // trailing backslash leaves an empty name to match, so it fails with ERROR_FILE_NOT_FOUND even
  // though C:\data exists.
  const std::vector<Case> cases = {
      {L"C:\\data\\*.none", ERROR_FILE_NOT_FOUND},
      {L"C:\\data\\missing.txt", ERROR_FILE_NOT_FOUND},
      {L"C:\\nodir\\*", ERROR_PATH_NOT_FOUND},
      {L"C:\\nodir\\x.txt", ERROR_PATH_NOT_FOUND},
      {L"D:\\*", ERROR_PATH_NOT_FOUND},  // D: is missing
      {L"D:\\gZORVStore\\*", ERROR_PATH_NOT_FOUND},
      {L"C:\\data\\", ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    // Starting from 0 means a search that wrongly succeeds leaves error at 0. The error check then
    // fails as well as the empty check.
    DWORD error = 0;
    EXPECT_TRUE(Find(c.pattern, &error).empty()) << c.pattern;
    EXPECT_EQ(error, c.error) << c.pattern;
  }
}

TEST_F(WinFileTest, CreateDirectoryFollowsTheWindowsRules) {
  struct Case {
    std::wstring path;
    BOOL result;
    DWORD error;
  };
  // The cases run in order: the second "C:\data\new" fails only because the first one created it.
  // Drive roots, including a bare "c:" and the missing D:, are refused with ERROR_ACCESS_DENIED. A
  // directory below a missing drive fails with ERROR_PATH_NOT_FOUND, because the drive is not
  // created on the way.
  const std::vector<Case> cases = {
      {L"C:\\data\\new", TRUE, ERROR_SUCCESS},
      {L"C:\\data\\new", FALSE, ERROR_ALREADY_EXISTS},
      {L"C:\\data\\a.txt", FALSE, ERROR_ALREADY_EXISTS},
      {L"C:\\data\\x\\y", FALSE, ERROR_PATH_NOT_FOUND},
      {L"C:\\", FALSE, ERROR_ACCESS_DENIED},
      {L"c:", FALSE, ERROR_ACCESS_DENIED},
      {L"D:\\", FALSE, ERROR_ACCESS_DENIED},  // a missing drive is never made
      {L"D:\\gZORVStore", FALSE, ERROR_PATH_NOT_FOUND},
      {L"Z:\\", FALSE, ERROR_ACCESS_DENIED},
      // Names Windows refuses are never made, wherever they would land.
      {L"data:\\gZORVStore", FALSE, ERROR_INVALID_NAME},
      {L"C:\\data\\a:b", FALSE, ERROR_INVALID_NAME},
      {L"C:\\data\\what?", FALSE, ERROR_INVALID_NAME},
  };
  for (const Case& c : cases) {
    // The error is reset before each call, so the success case really shows that CreateDirectoryW
    // left ERROR_SUCCESS and not an older code.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(CreateDirectoryW(c.path.c_str(), nullptr), c.result) << c.path;
    EXPECT_EQ(GetLastError(), c.error) << c.path;
  }
  // Only the one successful case leaves a directory behind. No failing case created the directory
  // of drive D: as a side effect.
  EXPECT_TRUE(std::filesystem::is_directory(root_.Native("drives/c/data/new")));
  EXPECT_FALSE(std::filesystem::exists(root_.Native("drives/d")));
}

TEST_F(WinFileTest, RemoveDirectoryTakesEmptyDirectoriesOnly) {
  SetLastError(ERROR_SUCCESS);
  // The last error is reset only once. Each later check relies on its own failing call setting a
  // fresh code.
  EXPECT_FALSE(RemoveDirectoryW(L"C:\\data"));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
  EXPECT_FALSE(RemoveDirectoryW(L"C:\\"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The parent exists, so a missing directory reports ERROR_FILE_NOT_FOUND rather than
  // ERROR_PATH_NOT_FOUND.
  EXPECT_FALSE(RemoveDirectoryW(L"C:\\data\\gone"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A trailing backslash is accepted for the directory to remove. Removing the last subdirectory
  // leaves the drive directory in place.
  EXPECT_TRUE(RemoveDirectoryW(L"C:\\data\\sub\\"));
  EXPECT_FALSE(std::filesystem::exists(root_.Native("drives/c/data/sub")));
  EXPECT_TRUE(std::filesystem::is_directory(root_.Native("drives/c")));
}

TEST_F(WinFileTest, AttributesOfFilesDirectoriesAndMissingPaths) {
  EXPECT_EQ(GetFileAttributesW(L"C:\\data"), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(GetFileAttributesW(L"C:\\"), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(GetFileAttributesW(L"C:\\data\\a.txt"), FILE_ATTRIBUTE_ARCHIVE);
  // Taking away write permission on the native file shows up as FILE_ATTRIBUTE_READONLY, on top of
  // the archive bit.
  ASSERT_EQ(::chmod(root_.Native("drives/c/data/b.log").c_str(), 0444), 0);
  EXPECT_EQ(GetFileAttributesW(L"C:\\data\\b.log"), FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY);

  // Missing paths return INVALID_FILE_ATTRIBUTES and tell three cases apart by error: a missing
  // file, a missing directory and a missing drive.
  EXPECT_EQ(GetFileAttributesW(L"C:\\data\\none.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetFileAttributesW(L"C:\\nodir\\none.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(GetFileAttributesW(L"D:\\"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(WinFileTest, DeleteFileRemovesFilesOnly) {
  EXPECT_TRUE(DeleteFileW(L"C:\\data\\a.txt"));
  EXPECT_FALSE(std::filesystem::exists(root_.Native("drives/c/data/a.txt")));
  // The second delete of the same name fails with ERROR_FILE_NOT_FOUND. A directory is refused
  // with ERROR_ACCESS_DENIED, so RemoveDirectoryW is the only way to delete one.
  EXPECT_FALSE(DeleteFileW(L"C:\\data\\a.txt"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(DeleteFileW(L"C:\\data\\sub"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(WinFileTest, MoveReplacesOnlyWhenAsked) {
  // Without MOVEFILE_REPLACE_EXISTING an existing target is left untouched; its old contents "bb"
  // are checked right after.
  EXPECT_FALSE(MoveFileExW(L"C:\\data\\a.txt", L"C:\\data\\b.log", 0));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(root_.ReadFile("drives/c/data/b.log"), "bb");

  EXPECT_TRUE(MoveFileExW(L"C:\\data\\a.txt", L"C:\\data\\b.log", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(root_.ReadFile("drives/c/data/b.log"), "aaa");
  EXPECT_FALSE(std::filesystem::exists(root_.Native("drives/c/data/a.txt")));

  // Moving into another directory needs no flag when the target name is free. The following cases
  // fail in turn on a missing target directory, a missing source, and a directory as the target to
  // replace, which is refused even with the flag.
  EXPECT_TRUE(MoveFileExW(L"C:\\data\\b.log", L"C:\\data\\sub\\moved.log", 0));
  EXPECT_FALSE(MoveFileExW(L"C:\\data\\sub\\moved.log", L"C:\\nodir\\x.log", 0));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(MoveFileExW(L"C:\\data\\missing", L"C:\\data\\x", 0));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(MoveFileExW(L"C:\\data\\noext", L"C:\\data\\sub", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(WinFileTest, OpensFilesByWindowsPath) {
  // Text-mode writing adds no carriage return: reading back in binary mode gives exactly the 5
  // bytes of "line\n". The read uses a lowercase drive and forward slashes, and reaches the same
  // file.
  FILE* out = _wfopen(L"C:\\data\\log.txt", L"wt");
  ASSERT_NE(out, nullptr);
  std::fputs("line\n", out);
  std::fclose(out);
  FILE* in = _wfopen(L"c:/data/log.txt", L"rb");
  ASSERT_NE(in, nullptr);
  char buffer[16] = {};
  EXPECT_EQ(std::fread(buffer, 1, sizeof(buffer), in), 5u);
  std::fclose(in);
  EXPECT_STREQ(buffer, "line\n");
  // Opening for writing creates the file but not a missing directory, so it returns nullptr.
  EXPECT_EQ(_wfopen(L"C:\\nodir\\log.txt", L"w"), nullptr);
}

TEST_F(WinFileTest, TimesAndSizes) {
  SYSTEMTIME when = {};
  when.wYear = 2019;
  when.wMonth = 10;
  when.wDay = 10;
  when.wHour = 8;
  when.wMinute = 5;
  when.wSecond = 9;
  when.wMilliseconds = 42;
  FILETIME lastWrite;
  // The milliseconds are set, so the round trip through the file's write time must keep sub-second
  // precision. Comparing both halves of the FILETIME checks the exact stored value.
  ASSERT_TRUE(SystemTimeToFileTime(&when, &lastWrite));
  ASSERT_TRUE(SetFileWriteTimeByName(L"C:\\data\\a.txt", &lastWrite));
  FILETIME creation, access, written;
  ASSERT_TRUE(GetFileTimesByName(L"C:\\data\\a.txt", &creation, &access, &written));
  EXPECT_EQ(written.dwLowDateTime, lastWrite.dwLowDateTime);
  EXPECT_EQ(written.dwHighDateTime, lastWrite.dwHighDateTime);
  // A missing file makes both helpers return FALSE; the size helper's failure is checked below.
  EXPECT_FALSE(GetFileTimesByName(L"C:\\data\\none", &creation, &access, &written));

  ULONGLONG size = 0;
  ASSERT_TRUE(GetFileSizeByPath(L"C:\\data\\a.txt", &size));
  // 3 is the length of the "aaa" written in SetUp.
  EXPECT_EQ(size, 3u);
  EXPECT_FALSE(GetFileSizeByPath(L"C:\\data\\none", &size));
}

}  // namespace
