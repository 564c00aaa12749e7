// A named mutex held by one owner for as long as it keeps it: the cache
// server's single console instance. The name is bound as an abstract-namespace
// Unix socket, which the kernel releases when the socket is closed or the
// process ends, so a crash leaves nothing behind. Abstract names are
// machine-wide (per network namespace), as a global Windows name is; when the
// environment variable ZORV_MUTEX_SCOPE is set, its value is put in front of
// every name, so that tests run side by side with each other and with an
// installed program.
//
// Create answers kAlreadyExists when another holder has the name and kFailed
// for any other failure (errno tells the cause); after either, nothing is
// held. Not locked: one object belongs to one thread at a time.
#pragma once

#include <string>

namespace platform {

class NamedMutex {
 public:
  enum class Result {
    kCreated,        // this object holds the name now
    kAlreadyExists,  // another holder has it
    kFailed,         // empty or too long, or no socket could be made
  };

  NamedMutex() = default;
  // Releases the name when it is held.
  ~NamedMutex();

  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Takes the name (UTF-8, at most 107 bytes with the scope). An object that
  // already holds a name releases it first.
  Result Create(const std::wstring& name);
  // Releases the name; nothing when none is held.
  void Close();
  bool IsHeld() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace platform
