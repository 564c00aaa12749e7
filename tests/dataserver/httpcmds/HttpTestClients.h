// Clients for the HTTP transport tests: Debian's curl run as a child process
// (status, header lines and body of one GET), and a raw loopback socket for
// what curl cannot send (websocket frames, absurd requests). Header only;
// each object is used from one thread.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"
#include "tests/support/TestFiles.h"

extern char** environ;

namespace httptest {

struct CurlReply {
  int exitCode = -1;
  int status = 0;
  std::vector<std::string> headerLines;  // status line first, without "\r\n"
  std::string body;

  // The value of the first header of that name (exact spelling); empty when absent.
  std::string Header(const std::string& name) const {
    for (const std::string& line : headerLines) {
      if (line.compare(0, name.size() + 2, name + ": ") == 0) return line.substr(name.size() + 2);
    }
    return "";
  }
};

// curl -s -S <args...> <url>: waits for it and reads what it wrote.
inline CurlReply Curl(const std::string& url, const std::vector<std::string>& args = {}) {
  TempDir dir("zorv-curl-");
  const std::string headers = dir.Path() + "/headers";
  const std::string body = dir.Path() + "/body";
  const std::string out = dir.Path() + "/out";
  std::vector<std::string> argStore = {"curl", "-s", "-S", "--max-time", "30", "-D", headers,
                                       "-o", body, "-w", "%{http_code}"};
  argStore.insert(argStore.end(), args.begin(), args.end());
  argStore.push_back(url);
  std::vector<char*> argv;
  for (std::string& arg : argStore) argv.push_back(&arg[0]);
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  CurlReply reply;
  pid_t pid = -1;
  if (posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    reply.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  reply.status = std::atoi(ReadFileText(out).c_str());
  for (std::string line : SplitLines(ReadFileText(headers))) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) reply.headerLines.push_back(line);
  }
  reply.body = ReadFileText(body);
  return reply;
}

// A connected TCP socket to 127.0.0.1:port, from 127.0.0.1 or from another
// loopback address (`source`, e.g. "127.0.0.2": another client's address),
// with a receive buffer of `receiveBuffer` bytes (0: the system's, which
// grows with the reader's pace); -1 when it could not connect.
inline int ConnectToLoopback(uint16_t port, const char* source = nullptr, int receiveBuffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && receiveBuffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
  if (fd >= 0 && source != nullptr) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source, &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

// A TCP connection to 127.0.0.1:port, from 127.0.0.1 or from another
// loopback address (`source`).
class RawClient {
 public:
  explicit RawClient(uint16_t port, const char* source = nullptr)
      : fd_(ConnectToLoopback(port, source)) {}
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return fd_ >= 0; }

  // False when not everything could be sent.
  bool Send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads until `count` bytes have come in total, the peer closes, or the
  // limit passes; everything read so far.
  std::string ReadAtLeast(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (input_.size() < count && !closed_) {
      if (!ReadSome(deadline)) break;
    }
    return input_;
  }

  // Reads until the text holds `marker`; the text up to and including it
  // (taken out of the input), or everything read when it never came.
  std::string ReadUntil(const std::string& marker,
                        std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    size_t at;
    while ((at = input_.find(marker)) == std::string::npos && !closed_) {
      if (!ReadSome(deadline)) break;
    }
    if (at == std::string::npos) return input_;
    std::string head = input_.substr(0, at + marker.size());
    input_.erase(0, at + marker.size());
    return head;
  }

  // Takes `count` bytes of what was read (fewer when fewer came).
  std::string Take(size_t count) {
    ReadAtLeast(count);
    std::string head = input_.substr(0, count);
    input_.erase(0, head.size());
    return head;
  }

  // True when the peer closes within the limit (what came before is dropped).
  bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!closed_) {
      if (!ReadSome(deadline)) return closed_;
      input_.clear();
    }
    return true;
  }

 private:
  bool ReadSome(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd watched = {fd_, POLLIN, 0};
    if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    input_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string input_;
  bool closed_ = false;
};

}  // namespace httptest
