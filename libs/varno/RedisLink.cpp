/*
 * Opens the two kinds of hiredis connections and polls a socket together with a wake-up
 * descriptor. OpenCommandContext builds a blocking context with time-outs and runs AUTH and SELECT
 * blocking. OpenSubscriberContext builds a non-blocking context whose connect and handshake are
 * each awaited through PollWithWake, so the owner of wakeFd can cut them short. IsBroken is a
 * zero-timeout poll on an idle command context.
 */
#include "libs/varno/RedisLink.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

namespace varno {

namespace {

constexpr int kConnectTimeoutMs = 1000;
constexpr int kReplyTimeoutMs = 2000;

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Clamped at 0 because a negative poll timeout would wait without limit once the deadline has
  // passed.
  return left > 0 ? static_cast<int>(left) : 0;
}

// A null reply means an I/O error or time-out, so it counts as a failure just like an error reply.
bool IsErrorReply(const redisReply* reply) { return reply == nullptr || reply->type == REDIS_REPLY_ERROR; }

// Runs AUTH and SELECT on a blocking connection.
bool HandshakeBlocking(redisContext* c, const RedisAddress& address) {
  // AUTH goes first because a server that requires a password refuses SELECT before it.
  if (!address.password.empty()) {
    auto* reply = static_cast<redisReply*>(redisCommand(c, "AUTH %s", address.password.c_str()));
    const bool failed = IsErrorReply(reply);
    if (reply != nullptr) freeReplyObject(reply);
    if (failed) return false;
  }
  if (address.db != 0) {
    auto* reply = static_cast<redisReply*>(redisCommand(c, "SELECT %d", address.db));
    const bool failed = IsErrorReply(reply);
    if (reply != nullptr) freeReplyObject(reply);
    if (failed) return false;
  }
  return true;
}

// Sends AUTH and SELECT on a non-blocking connection and reads their replies.
bool HandshakeNonBlocking(redisContext* c, const RedisAddress& address, int wakeFd) {
  int expected = 0;
  if (!address.password.empty()) {
    if (redisAppendCommand(c, "AUTH %s", address.password.c_str()) != REDIS_OK) return false;
    ++expected;
  }
  if (address.db != 0) {
    if (redisAppendCommand(c, "SELECT %d", address.db) != REDIS_OK) return false;
    ++expected;
  }
  // One deadline covers both writing the commands and reading all of their replies.
  const auto deadline = Clock::now() + std::chrono::milliseconds(kReplyTimeoutMs);
  bool woken = false;
  for (int done = 0; !done;) {
    if (redisBufferWrite(c, &done) != REDIS_OK) return false;
    // Fails when the poll times out or the wake-up fires, since both make PollWithWake return 0.
    if (!done && !(PollWithWake(c->fd, POLLOUT, wakeFd, MsLeft(deadline), &woken) & (POLLOUT | POLLERR | POLLHUP)))
      return false;
  }
  while (expected > 0) {
    void* reply = nullptr;
    if (redisGetReplyFromReader(c, &reply) != REDIS_OK) return false;
    // A null reply with REDIS_OK means no complete reply is buffered yet, so the code below polls
    // and reads more.
    if (reply != nullptr) {
      const bool failed = IsErrorReply(static_cast<redisReply*>(reply));
      freeReplyObject(reply);
      if (failed) return false;
      --expected;
      continue;
    }
    if (!(PollWithWake(c->fd, POLLIN, wakeFd, MsLeft(deadline), &woken) & (POLLIN | POLLERR | POLLHUP)))
      return false;
    if (redisBufferRead(c) != REDIS_OK) return false;
  }
  return true;
}

}  // namespace

redisContext* OpenCommandContext(const RedisAddress& address) {
  // Splits milliseconds into seconds and microseconds: 1000 ms gives {1, 0}.
  const timeval connectTimeout{kConnectTimeoutMs / 1000, (kConnectTimeoutMs % 1000) * 1000};
  redisContext* c = redisConnectWithTimeout(address.host.c_str(), address.port, connectTimeout);
  if (c == nullptr) return nullptr;
  const timeval ioTimeout{kReplyTimeoutMs / 1000, (kReplyTimeoutMs % 1000) * 1000};
  if (c->err != 0 || redisSetTimeout(c, ioTimeout) != REDIS_OK || redisEnableKeepAlive(c) != REDIS_OK ||
      !HandshakeBlocking(c, address)) {
    redisFree(c);
    return nullptr;
  }
  return c;
}

redisContext* OpenSubscriberContext(const RedisAddress& address, int wakeFd) {
  redisContext* c = redisConnectNonBlock(address.host.c_str(), address.port);
  if (c == nullptr) return nullptr;
  bool ok = c->err == 0;
  if (ok) {
    bool woken = false;
    // A non-blocking connect signals completion by making the socket writable, even when it
    // failed, so SO_ERROR is checked next.
    ok = (PollWithWake(c->fd, POLLOUT, wakeFd, kConnectTimeoutMs, &woken) & (POLLOUT | POLLERR | POLLHUP)) != 0;
  }
  if (ok) {
    int error = 0;
    socklen_t size = sizeof(error);
    ok = getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
  ok = ok && redisEnableKeepAlive(c) == REDIS_OK && HandshakeNonBlocking(c, address, wakeFd);
  if (!ok) {
    redisFree(c);
    return nullptr;
  }
  return c;
}

bool IsBroken(const redisContext* context) {
  pollfd p{context->fd, POLLIN, 0};
  // poll returns 1 when any event is reported on the socket and -1 on a poll error; either one
  // counts as broken.
  return poll(&p, 1, 0) != 0;  // input, hang-up or a poll error: not usable
}

short PollWithWake(int fd, short events, int wakeFd, int timeoutMs, bool* woken) {
  pollfd fds[2];
  nfds_t n = 0;
  int fdIndex = -1;
  int wakeIndex = -1;
  if (fd >= 0) {
    fdIndex = static_cast<int>(n);
    fds[n++] = pollfd{fd, events, 0};
  }
  if (wakeFd >= 0) {
    wakeIndex = static_cast<int>(n);
    fds[n++] = pollfd{wakeFd, POLLIN, 0};
  }
  *woken = false;
  int rc;
  do {
    rc = poll(fds, n, timeoutMs);
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return 0;
  // A wake-up takes precedence: the caller gets 0 even when fd was ready too.
  if (wakeIndex >= 0 && fds[wakeIndex].revents != 0) {
    *woken = true;
    return 0;
  }
  return fdIndex >= 0 ? fds[fdIndex].revents : 0;
}

}  // namespace varno
