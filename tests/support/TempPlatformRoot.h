// A fresh platform root for one test: a temporary directory holding
// <root>/<program>/ and <root>/drives/c/, with the module path pointed at
// <root>/<program>/<program> and ZORV_DRIVES at <root>/drives for the
// helper's lifetime. Everything is removed, and the previous module path and
// ZORV_DRIVES restored, on destruction. Create it on the test's main thread
// before starting threads (it changes the environment).
#pragma once

#include <string>

#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

class TempPlatformRoot {
 public:
  explicit TempPlatformRoot(const std::string& program = "Kelvane");
  ~TempPlatformRoot();
  TempPlatformRoot(const TempPlatformRoot&) = delete;
  TempPlatformRoot& operator=(const TempPlatformRoot&) = delete;

  // Native root directory (no trailing slash).
  const std::string& Root() const { return dir_.Path(); }
  // Root directory in Windows form with a trailing backslash ("Z:\tmp\...\").
  std::wstring RootW() const;
  // Native program directory (no trailing slash).
  std::string ProgramDir() const;
  // Program directory in Windows form with a trailing backslash ("Z:\tmp\...\Kelvane\").
  std::wstring ProgramDirW() const;
  // Native path of a path relative to the root ("drives/c/x", "database.ini").
  std::string Native(const std::string& relative) const;
  // Writes (creating parent directories) or reads a file below the root.
  void WriteFile(const std::string& relative, const std::string& content) const;
  std::string ReadFile(const std::string& relative) const;

 private:
  TempDir dir_{"zorv-root-"};  // a forked child never removes its parent's root
  std::string program_;
  ScopedEnv drives_{"ZORV_DRIVES"};
  int ownerPid_ = 0;
};
