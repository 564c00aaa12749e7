// A fresh temporary directory under $TMPDIR (or /tmp), removed with all it
// holds when the object goes. A forked child that inherits the object never
// removes its parent's directory. Header only.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

class TempDir {
 public:
  // Creates "<tmp>/<prefix>XXXXXX"; throws std::runtime_error when it cannot.
  explicit TempDir(const std::string& prefix) {
    const char* tmp = ::getenv("TMPDIR");
    const std::string base = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
    std::string pattern = base + "/" + prefix + "XXXXXX";
    if (::mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("mkdtemp failed under " + base);
    path_ = pattern;
    ownerPid_ = ::getpid();
  }
  ~TempDir() {
    if (::getpid() != ownerPid_) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Native path, no trailing slash.
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  pid_t ownerPid_ = 0;
};
