// What the kernel's TCP tables (/proc/net/tcp and tcp6) say about the
// connections of one port, for tests that wait until the code under test
// has reached a server that answers nothing: a connect still waiting for its
// SYN to be answered, or a request that a frozen server has not read.
// Header only.
#pragma once

#include <cstdint>
#include <cstdio>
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

}  // namespace tcpsockets
