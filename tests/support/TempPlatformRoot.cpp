/*
 * Lays out a per-test platform root: the constructor creates the program directory and drives/c
 * under a temporary directory, points ZORV_DRIVES at drives and the module path at the program
 * file, and the destructor clears that module path. Path helpers join relative paths onto the
 * root.
 */
#include "tests/support/TempPlatformRoot.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "platform/WinPath.h"
#include "tests/support/TestFiles.h"

namespace fs = std::filesystem;

TempPlatformRoot::TempPlatformRoot(const std::string& program) : program_(program) {
  // Recorded so that a forked child's destructor leaves the module path alone.
  ownerPid_ = static_cast<int>(::getpid());
  fs::create_directories(Root() + "/" + program_);
  fs::create_directories(Root() + "/drives/c");
  drives_.Set((Root() + "/drives").c_str());
  platform::SetModulePathForTests(ProgramDir() + "/" + program_);
}

TempPlatformRoot::~TempPlatformRoot() {
  if (static_cast<int>(::getpid()) != ownerPid_) return;
  platform::SetModulePathForTests(std::string());
}

std::string TempPlatformRoot::ProgramDir() const { return Root() + "/" + program_; }

std::wstring TempPlatformRoot::RootW() const { return platform::ToWindowsPath(Root()) + L"\\"; }

std::wstring TempPlatformRoot::ProgramDirW() const {
  return platform::ToWindowsPath(ProgramDir()) + L"\\";
}

std::string TempPlatformRoot::Native(const std::string& relative) const {
  return Root() + "/" + relative;
}

void TempPlatformRoot::WriteFile(const std::string& relative, const std::string& content) const {
  fs::path path = Native(relative);
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // A failed open also leaves the stream failed, so this single check covers both an open and a
  // write that did not succeed.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string TempPlatformRoot::ReadFile(const std::string& relative) const {
  return ReadFileText(Native(relative));
}
