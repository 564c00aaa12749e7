#include "framework/FileHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "FrameworkTestRoot.h"
#include "framework/xDateTime.h"
#include "platform/FileTimeMath.h"
#include "platform/Files.h"
#include "platform/WinTime.h"

namespace {

constexpr int64_t kHour = 36000000000LL;  // in FILETIME units
constexpr int64_t kDay = 24 * kHour;

class FileHelpersTest : public ::testing::Test {
 protected:
  // A file last written `age` FILETIME units before now.
  void WriteAgedFile(const std::string& relative, int64_t age) {
    root_.WriteFile(relative, "x");
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const FILETIME written =
        platform::FileTimeFromUint64(platform::FileTimeToUint64(now) - static_cast<uint64_t>(age));
    ASSERT_TRUE(platform::SetFileWriteTime(root_.Win(relative), written));
  }

  FrameworkTestRoot root_;
};

TEST_F(FileHelpersTest, FileExists) {
  root_.WriteFile("Kelvane/LOG.INI", "[LOG]\n");
  root_.WriteFile("data/a.txt", "abc");
  const std::wstring file = root_.Win("data/a.txt");
  std::wstring slashed = file;
  for (wchar_t& c : slashed) {
    if (c == L'\\') c = L'/';
  }
  struct Case {
    std::wstring path;
    bool exists;
  };
  const Case cases[] = {
      {file, true},
      {slashed, true},
      {root_.Win("data"), false},  // a directory is no file
      {root_.Win("data/b.txt"), false},
      {L"LOG.INI", true},  // a bare name is looked for beside the program
      {L"a.txt", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileExistsW(c.path), c.exists) << c.path;
    EXPECT_EQ(FileExistsA(std::string(c.path.begin(), c.path.end())), c.exists) << c.path;
  }
}

TEST_F(FileHelpersTest, DirectoryExists) {
  root_.WriteFile("Kelvane/Log/keep", "");
  root_.WriteFile("data/a.txt", "abc");
  struct Case {
    std::wstring path;
    bool exists;
  };
  const Case cases[] = {
      {root_.Win("data"), true},       {root_.Win("data") + L"\\", true},
      {root_.Win("data/a.txt"), false}, {root_.Win("missing"), false},
      {L"Log", true},                  {L"Log\\", true},
      {L"Mdump", false},               {L"C:", true},
      {L"C:\\", true},                 {L"D:", false},
      {L"D:\\", false},                {L"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(DirectoryExists(c.path), c.exists) << c.path;
}

TEST_F(FileHelpersTest, CreateDirectoryTreeFollowsTheDriveMap) {
  EXPECT_TRUE(CreateDirectoryTree(L"C:\\x\\y\\"));
  EXPECT_TRUE(root_.Exists("drives/c/x/y"));
  EXPECT_TRUE(CreateDirectoryTree(L"C:\\x\\y\\"));  // already there
  EXPECT_TRUE(CreateDirectoryTree(L"C:\\x\\z"));
  EXPECT_TRUE(root_.Exists("drives/c/x/z"));

  EXPECT_FALSE(CreateDirectoryTree(L"D:\\x\\"));  // no drive D: is never created
  EXPECT_FALSE(root_.Exists("drives/d"));

  EXPECT_TRUE(CreateDirectoryTree(root_.Win("deep/a/b") + L"\\"));
  EXPECT_TRUE(root_.Exists("deep/a/b"));

  EXPECT_TRUE(CreateDir(root_.Win("single")));
  EXPECT_FALSE(CreateDir(root_.Win("single")));
  EXPECT_FALSE(CreateDir(root_.Win("no/parent")));
}

TEST_F(FileHelpersTest, SizeAndWriteTime) {
  root_.WriteFile("data/a.bin", std::string(1234, 'a'));
  EXPECT_EQ(GetFileSizeByName(root_.Win("data/a.bin")), 1234u);
  EXPECT_EQ(GetFileSizeByName(root_.Win("data/none.bin")), 0u);
  EXPECT_EQ(GetFileSizeByName(root_.Win("data")), 0u);

  SYSTEMTIME utc{};
  utc.wYear = 2019;
  utc.wMonth = 10;
  utc.wDay = 10;
  utc.wHour = 8;
  FILETIME written, local;
  ASSERT_TRUE(SystemTimeToFileTime(&utc, &written));
  ASSERT_TRUE(platform::SetFileWriteTime(root_.Win("data/a.bin"), written));
  ASSERT_TRUE(FileTimeToLocalFileTime(&written, &local));
  SYSTEMTIME expected;
  ASSERT_TRUE(FileTimeToSystemTime(&local, &expected));

  xDateTime value;
  ASSERT_TRUE(GetFileWriteTime(root_.Win("data/a.bin"), value));
  EXPECT_EQ(value.ToStringA(), xDateTime(expected).ToStringA());

  xDateTime untouched;
  EXPECT_FALSE(GetFileWriteTime(root_.Win("data/none.bin"), untouched));
  EXPECT_FALSE(GetFileWriteTime(root_.Win("data"), untouched));
  EXPECT_EQ(untouched.ToStringA(), "1899-12-30 00:00:00");
}

TEST_F(FileHelpersTest, DeleteOldFiles) {
  struct Case {
    const char* name;
    std::wstring extFilter;
    bool recursive;
    bool removeEmpty;
    std::vector<std::string> kept;
    bool subDirectoryKept;
  };
  const std::vector<std::string> all = {"log/kelvane_old.txt", "log/kelvane_new.txt",
                                        "log/other_old.txt", "log/kelvane_old.log",
                                        "log/sub/kelvane_old.txt"};
  const std::vector<std::string> young = {"log/kelvane_new.txt", "log/other_old.txt",
                                          "log/kelvane_old.log"};
  const Case cases[] = {
      {"recursive", L"*.txt", true, false, young, true},
      {"dot filter", L" .txt ", true, false, young, true},
      {"flat", L"*.txt", false, false,
       {"log/kelvane_new.txt", "log/other_old.txt", "log/kelvane_old.log",
        "log/sub/kelvane_old.txt"},
       true},
      {"every extension", L"*.*", true, false, {"log/kelvane_new.txt", "log/other_old.txt"}, true},
      {"remove empty", L"*.txt", true, true, young, false},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(root_.Native("log"));
    WriteAgedFile("log/kelvane_old.txt", 4 * kDay);
    WriteAgedFile("log/kelvane_new.txt", 3 * kDay + 23 * kHour);
    WriteAgedFile("log/other_old.txt", 4 * kDay);
    WriteAgedFile("log/kelvane_old.log", 4 * kDay);
    WriteAgedFile("log/sub/kelvane_old.txt", 5 * kDay);

    DeleteOldFiles(root_.Win("log"), 3, c.extFilter, L"kelvane", c.recursive, c.removeEmpty);

    for (const std::string& path : all) {
      const bool kept = std::find(c.kept.begin(), c.kept.end(), path) != c.kept.end();
      EXPECT_EQ(root_.Exists(path), kept) << c.name << ": " << path;
    }
    EXPECT_EQ(root_.Exists("log/sub"), c.subDirectoryKept) << c.name;
    EXPECT_TRUE(root_.Exists("log")) << c.name;  // it still holds files
  }
  DeleteOldFiles(root_.Win("missing"), 3, L"", L"", true, true);  // nothing to do
}

// A linked directory is not part of the tree being cleaned: its files stay,
// and a link back up the tree does not send the walk round in circles.
TEST_F(FileHelpersTest, DeleteOldFilesStaysOutOfLinkedDirectories) {
  WriteAgedFile("log/kelvane_old.txt", 4 * kDay);
  WriteAgedFile("outside/kelvane_old.txt", 4 * kDay);
  std::filesystem::create_directory_symlink(root_.Native("outside"), root_.Native("log/linked"));
  std::filesystem::create_directory_symlink(root_.Native("log"), root_.Native("log/loop"));

  DeleteOldFiles(root_.Win("log"), 3, L"*.txt", L"kelvane", true, true);

  EXPECT_FALSE(root_.Exists("log/kelvane_old.txt"));
  EXPECT_TRUE(root_.Exists("outside/kelvane_old.txt"));
  EXPECT_TRUE(std::filesystem::is_symlink(root_.Native("log/linked")));
  EXPECT_TRUE(std::filesystem::is_symlink(root_.Native("log/loop")));
}

// Linux allows backslashes in a name. A file in the log directory named
// "..\victim\kelvane_old.txt" once became, joined to its directory, the path
// of a file outside the tree, and that file was deleted. Such a name is never
// taken for a path: the victim and the file itself stay.
TEST_F(FileHelpersTest, DeleteOldFilesNeverLeavesTheTreeThroughAName) {
  // Written and aged by native path: these names have no Windows form.
  const auto fiveDaysAgo = std::filesystem::file_time_type::clock::now() - std::chrono::hours(120);
  for (const char* relative :
       {"victim/kelvane_old.txt", "log/..\\victim\\kelvane_old.txt",
        "log/..\\..\\..\\victim\\kelvane_2020.txt", "log/kelvane_\xFF_old.txt",
        "log/kelvane_old.txt"}) {
    root_.WriteFile(relative, "x");
    std::filesystem::last_write_time(root_.Native(relative), fiveDaysAgo);
  }

  DeleteOldFiles(root_.Win("log"), 3, L"*.txt", L"kelvane", true, true);

  EXPECT_TRUE(root_.Exists("victim/kelvane_old.txt"));
  EXPECT_TRUE(root_.Exists("log/..\\victim\\kelvane_old.txt"));
  EXPECT_TRUE(root_.Exists("log/kelvane_\xFF_old.txt"));
  EXPECT_FALSE(root_.Exists("log/kelvane_old.txt"));
}

// Beyond a total, the oldest of the selected files go first (the name
// decides between files of one time), until the rest fit; the file kept for
// its writer counts but stays, and files the filters leave out, files below
// the directory and links are neither counted nor deleted.
TEST_F(FileHelpersTest, DeleteOldestFilesKeepsTheNewestWithinTheTotal) {
  WriteAgedFile("log/kelvane_a.txt", 4 * kDay);  // the file being written
  WriteAgedFile("log/kelvane_b.txt", 3 * kDay);
  WriteAgedFile("log/kelvane_d.txt", 2 * kDay);
  WriteAgedFile("log/kelvane_c.txt", 2 * kDay);
  const auto sameTime = std::filesystem::last_write_time(root_.Native("log/kelvane_d.txt"));
  std::filesystem::last_write_time(root_.Native("log/kelvane_c.txt"), sameTime);
  WriteAgedFile("log/kelvane_e.txt", 1 * kDay);
  WriteAgedFile("log/other.txt", 5 * kDay);
  WriteAgedFile("log/kelvane_z.log", 5 * kDay);
  WriteAgedFile("log/sub/kelvane_s.txt", 5 * kDay);
  WriteAgedFile("outside/kelvane_x.txt", 5 * kDay);
  std::filesystem::create_symlink(root_.Native("outside/kelvane_x.txt"),
                                  root_.Native("log/kelvane_link.txt"));

  EXPECT_EQ(DeleteOldestFiles(root_.Win("log"), L"*.txt", L"kelvane", 3, L"kelvane_a.txt"), 2u);

  for (const char* gone : {"log/kelvane_b.txt", "log/kelvane_c.txt"})
    EXPECT_FALSE(root_.Exists(gone)) << gone;
  for (const char* kept : {"log/kelvane_a.txt", "log/kelvane_d.txt", "log/kelvane_e.txt",
                           "log/other.txt", "log/kelvane_z.log", "log/sub/kelvane_s.txt",
                           "log/kelvane_link.txt", "outside/kelvane_x.txt"})
    EXPECT_TRUE(root_.Exists(kept)) << kept;
  EXPECT_EQ(DeleteOldestFiles(root_.Win("missing"), L"", L"", 0, L""), 0u);
}

}  // namespace
