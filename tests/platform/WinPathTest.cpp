// The Windows-form to native path boundary, the drive map and the module path.
#include "platform/WinPath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/WinTypes.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempPlatformRoot.h"

namespace {

TEST(WinPathTest, MapsWindowsFormsToNativePaths) {
  TempPlatformRoot root;
  const std::string drives = root.Native("drives");
  struct Case {
    std::wstring windows;
    std::string native;
  };
  const std::vector<Case> cases = {
      {L"Z:\\opt\\zorv\\a.ini", "/opt/zorv/a.ini"},
      {L"z:/opt/zorv", "/opt/zorv"},
      {L"Z:\\", "/"},
      {L"Z:", "/"},
      {L"C:\\data\\x.ini", drives + "/c/data/x.ini"},
      {L"c:\\data\\x.ini", drives + "/c/data/x.ini"},
      {L"D:\\gZORVStore\\GPSData\\", drives + "/d/gZORVStore/GPSData/"},
      {L"C:/mixed\\separators/x", drives + "/c/mixed/separators/x"},
      {L"C:\\", drives + "/c/"},
      {L"C:", drives + "/c"},
      {L"C:\\a\\\\b", drives + "/c/a/b"},
      {L"C:\\a\\..\\b\\.\\c", drives + "/c/a/../b/./c"},
      {L"\\var\\log", "/var/log"},
      {L"Log\\kelvane.txt", "Log/kelvane.txt"},
      {L"..\\database.ini", "../database.ini"},
      {L"Z:\\tmp\\\x4EAC" L"A", "/tmp/\xE4\xBA\xAC" "A"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::ToNativePath(c.windows), c.native);
  }
}

TEST(WinPathTest, WindowsFormOfNativePathsRoundTrips) {
  struct Case {
    std::string native;
    std::wstring windows;
  };
  const std::vector<Case> cases = {
      {"/opt/zorv/Kelvane/Kelvane", L"Z:\\opt\\zorv\\Kelvane\\Kelvane"},
      {"/", L"Z:\\"},
      {"/tmp/dir/", L"Z:\\tmp\\dir\\"},
      {"Log/a.txt", L"Log\\a.txt"},
      {"../database.ini", L"..\\database.ini"},
      {"/tmp/\xE4\xBA\xAC" "A", L"Z:\\tmp\\\x4EAC" L"A"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::ToWindowsPath(c.native), c.windows);
    EXPECT_EQ(platform::ToNativePath(platform::ToWindowsPath(c.native)), c.native);
  }
}

TEST(WinPathTest, DriveRootsFollowZorvDrivesAtEveryCall) {
  TempPlatformRoot root;
  ScopedEnv drives("ZORV_DRIVES");
  EXPECT_EQ(platform::DriveRoot(L'C'), root.Native("drives/c"));
  EXPECT_EQ(platform::DriveRoot(L'z'), "/");
  EXPECT_EQ(platform::DriveRoot(L'1'), "");

  drives.Set("/elsewhere/disks/");
  EXPECT_EQ(platform::DriveRoot(L'd'), "/elsewhere/disks/d");
  EXPECT_EQ(platform::ToNativePath(L"D:\\x"), "/elsewhere/disks/d/x");

  // Without the variable the drives live under the platform root, the
  // parent of the program's directory.
  drives.Set(nullptr);
  EXPECT_EQ(platform::PlatformRoot(), root.Root());
  EXPECT_EQ(platform::DriveRoot(L'c'), root.Native("drives/c"));
}

TEST(WinPathTest, DriveExistsWhenItsRootDirectoryExists) {
  TempPlatformRoot root;
  EXPECT_TRUE(platform::DriveExists(L'c'));
  EXPECT_TRUE(platform::DriveExists(L'C'));
  EXPECT_TRUE(platform::DriveExists(L'Z'));
  EXPECT_FALSE(platform::DriveExists(L'D'));
  // An operator maps D: to a data disk with a symbolic link.
  std::filesystem::create_directories(root.Native("disk2"));
  std::filesystem::create_directory_symlink(root.Native("disk2"), root.Native("drives/d"));
  EXPECT_TRUE(platform::DriveExists(L'd'));
  EXPECT_TRUE(platform::IsDriveRoot(root.Native("disk2")));
}

TEST(WinPathTest, RecognisesDriveRoots) {
  TempPlatformRoot root;
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/", true},
      {root.Native("drives/c"), true},
      {root.Native("drives/c/"), true},
      {root.Native("drives/c//"), true},
      {root.Native("drives/d"), true},  // missing drive: still its root
      {root.Native("drives/c/data"), false},
      {root.Native("drives"), false},
      {root.Native("drives/c/.."), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::IsDriveRoot(c.first), c.second) << c.first;
}

TEST(WinPathTest, ModulePathIsTheOverrideOrTheRunningProgram) {
  {
    TempPlatformRoot root;
    EXPECT_EQ(platform::ModulePathNative(), root.ProgramDir() + "/Kelvane");
    EXPECT_EQ(root.ProgramDirW().back(), L'\\');
    EXPECT_EQ(platform::ToNativePath(root.ProgramDirW() + L"..\\database.ini"),
              root.ProgramDir() + "/../database.ini");
  }
  EXPECT_EQ(platform::ModulePathNative(),
            std::filesystem::read_symlink("/proc/self/exe").string());
}

TEST(WinPathTest, GetModuleFileNameGivesTheWindowsFormAndTruncatesAsWindows) {
  TempPlatformRoot root("Trossel");
  const std::wstring expected = platform::ToWindowsPath(root.ProgramDir() + "/Trossel");

  wchar_t buffer[MAX_PATH] = {};
  DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  EXPECT_EQ(length, expected.size());
  EXPECT_EQ(std::wstring(buffer), expected);

  wchar_t small[6];
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(GetModuleFileNameW(nullptr, small, 6), 6u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::wstring(small), expected.substr(0, 5));

  char narrow[MAX_PATH] = {};
  EXPECT_EQ(GetModuleFileNameA(nullptr, narrow, MAX_PATH), expected.size());
  EXPECT_EQ(narrow[0], 'Z');

  int someModule = 0;
  EXPECT_EQ(GetModuleFileNameW(&someModule, buffer, MAX_PATH), 0u);
}

TEST(WinPathTest, NarrowModuleFileNameIsInTheSystemCodePage) {
  TempPlatformRoot root("\xE8\xBD\xA6");  // "车" in UTF-8 on disk
  char narrow[MAX_PATH] = {};
  DWORD length = GetModuleFileNameA(nullptr, narrow, MAX_PATH);
  std::string text(narrow, length);
  // "车" is B3 B5 in GBK; it appears twice: directory and file name.
  EXPECT_NE(text.find("\\\xB3\xB5\\\xB3\xB5"), std::string::npos) << text;
}

}  // namespace
