// What the kernel's TCP tables (/proc/net/tcp and tcp6) say about the
// connections of one port, for tests that wait until the code under test
// has reached a server that answers nothing: a connect still waiting for its
// SYN to be answered, or a request that a frozen server has not read; and
// this process's connections to a port broken, as a server's restart or a
// network failure leaves them. Header only.
#pragma once

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace tcpsockets {

// The state numbers of the tables.
constexpr int kSynSent = 2;
constexpr int kListen = 10;

// Calls visit(localPort, remotePort, state, unreadBytes) for every socket of
// both tables.
template <typename Visit>
void ForEachSocket(Visit visit) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream file(table);
    std::string line;
    std::getline(file, line);  // the heading
    while (std::getline(file, line)) {
      // "sl local_address rem_address st tx_queue:rx_queue ...", addresses
      // and numbers in hexadecimal, ports after the last ':'.
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
      const size_t localColon = local.rfind(':');
      const size_t remoteColon = remote.rfind(':');
      const size_t queueColon = queues.find(':');
      if (localColon == std::string::npos || remoteColon == std::string::npos ||
          queueColon == std::string::npos)
        continue;
      visit(static_cast<uint16_t>(std::stoul(local.substr(localColon + 1), nullptr, 16)),
            static_cast<uint16_t>(std::stoul(remote.substr(remoteColon + 1), nullptr, 16)),
            static_cast<int>(std::stoul(state, nullptr, 16)),
            std::stoull(queues.substr(queueColon + 1), nullptr, 16));
    }
  }
}

// Connects to `port` still waiting for the answer to their SYN.
inline size_t ConnectingTo(uint16_t port) {
  size_t count = 0;
  ForEachSocket([&](uint16_t, uint16_t remotePort, int state, uint64_t) {
    if (remotePort == port && state == kSynSent) ++count;
  });
  return count;
}

// Connections accepted on `port` (the server's side) holding bytes that the
// server has not read.
inline size_t UnreadAt(uint16_t port) {
  size_t count = 0;
  ForEachSocket([&](uint16_t localPort, uint16_t, int state, uint64_t unread) {
    if (localPort == port && state != kListen && unread > 0) ++count;
  });
  return count;
}

// Shuts down (both ways) every TCP connection of this process to `port` on
// the loopback; how many.
inline size_t ShutDownOwnConnectionsTo(uint16_t port) {
  size_t count = 0;
  DIR* directory = opendir("/proc/self/fd");
  if (directory == nullptr) return 0;
  while (const dirent* entry = readdir(directory)) {
    char* end = nullptr;
    const long descriptor = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || descriptor == dirfd(directory)) continue;
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    if (getpeername(static_cast<int>(descriptor), reinterpret_cast<sockaddr*>(&peer), &length) != 0)
      continue;
    const bool v4 = peer.ss_family == AF_INET &&
                    ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port) == port;
    const bool v6 = peer.ss_family == AF_INET6 &&
                    ntohs(reinterpret_cast<const sockaddr_in6&>(peer).sin6_port) == port;
    if ((v4 || v6) && shutdown(static_cast<int>(descriptor), SHUT_RDWR) == 0) ++count;
  }
  closedir(directory);
  return count;
}

}  // namespace tcpsockets
