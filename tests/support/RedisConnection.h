// RedisConnection: one connection to a Redis server kept open for many
// commands, as a gateway publishing under load keeps its own; with AUTH when
// a password is given. A command that finds the server gone drops the
// connection, and the next one connects again. Uses hiredis directly.
// One object belongs to one thread.
#pragma once

#include <string>
#include <vector>

struct redisContext;
struct redisReply;

class RedisConnection {
 public:
  RedisConnection(std::string host, int port, std::string password);
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // Runs one command (binary-safe arguments); the reply, which the caller
  // frees with freeReplyObject, or null when the server cannot be reached.
  redisReply* Run(const std::vector<std::string>& args);
  // PUBLISH: the number of subscribers that got the message, -1 when the
  // server could not be reached or refused the command.
  long long Publish(const std::string& channel, const std::string& message);

 private:
  bool Connect();
  void Drop();

  std::string host_;
  int port_;
  std::string password_;
  redisContext* context_ = nullptr;
};
