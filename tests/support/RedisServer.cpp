/*
 * Runs a real redis-server as a child process. Start makes the temporary directory once, then
 * Launch forks and execs the server with persistence off and its log in that directory.
 * WaitUntilReady then polls PING, and on failure Start retries on other free ports and prints the
 * log. Stop sends SIGTERM, then SIGKILL, and reaps the child; IsRunning reaps a child that exited
 * by itself. Command opens a fresh RedisConnection for each call and turns the reply into text.
 */
#include "tests/support/RedisServer.h"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>
#include <utility>

#include "tests/support/LoopbackPort.h"
#include "tests/support/RedisConnection.h"
#include "tests/support/TestFiles.h"

namespace {

constexpr const char* kRedisServerPath = "/usr/bin/redis-server";
constexpr int kPortAttempts = 5;
constexpr auto kReadyTimeout = std::chrono::seconds(10);
constexpr auto kStopTimeout = std::chrono::seconds(5);
constexpr auto kPollInterval = std::chrono::milliseconds(5);

std::string MakeTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zorv-redis-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place. An empty result makes Start return false.
  return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

// Nested arrays recurse, so an array of "a" and 3 gives "a\n3". Nil and other types give "".
std::string ReplyText(const redisReply* reply) {
  switch (reply->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR:
      return std::string(reply->str, reply->len);
    case REDIS_REPLY_INTEGER:
      return std::to_string(reply->integer);
    case REDIS_REPLY_ARRAY: {
      std::string text;
      for (size_t i = 0; i < reply->elements; ++i) {
        if (i > 0) text += '\n';
        text += ReplyText(reply->element[i]);
      }
      return text;
    }
    default:
      return std::string();
  }
}

}  // namespace

RedisServer::RedisServer(std::string password) : password_(std::move(password)) {}

RedisServer::~RedisServer() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

RedisServer& RedisServer::Shared() {
  // Function-local statics are initialised once, even across threads. The destructor runs at exit
  // and stops the server.
  static RedisServer server;
  static const bool started = server.Start();
  (void)started;
  return server;
}

bool RedisServer::Start() {
  if (IsRunning()) return true;
  if (dir_.empty()) dir_ = MakeTempDir();
  if (dir_.empty()) return false;
  // A port kept from an earlier start is reused without retries, so clients reconnect to the same
  // address.
  if (port_ != 0) return Launch() && WaitUntilReady();
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    port_ = FreeLoopbackPort();
    if (port_ != 0 && Launch() && WaitUntilReady()) return true;
    // Reaps a child that started but never answered PING before the next port is tried.
    Stop();
  }
  port_ = 0;
  std::cerr << "RedisServer: redis-server did not start; its log:\n"
            << ReadFileText(dir_ + "/redis.log");
  return false;
}

void RedisServer::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
  // waitpid with WNOHANG returns 0 while the child still runs.
  while (waitpid(pid_, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  pid_ = -1;
}

bool RedisServer::IsRunning() const {
  if (pid_ <= 0) return false;
  if (waitpid(pid_, nullptr, WNOHANG) == 0) return true;
  // pid_ is mutable so this const check can record that the child was already reaped.
  pid_ = -1;  // it exited by itself
  return false;
}

std::string RedisServer::Command(const std::vector<std::string>& args) const {
  RedisConnection connection(Host(), port_, password_);
  redisReply* reply = connection.Run(args);
  if (reply == nullptr) return std::string();
  std::string text = ReplyText(reply);
  freeReplyObject(reply);
  return text;
}

bool RedisServer::Launch() {
  std::vector<std::string> args = {kRedisServerPath, "--bind", Host(), "--port", std::to_string(port_),
                                   "--dir", dir_, "--save", "", "--appendonly", "no",
                                   "--daemonize", "no", "--logfile", dir_ + "/redis.log"};
  if (!password_.empty()) {
    args.push_back("--requirepass");
    args.push_back(password_);
  }
  // The argument array is built before fork, so the child does not allocate.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // O_CLOEXEC keeps this descriptor out of the exec'd server. The dup2 copies on 1 and 2 lack the
  // flag and stay open.
  const int out = open((dir_ + "/redis.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // The child compares this with getppid. If the parent died before prctl, the death signal would
  // never come, so the child exits.
  const pid_t parent = getpid();

  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    if (out >= 0) {
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
    }
    // Inherited client sockets would keep connections of the test alive.
    close_range(3, UINT_MAX, 0);
    // execv returns only on failure. _exit then skips the parent's atexit handlers and stdio
    // buffers.
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (out >= 0) close(out);
  if (pid < 0) return false;
  pid_ = pid;
  return true;
}

bool RedisServer::WaitUntilReady() {
  const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!IsRunning()) return false;  // e.g. the port was taken meanwhile
    // While the server is not yet listening, Command returns "", so the loop waits and polls
    // again.
    if (Command({"PING"}) == "PONG") return true;
    std::this_thread::sleep_for(kPollInterval);
  }
  return false;
}
