/*
 * Keeps one hiredis connection and opens it only when needed. Run and Publish call Connect, which
 * reuses an open context or opens a new one with 2 s timeouts, then sends AUTH when a password is
 * set. A failure in connecting, authorising or sending frees the context through Drop, so the next
 * call connects again.
 */
#include "tests/support/RedisConnection.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <utility>

RedisConnection::RedisConnection(std::string host, int port, std::string password)
    : host_(std::move(host)), port_(port), password_(std::move(password)) {}

RedisConnection::~RedisConnection() { Drop(); }

bool RedisConnection::Connect() {
  if (context_ != nullptr) return true;
  const timeval timeout{2, 0};
  context_ = redisConnectWithTimeout(host_.c_str(), port_, timeout);
  // redisConnectWithTimeout limits only the connect. redisSetTimeout limits every later read and
  // write, so a frozen server makes a command fail after 2 s instead of blocking it.
  if (context_ == nullptr || context_->err != 0 || redisSetTimeout(context_, timeout) != REDIS_OK) {
    Drop();
    return false;
  }
  if (password_.empty()) return true;
  // %b takes a pointer and a length, so the password goes as one argument even if it holds spaces.
  auto* auth = static_cast<redisReply*>(
      redisCommand(context_, "AUTH %b", password_.data(), password_.size()));
  // An error reply counts as not authorised and drops the context, so the next Run tries again.
  const bool authorised = auth != nullptr && auth->type != REDIS_REPLY_ERROR;
  if (auth != nullptr) freeReplyObject(auth);
  if (!authorised) Drop();
  return authorised;
}

void RedisConnection::Drop() {
  if (context_ != nullptr) redisFree(context_);
  context_ = nullptr;
}

redisReply* RedisConnection::Run(const std::vector<std::string>& args) {
  if (!Connect()) return nullptr;
  // The pointers point into the caller's strings, which live through the call. Lengths go
  // separately, so arguments may hold any bytes.
  std::vector<const char*> argv;
  std::vector<size_t> argvlen;
  for (const auto& arg : args) {
    argv.push_back(arg.data());
    argvlen.push_back(arg.size());
  }
  auto* reply = static_cast<redisReply*>(
      redisCommandArgv(context_, static_cast<int>(argv.size()), argv.data(), argvlen.data()));
  if (reply == nullptr) Drop();  // the connection is unusable after an error
  return reply;
}

long long RedisConnection::Publish(const std::string& channel, const std::string& message) {
  redisReply* reply = Run({"PUBLISH", channel, message});
  if (reply == nullptr) return -1;
  // A reply that is not an integer, such as an error, also gives -1.
  const long long receivers = reply->type == REDIS_REPLY_INTEGER ? reply->integer : -1;
  freeReplyObject(reply);
  return receivers;
}
