// One environment variable changed for a test's scope and put back as it was
// (value or absence) when the scope ends. Header only; change the environment
// on the test's main thread before starting threads.
#pragma once

#include <stdlib.h>

#include <string>
#include <utility>

class ScopedEnv {
 public:
  // Remembers the variable; Set changes it later.
  explicit ScopedEnv(std::string name) : name_(std::move(name)) {
    const char* old = ::getenv(name_.c_str());
    had_ = old != nullptr;
    if (had_) old_ = old;
  }
  // Remembers the variable and sets it to `value` (nullptr removes it).
  ScopedEnv(std::string name, const char* value) : ScopedEnv(std::move(name)) { Set(value); }
  ~ScopedEnv() { Restore(); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Sets the variable to `value`; nullptr removes it.
  void Set(const char* value) {
    if (value != nullptr) {
      ::setenv(name_.c_str(), value, 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  // Puts back the value (or absence) the variable had at construction.
  void Restore() { Set(had_ ? old_.c_str() : nullptr); }

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};
