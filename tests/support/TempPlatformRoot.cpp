#include "tests/support/TempPlatformRoot.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "platform/WinPath.h"

namespace fs = std::filesystem;

TempPlatformRoot::TempPlatformRoot(const std::string& program) : program_(program) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && tmp[0] ? tmp : "/tmp";
  std::string templ = base + "/zorv-root-XXXXXX";
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  if (!::mkdtemp(name.data())) throw std::runtime_error("mkdtemp failed under " + base);
  root_ = name.data();
  ownerPid_ = static_cast<int>(::getpid());
  fs::create_directories(root_ + "/" + program_);
  fs::create_directories(root_ + "/drives/c");

  const char* drives = std::getenv("ZORV_DRIVES");
  hadDrives_ = drives != nullptr;
  if (drives) previousDrives_ = drives;
  ::setenv("ZORV_DRIVES", (root_ + "/drives").c_str(), 1);
  platform::SetModulePathForTests(ProgramDir() + "/" + program_);
}

TempPlatformRoot::~TempPlatformRoot() {
  if (static_cast<int>(::getpid()) != ownerPid_) return;
  platform::SetModulePathForTests(std::string());
  if (hadDrives_) {
    ::setenv("ZORV_DRIVES", previousDrives_.c_str(), 1);
  } else {
    ::unsetenv("ZORV_DRIVES");
  }
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

std::string TempPlatformRoot::ProgramDir() const { return root_ + "/" + program_; }

std::wstring TempPlatformRoot::ProgramDirW() const {
  return platform::ToWindowsPath(ProgramDir()) + L"\\";
}

std::string TempPlatformRoot::Native(const std::string& relative) const {
  return root_ + "/" + relative;
}

void TempPlatformRoot::WriteFile(const std::string& relative, const std::string& content) const {
  fs::path path = Native(relative);
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string TempPlatformRoot::ReadFile(const std::string& relative) const {
  std::ifstream in(Native(relative), std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}
