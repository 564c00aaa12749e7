/*
 * Tests how xApplication reports the program's path and directory in wide and narrow form.
 * FrameworkTestRoot points the program path at a temporary root, the value is read once per object
 * and cached, and an overlong path gives empty results.
 */
#include "framework/xApplication.h"

#include <gtest/gtest.h>

#include <string>

#include "FrameworkTestRoot.h"
#include "platform/WinPath.h"

namespace {

TEST(xApplicationTest, PathAndDirectoryOfTheProgram) {
  FrameworkTestRoot root;
  xApplication application;
  const std::wstring path = root.Win("Kelvane/Kelvane");
  // Copying each wide character into a char is only correct because these temporary paths are
  // ASCII.
  const std::string narrowPath(path.begin(), path.end());  // /tmp paths are ASCII
  EXPECT_EQ(application.GetModuleFilePath(), path);
  EXPECT_EQ(application.GetModuleDirectory(), root.ProgramDirW());
  EXPECT_EQ(application.GetModuleFilePathA(), narrowPath);
  // 7 is the length of the file name "Kelvane", so the narrow directory keeps its trailing
  // backslash, just as ProgramDirW does.
  EXPECT_EQ(application.GetModuleDirectoryA(), narrowPath.substr(0, narrowPath.size() - 7));
}

TEST(xApplicationTest, PathIsReadOnceAndCached) {
  FrameworkTestRoot root;
  xApplication application;
  const std::wstring first = application.GetModuleDirectory();
  // Changing the module path after the first read leaves this object's cached value alone, while a
  // new object reads the new path.
  platform::SetModulePathForTests(root.Native("Trossel/Trossel"));
  EXPECT_EQ(application.GetModuleDirectory(), first);
  EXPECT_EQ(xApplication().GetModuleDirectory(), root.Win("Trossel") + L"\\");
}

TEST(xApplicationTest, OverlongPathIsNoPath) {
  FrameworkTestRoot root;
  // A directory name of 300 characters makes the path longer than the platform accepts, and every
  // getter then gives an empty text.
  platform::SetModulePathForTests(root.Native(std::string(300, 'd') + "/Kelvane"));
  xApplication application;
  EXPECT_EQ(application.GetModuleFilePath(), L"");
  EXPECT_EQ(application.GetModuleDirectory(), L"");
  EXPECT_EQ(application.GetModuleFilePathA(), "");
}

TEST(xApplicationTest, NarrowPathIsInTheSystemCodePage) {
  // The root directory and the program file are both named with this UTF-8 name on disk, while the
  // narrow path must come back in GBK under the Z: drive.
  TempPlatformRoot root("\xE8\xBD\xA6");  // "车" in UTF-8 on disk
  const std::string path = xApplication().GetModuleFilePathA();
  // "车" is B3 B5 in GBK; it appears twice: directory and file name.
  EXPECT_NE(path.find("\\\xB3\xB5\\\xB3\xB5"), std::string::npos) << path;
  EXPECT_EQ(path.rfind("Z:\\", 0), 0u);
}

}  // namespace
