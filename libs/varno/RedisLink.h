// RedisLink: opening hiredis connections the way the command and the
// subscription handles need them, and polling a connection together with a
// wake-up descriptor. Free functions; each call touches only the context it is
// given, so they are safe wherever the caller owns that context.
#ifndef VARNO_REDISLINK_H
#define VARNO_REDISLINK_H

#include <hiredis.h>

#include <string>

namespace varno {

// Where a handle connects to, as given by the caller.
struct RedisAddress {
  std::string host;
  int port = 0;
  std::string password;  // AUTH when not empty
  int db = 0;            // SELECT when not 0
};

// A blocking connection for commands: connect time-out 1 s, reads and writes
// time out after 2 s, TCP keep-alive on, AUTH and SELECT done. Null on failure.
redisContext* OpenCommandContext(const RedisAddress& address);

// A non-blocking connection for a subscription: the connect and the replies
// to AUTH and SELECT are awaited with poll (1 s for the connect, 2 s for the
// replies), together with wakeFd. Null on failure, and also as soon as wakeFd
// becomes readable (its owner wants to stop; the wake-up is not consumed).
redisContext* OpenSubscriberContext(const RedisAddress& address, int wakeFd);

// True when an idle blocking connection has input or a hang-up although no
// reply is due: the server has closed it, so the next command would fail.
bool IsBroken(const redisContext* context);

// Waits at most timeoutMs (-1: no limit) until fd (when >= 0) has one of
// events or wakeFd (when >= 0) is readable. Returns the events seen on fd
// (0 on time-out or when only wakeFd fired); *woken tells whether wakeFd fired.
short PollWithWake(int fd, short events, int wakeFd, int timeoutMs, bool* woken);

}  // namespace varno

#endif
