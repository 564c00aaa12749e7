// RedisServer: a real redis-server (/usr/bin/redis-server) for tests, on a
// free loopback port, in a fresh temporary directory, without persistence,
// optionally with a password. It talks to the server with hiredis directly, so
// it depends on nothing of the project.
//
//   RedisServer& redis = RedisServer::Shared();       // one per test program
//   ASSERT_TRUE(redis.IsRunning());
//   redis.Command({"HGET", "DEV_DATABASE", "STATISTIC"});
//
//   RedisServer own("secret");                        // or a private one,
//   ASSERT_TRUE(own.Start());                         // e.g. to Stop() and
//   own.Stop(); ASSERT_TRUE(own.Start());             // Start() it again
//
// The server is killed when the thread that started it exits (PR_SET_PDEATHSIG),
// so a crashed test leaves none behind: start it from the test's main thread.
// Not thread-safe, except Command, which any thread may call.
#ifndef ZORV_TESTS_SUPPORT_REDISSERVER_H
#define ZORV_TESTS_SUPPORT_REDISSERVER_H

#include <sys/types.h>

#include <string>
#include <vector>

class RedisServer {
 public:
  explicit RedisServer(std::string password = "");
  // Stops the server and removes its directory.
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Starts the server and waits (at most 10 s) until it answers PING. The
  // first start picks a free port (retrying on a collision); later starts
  // reuse it, so that clients reconnect to the same address. True when running.
  bool Start();
  // Stops the server (SIGTERM, SIGKILL after 5 s) and reaps it; its clients
  // see the connection close.
  void Stop();
  bool IsRunning() const;

  const char* Host() const { return "127.0.0.1"; }
  int Port() const { return port_; }
  const std::string& Password() const { return password_; }

  // Runs one command on a fresh connection (binary-safe arguments) and returns
  // the reply as text: a string, status or error reply as it stands (errors
  // begin with "ERR", "WRONGTYPE" ...), an integer in decimal, an array as its
  // elements joined by '\n', and "" for nil or when the server cannot be reached.
  std::string Command(const std::vector<std::string>& args) const;

  // One server without password for the whole test program, started on first
  // use and stopped at exit; check IsRunning() before use.
  static RedisServer& Shared();

 private:
  bool Launch();
  bool WaitUntilReady();

  std::string password_;
  std::string dir_;
  int port_ = 0;
  mutable pid_t pid_ = -1;
};

#endif
