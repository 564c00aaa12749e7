// The shared temporary platform root (<root>/Kelvane/ is the program's
// directory, <root>/drives/c/ the only drive) with the two views the
// framework's tests need besides: Windows-form paths and existence.
#pragma once

#include <filesystem>
#include <string>

#include "platform/WinPath.h"
#include "tests/support/TempPlatformRoot.h"

class FrameworkTestRoot : public TempPlatformRoot {
 public:
  // Windows form of a path below the root.
  std::wstring Win(const std::string& relative) const {
    return platform::ToWindowsPath(Native(relative));
  }
  bool Exists(const std::string& relative) const {
    return std::filesystem::exists(Native(relative));
  }
};
