// The service manager's notification socket as a test stands in for it: a
// datagram socket bound at a path (NOTIFY_SOCKET of the program under test),
// each datagram read as one status report of the service host
// ("STATUS=<state> checkpoint=<n> waithint=<ms>", with the whole message
// kept). Header only; one thread.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <string>

// One report as read from the notification socket.
struct NotifyReport {
  std::string message;
  std::string state;
  unsigned checkPoint = 0;
  unsigned waitHint = 0;
};

// The service's notification socket, bound in a temporary directory.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : m_path(path) {
    m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    bound = m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~NotifySocket() {
    if (m_fd >= 0) close(m_fd);
    unlink(m_path.c_str());
  }

  // The next report, or false after the deadline (ms).
  bool Next(NotifyReport* report, int deadlineMs = 10000) {
    pollfd fd = {m_fd, POLLIN, 0};
    if (poll(&fd, 1, deadlineMs) <= 0) return false;
    char buffer[1024];
    const ssize_t n = recv(m_fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return false;
    report->message.assign(buffer, static_cast<size_t>(n));
    const size_t status = report->message.find("STATUS=");
    if (status == std::string::npos) return false;
    char state[64] = {};
    if (std::sscanf(report->message.c_str() + status, "STATUS=%63s checkpoint=%u waithint=%u",
                    state, &report->checkPoint, &report->waitHint) != 3) {
      return false;
    }
    report->state = state;
    return true;
  }

  bool bound = false;

 private:
  std::string m_path;
  int m_fd = -1;
};
