// The Windows-form to native path boundary, the drive map and the module path.
#include "platform/WinPath.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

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
  // Z: is the native "/" itself, and other letters map to drives/<lowercase letter> under the
  // root. The cases show that the letter's case is ignored, both separators are accepted and
  // doubled separators collapse. A trailing separator is kept, while "C:" without one maps to the
  // bare drive directory. Paths without a drive pass through with slashes, and wide text comes out
  // as UTF-8.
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
      {L"C:\\a\\..\\b\\.\\c", drives + "/c/b/c"},
      {L"\\var\\log", "/var/log"},
      {L"Log\\kelvane.txt", "Log/kelvane.txt"},
      {L"..\\database.ini", "../database.ini"},
      {L"Z:\\tmp\\\x4EAC" L"A", "/tmp/\xE4\xBA\xAC" "A"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::ToNativePath(c.windows), c.native);
  }
}

// "." and ".." are resolved by text, as Windows resolves them: never above a
// drive root or "/", and through directories that need not exist.
TEST(WinPathTest, DotDotIsResolvedByTextAndStopsAtTheDriveRoot) {
  TempPlatformRoot root;
  const std::string c = root.Native("drives/c");
  // The array's length minus one drops only its final terminator. The string keeps the embedded
  // NUL and the text after it.
  const wchar_t withNul[] = L"C:\\x\\..\\..\\\0\\..\\secret";
  struct Case {
    std::wstring windows;
    std::string native;
  };
  // ".." at a drive root stays at the root, so any number of them still lands inside drives/c. A
  // drive-relative form such as "C:.." is also resolved from the root, and an empty path stays
  // empty.
  const std::vector<Case> cases = {
      {L"C:\\..\\..\\..\\etc\\passwd", c + "/etc/passwd"},
      {L"C:..\\etc\\passwd", c + "/etc/passwd"},
      {L"c:/../x/../../y", c + "/y"},
      {L"C:\\..", c},
      {L"C:\\a\\..\\", c + "/"},
      {L"Z:\\..\\..\\etc\\passwd", "/etc/passwd"},
      {L"\\..\\..\\etc", "/etc"},
      {L"C:\\Prog\\missing\\..\\x.ini", c + "/Prog/x.ini"},
      {L"C:\\a\\.\\.\\b\\.", c + "/a/b"},
      // A relative path keeps what climbs above the working directory.
      {L"a\\..\\..\\b", "../b"},
      {L"..\\..\\x", "../../x"},
      {L"a\\..", "."},
      // File calls see the text up to its first NUL; so does the resolution.
      {std::wstring(withNul, sizeof(withNul) / sizeof(withNul[0]) - 1), c + "/"},
      {L"", ""},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(platform::ToNativePath(test.windows), test.native) << test.native;
  }
  // The kernel would have reached the real /etc/passwd.
  root.WriteFile("drives/c/etc/passwd", "inside");
  EXPECT_EQ(root.ReadFile("drives/c/etc/passwd"), "inside");
  // The fopen reads back the 6 bytes written inside drives/c. The clamp therefore holds when the
  // native path actually reaches the file system.
  FILE* file = std::fopen(platform::ToNativePath(L"C:\\..\\..\\..\\etc\\passwd").c_str(), "rb");
  ASSERT_NE(file, nullptr);
  char text[8] = {};
  EXPECT_EQ(std::fread(text, 1, sizeof(text), file), 6u);
  std::fclose(file);
  EXPECT_STREQ(text, "inside");
}

TEST(WinPathTest, WindowsFormOfNativePathsRoundTrips) {
  struct Case {
    std::string native;
    std::wstring windows;
  };
  // Absolute native paths get Z: and backslashes, while relative ones stay relative. Each case is
  // also converted back, so the two functions undo each other for these forms, including a
  // trailing slash and UTF-8 text.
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
  // A character that is not a drive letter has no root and gives an empty string.
  EXPECT_EQ(platform::DriveRoot(L'C'), root.Native("drives/c"));
  EXPECT_EQ(platform::DriveRoot(L'z'), "/");
  EXPECT_EQ(platform::DriveRoot(L'1'), "");

  // Drive roots are read from the variable on each call, so changing it takes effect at once. A
  // trailing slash in the value does not double the separator before the letter.
  drives.Set("/elsewhere/disks/");
  EXPECT_EQ(platform::DriveRoot(L'd'), "/elsewhere/disks/d");
  EXPECT_EQ(platform::ToNativePath(L"D:\\x"), "/elsewhere/disks/d/x");

  // Without the variable the drives live under the platform root, the
  // parent of the program's directory.
  drives.Set(nullptr);
  // With the variable unset, the drives directory is found below the platform root, which is the
  // temporary root here.
  EXPECT_EQ(platform::PlatformRoot(), root.Root());
  EXPECT_EQ(platform::DriveRoot(L'c'), root.Native("drives/c"));
}

TEST(WinPathTest, DriveExistsWhenItsRootDirectoryExists) {
  TempPlatformRoot root;
  // Z: always exists as "/". Drive letters are matched without regard to case.
  EXPECT_TRUE(platform::DriveExists(L'c'));
  EXPECT_TRUE(platform::DriveExists(L'C'));
  EXPECT_TRUE(platform::DriveExists(L'Z'));
  EXPECT_FALSE(platform::DriveExists(L'D'));
  // An operator maps D: to a data disk with a symbolic link.
  std::filesystem::create_directories(root.Native("disk2"));
  // DriveExists follows the link. IsDriveRoot also accepts the link's target directory, so a root
  // is recognised through the path the link resolves to.
  std::filesystem::create_directory_symlink(root.Native("disk2"), root.Native("drives/d"));
  EXPECT_TRUE(platform::DriveExists(L'd'));
  EXPECT_TRUE(platform::IsDriveRoot(root.Native("disk2")));
}

TEST(WinPathTest, RecognisesDriveRoots) {
  TempPlatformRoot root;
  // A drive root is recognised whether or not the drive exists, and trailing slashes are ignored.
  // "drives/c/.." is not a root because it resolves to the drives directory. An empty path is
  // never a root.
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
    // Inside this block the temporary root sets the module path to Kelvane in its program
    // directory. ProgramDirW ends with a backslash, so names can be appended to it directly.
    EXPECT_EQ(platform::ModulePathNative(), root.ProgramDir() + "/Kelvane");
    EXPECT_EQ(platform::ModulePath(), root.ProgramDirW() + L"Kelvane");
    EXPECT_EQ(root.ProgramDirW().back(), L'\\');
    EXPECT_EQ(platform::ToNativePath(root.ProgramDirW() + L"..\\database.ini"),
              root.Root() + "/database.ini");
  }
  EXPECT_EQ(platform::ModulePathNative(),
            std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(platform::ModulePath(), platform::ToWindowsPath(platform::ModulePathNative()));
  EXPECT_EQ(platform::ModulePath().rfind(L"Z:\\", 0), 0u);
}

}  // namespace
