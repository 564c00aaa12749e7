// Clients for the HTTP transport tests: Debian's curl run as a child process
// (status, header lines and body of one GET), a raw loopback socket for
// what curl cannot send (websocket frames, absurd requests), and a flood of
// clients that ask again as soon as they are answered. Header only; each
// object is used from one thread.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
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
// grows with the reader's pace) and segments of at most `segment` bytes (0:
// the loopback's); -1 when it could not connect.
inline int ConnectToLoopback(uint16_t port, const char* source = nullptr, int receiveBuffer = 0,
                             int segment = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && segment > 0)
    ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof(segment));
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
// loopback address (`source`). A `narrow` client announces small segments and
// keeps a small receive buffer, as over a slow link, so that what it leaves
// unread waits in the server rather than in the kernel's buffers of the
// loopback.
class RawClient {
 public:
  explicit RawClient(uint16_t port, const char* source = nullptr, bool narrow = false)
      : fd_(ConnectToLoopback(port, source, narrow ? 4096 : 0, narrow ? 536 : 0)) {}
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

// Clients on keep-alive connections from other loopback addresses, each
// asking for `path` and asking again as soon as its reply has come whole;
// one not answered within `patience` (or whose connection ends) asks again
// on a new connection. Client i comes from sources[i % sources.size()].
// A thread of its own runs them until the flood is destroyed; the counts may
// be read meanwhile.
class RequestFlood {
 public:
  struct Counts {
    uint64_t served = 0;        // any reply but 503
    uint64_t refusedAtOnce = 0;  // 503 within a second of the request
    uint64_t refusedLate = 0;    // 503 later
    uint64_t unanswered = 0;     // no whole reply within the patience, or the connection ended
  };

  RequestFlood(uint16_t port, std::vector<std::string> sources, size_t clients, std::string path,
               std::chrono::milliseconds patience)
      : port_(port), sources_(std::move(sources)), clients_(clients),
        request_("GET " + path + " HTTP/1.1\r\nHost: k\r\n\r\n"), patience_(patience),
        thread_([this] { Run(); }) {}
  ~RequestFlood() {
    stop_ = true;
    thread_.join();
  }
  RequestFlood(const RequestFlood&) = delete;
  RequestFlood& operator=(const RequestFlood&) = delete;

  Counts Get() const {
    Counts counts;
    counts.served = served_;
    counts.refusedAtOnce = refusedAtOnce_;
    counts.refusedLate = refusedLate_;
    counts.unanswered = unanswered_;
    return counts;
  }
  uint64_t Replies() const { return served_ + refusedAtOnce_ + refusedLate_; }

 private:
  struct Client {
    int fd = -1;
    std::string source;
    std::string input;
    std::chrono::steady_clock::time_point asked;
  };

  void Ask(Client& client) {
    if (client.fd < 0) {
      client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, client.source.c_str(), &local.sin_addr);
      sockaddr_in remote{};
      remote.sin_family = AF_INET;
      remote.sin_port = htons(port_);
      remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (client.fd >= 0 &&
          (::bind(client.fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
           ::connect(client.fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0)) {
        ::close(client.fd);
        client.fd = -1;
      }
    }
    client.input.clear();
    client.asked = std::chrono::steady_clock::now();
    if (client.fd >= 0 &&
        ::send(client.fd, request_.data(), request_.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request_.size())) {
      ::close(client.fd);
      client.fd = -1;
    }
  }

  // Counts the reply when it has come whole; true then.
  bool TakeReply(Client& client) {
    const size_t head = client.input.find("\r\n\r\n");
    if (head == std::string::npos) return false;
    const char* length = std::strstr(client.input.c_str(), "Content-Length: ");
    const size_t body = length != nullptr && length < client.input.c_str() + head
                            ? std::strtoul(length + 16, nullptr, 10) : 0;
    if (client.input.size() < head + 4 + body) return false;
    if (client.input.compare(0, 13, "HTTP/1.1 503 ") != 0)
      ++served_;
    else if (std::chrono::steady_clock::now() - client.asked < std::chrono::seconds(1))
      ++refusedAtOnce_;
    else
      ++refusedLate_;
    return true;
  }

  void Run() {
    std::vector<Client> clients(clients_);
    for (size_t i = 0; i < clients.size(); ++i) {
      clients[i].source = sources_[i % sources_.size()];
      Ask(clients[i]);
    }
    std::vector<pollfd> watched;
    char chunk[65536];
    while (!stop_) {
      watched.clear();
      for (const Client& client : clients) watched.push_back(pollfd{client.fd, POLLIN, 0});
      if (::poll(watched.data(), watched.size(), 20) < 0) break;
      const auto now = std::chrono::steady_clock::now();
      for (size_t i = 0; i < clients.size(); ++i) {
        Client& client = clients[i];
        bool again = client.fd < 0 || now - client.asked > patience_;
        if (!again && watched[i].revents != 0) {
          const ssize_t n = ::recv(client.fd, chunk, sizeof(chunk), MSG_DONTWAIT);
          if (n > 0) {
            client.input.append(chunk, static_cast<size_t>(n));
            if (TakeReply(client)) {
              Ask(client);
              continue;
            }
          } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            again = true;
          }
        }
        if (!again) continue;
        ++unanswered_;
        if (client.fd >= 0) ::close(client.fd);
        client.fd = -1;
        Ask(client);
      }
    }
    for (const Client& client : clients)
      if (client.fd >= 0) ::close(client.fd);
  }

  const uint16_t port_;
  const std::vector<std::string> sources_;
  const size_t clients_;
  const std::string request_;
  const std::chrono::milliseconds patience_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> served_{0};
  std::atomic<uint64_t> refusedAtOnce_{0};
  std::atomic<uint64_t> refusedLate_{0};
  std::atomic<uint64_t> unanswered_{0};
  std::thread thread_;
};

}  // namespace httptest
