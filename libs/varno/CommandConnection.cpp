#include "libs/varno/CommandConnection.h"

#include <utility>

#include "libs/varno/SigpipeGuard.h"

namespace varno {

CommandConnection::CommandConnection(RedisAddress address) : address_(std::move(address)) {}

CommandConnection::~CommandConnection() { DropLocked(); }

bool CommandConnection::Connect() {
  std::lock_guard<std::mutex> lock(mutex_);
  SigpipeGuard guard;
  return ConnectLocked();
}

bool CommandConnection::Command(int argc, const char** argv, const size_t* argvlen, int expectedType) {
  std::lock_guard<std::mutex> lock(mutex_);
  SigpipeGuard guard;
  if (!ConnectLocked()) return false;
  auto* reply = static_cast<redisReply*>(redisCommandArgv(context_, argc, argv, argvlen));
  if (reply == nullptr) {  // I/O error or time-out: the context is unusable
    DropLocked();
    return false;
  }
  const bool ok = reply->type == expectedType;
  freeReplyObject(reply);
  return ok;
}

bool CommandConnection::ConnectLocked() {
  // A server that went away leaves an idle connection readable (EOF); reopen
  // it now rather than fail the command that would find out.
  if (context_ != nullptr && (context_->err != 0 || IsBroken(context_))) DropLocked();
  if (context_ == nullptr) context_ = OpenCommandContext(address_);
  return context_ != nullptr;
}

void CommandConnection::DropLocked() {
  if (context_ != nullptr) redisFree(context_);
  context_ = nullptr;
}

}  // namespace varno
