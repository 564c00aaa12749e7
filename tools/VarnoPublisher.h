// A publishing client of the operator tools over libvarno, the Redis client
// library that the programs load: the library is loaded at run time from
// beside the tool (or from $VARNO_LIB), one command connection is opened, and
// binary messages are published on a channel. One object belongs to one
// thread.
#pragma once

#include <string>

#include "libs/varno/Varno.h"

class VarnoPublisher {
 public:
  VarnoPublisher() = default;
  // Closes the connection and unloads the library.
  ~VarnoPublisher();
  VarnoPublisher(const VarnoPublisher&) = delete;
  VarnoPublisher& operator=(const VarnoPublisher&) = delete;

  // Loads the library and connects (AUTH when the password is not empty).
  // False with Error() telling why.
  bool Connect(const std::string& host, int port, const std::string& password);
  // PUBLISH channel <message bytes>; false with Error() telling why.
  bool Publish(const std::string& channel, const std::string& message);
  const std::string& Error() const { return error_; }

  // Where the library is looked for: $VARNO_LIB, else beside this program.
  static std::string LibraryPath();

 private:
  void Close();

  void* module_ = nullptr;
  bool initialised_ = false;
  void* handle_ = nullptr;
  PFN_VARNO_Free free_ = nullptr;
  PFN_VARNO_Stop stop_ = nullptr;
  PFN_VARNO_PublishBin publish_ = nullptr;
  std::string error_;
};
