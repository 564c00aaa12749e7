// CommandConnection: the object behind a VARNO_StartEx handle. One hiredis
// connection used for single commands; it is (re)opened lazily, with one
// connection attempt per call, so a server that is down at start or restarts
// later is reached again without caller action. Any thread may call Command;
// calls are serialised by the object's mutex.
#ifndef VARNO_COMMANDCONNECTION_H
#define VARNO_COMMANDCONNECTION_H

#include <hiredis.h>

#include <cstddef>
#include <mutex>

#include "libs/varno/RedisLink.h"

namespace varno {

class CommandConnection {
 public:
  explicit CommandConnection(RedisAddress address);
  ~CommandConnection();
  CommandConnection(const CommandConnection&) = delete;
  CommandConnection& operator=(const CommandConnection&) = delete;

  // Makes sure a connection is open (one attempt when there is none); true when open.
  bool Connect();

  // Runs one command of argc binary-safe arguments. True when the server
  // answered with a reply of expectedType; a lost connection is dropped and
  // reopened by the next call.
  bool Command(int argc, const char** argv, const size_t* argvlen, int expectedType);

 private:
  bool ConnectLocked();
  void DropLocked();

  const RedisAddress address_;
  std::mutex mutex_;
  redisContext* context_ = nullptr;
};

}  // namespace varno

#endif
