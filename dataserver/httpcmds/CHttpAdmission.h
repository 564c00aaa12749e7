// Which connections the HTTP transport takes, and what they cost.
//
// Descriptors: a plain connection holds its socket and, while it sends a
// stored day file, that file: two. A websocket holds its socket only, and so
// do the few connections closed to make room (below) until their close is
// seen. Beside them RESERVED_DESCRIPTORS stay for the rest of the program
// (day files of the writers, gps cache files, MongoDB and Redis reconnects,
// the log, the library's own), which connections can never take. With fewer
// descriptors allowed than the full limits need, both limits shrink in
// proportion.
//
// Places: plain connections and websockets are counted apart. A connection
// takes a plain place at accept while one is free; beyond them it is taken
// into a free websocket place, where it may only upgrade (a plain request
// there is refused, unless a plain place has come free meanwhile). When
// every websocket place is held by such connections that have not asked
// anything yet, a new one is still taken and the transport closes the one
// that has waited longest, so that idle connections never keep an upgrade
// out. One client address may hold at most a share of all places (half of
// them), websockets included, so that other addresses are always served;
// clients behind one proxy, or all on loopback, share that share. What is
// beyond is refused at accept: closed without a reply.
//
// A connection is judged at accept (Judge), before anything is made for it,
// and judged again when it is counted (Enter): of connections accepted by
// several threads at the same moment, those beyond a limit are found there
// and closed by the transport at once.
//
// Thread-safe: the library's threads call it at accept, request, upgrade and
// close.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

class CHttpAdmission {
 public:
  static constexpr uint64_t DESCRIPTORS_PER_PLAIN = 2;
  static constexpr uint64_t DESCRIPTORS_PER_WEBSOCKET = 1;
  static constexpr uint64_t RESERVED_DESCRIPTORS = 512;
  // Connections closed to make room in the websocket places that may still
  // be counted (their close not yet seen) beside the places themselves.
  static constexpr unsigned int EVICTION_SLACK = 16;

  struct Limits {
    unsigned int plain = 0;
    unsigned int webSockets = 0;
  };

  enum class Place { kNone, kPlain, kSpare, kWebSocket };
  // What one admitted connection holds; the transport keeps it with the
  // connection from Enter to Leave. `place` may be read from any thread.
  struct tagTicket {
    std::string address;
    std::atomic<Place> place{Place::kNone};
  };

  enum class Verdict {
    kAdmit,
    // No place is free, but a connection waiting in a websocket place may
    // be closed for this one: admitted if the transport closes one.
    kAdmitIfOneClosed,
    kRefuse,
  };

  // Descriptors that `limits` need, the reserve and the slack included.
  static uint64_t DescriptorsFor(Limits limits);
  // `wanted` when `allowed` descriptors are enough; otherwise both limits
  // shrink in proportion to what is left beside the reserve and the slack
  // (when that is less than half of `allowed`, to half of it less the
  // slack), at least 1 each.
  static Limits Fit(Limits wanted, uint64_t allowed);

  explicit CHttpAdmission(Limits limits);

  CHttpAdmission(const CHttpAdmission&) = delete;
  CHttpAdmission& operator=(const CHttpAdmission&) = delete;

  Limits GetLimits() const { return m_limits; }
  // Connections (plain and websocket) one address may hold.
  unsigned int GetAddressLimit() const { return m_nAddressLimit; }

  // At accept, before the connection exists; refusals are counted.
  Verdict Judge(const sockaddr* address, socklen_t length);
  // Counts a refusal at accept for want of a place (kAdmitIfOneClosed, and
  // nothing could be closed).
  void CountRefusedFull();
  // The connection exists: a plain place when one is free, else a spare one
  // (a websocket place it may upgrade into). False (nothing counted, the
  // refusal counted) when its address or the places are beyond their limit
  // after all: the connection is to be closed.
  bool Enter(const sockaddr* address, socklen_t length, tagTicket& ticket);
  // The connection has ended: its place and its address's count are freed.
  void Leave(tagTicket& ticket);
  // A plain request: true when the connection holds a plain place or could
  // take one now; false (counted) when it must be refused.
  bool ServePlain(tagTicket& ticket);
  // An upgrade: true when the connection holds a websocket place or could
  // take one now (its plain or spare place is given back); false (counted)
  // when every websocket place is taken.
  bool TakeWebSocket(tagTicket& ticket);

  size_t GetPlainCount();
  size_t GetWebSocketCount();

  // Refusals since the last call, by reason.
  struct Refusals {
    uint32_t address = 0;     // the address held its share, at accept
    uint32_t full = 0;        // no place at all, at accept
    uint32_t plain = 0;       // a plain request in a websocket place
    uint32_t webSockets = 0;  // an upgrade with every websocket place taken
  };
  Refusals TakeRefusals();

  // The address as a key (an IPv4-mapped IPv6 address as its IPv4 form).
  static std::string AddressKey(const sockaddr* address, socklen_t length);

 private:
  // Under the lock: true (counted) when the address holds its share already.
  bool RefuseAddress(const std::string& key);

  const Limits m_limits;
  const unsigned int m_nAddressLimit;
  std::mutex m_lock;
  unsigned int m_nPlain = 0;
  unsigned int m_nSpare = 0;
  unsigned int m_nWebSockets = 0;
  std::unordered_map<std::string, unsigned int> m_mapAddresses;
  Refusals m_refusals;
};
