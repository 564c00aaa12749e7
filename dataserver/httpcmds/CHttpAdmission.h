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
// takes a plain place at accept while one is free. Else it takes the place of
// an idle connection (one waiting for its first request, or a keep-alive
// connection between requests), which the transport closes for it: the one
// idle longest of the address that holds most places. A newcomer whose
// address holds FEW_PLACES or more takes a place so only from an address
// that then still holds at least as many, so that addresses holding as many
// never take places from each other in turn, or else from its own address.
// With no idle connection to close it is taken into a free websocket place
// (a spare place), where it may only upgrade; a plain request there takes a
// plain place that has come free or, by the same rule, the place of an idle
// connection, or else that of a download (a body being sent: the slowest,
// by the pace its client takes it, of the address that holds most), else it
// is refused. Spare places are taken back the same way.
// At most EVICTION_SLACK connections closed to make room may wait for their
// close to be seen at a time, half of them only for newcomers whose address
// has had no connection closed to make room lately (among the last
// RecentlyClosedBound() so closed): clients that come again as soon as they
// are closed, from however many addresses, share the other half.
//
// Shares: one client address (an IPv6 client by its /64) may hold at most
// half of all places as plain and spare places, and apart from them half of
// the websocket places, so that one or two addresses never keep others out
// of either; clients behind one proxy, or all on loopback, share its shares.
// What is beyond the first is refused at accept (closed without a reply), an
// upgrade beyond the second gets 503.
//
// A connection is judged at accept (Judge), before anything is made for it,
// and judged again when it is counted (Enter): of connections accepted by
// several threads at the same moment, those beyond a limit are found there
// and closed by the transport at once.
//
// Thread-safe: the library's threads call it at accept, request, upgrade and
// close. A ticket named as closed to make room stays valid as long as the
// caller keeps its connection from ending (the transport holds its
// connection lock around the call, the close and the connection's Leave).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

class CHttpAdmission {
 public:
  static constexpr uint64_t DESCRIPTORS_PER_PLAIN = 2;
  static constexpr uint64_t DESCRIPTORS_PER_WEBSOCKET = 1;
  static constexpr uint64_t RESERVED_DESCRIPTORS = 512;
  // Connections closed to make room that may still be counted (their close
  // not yet seen) beside the places themselves.
  static constexpr unsigned int EVICTION_SLACK = 16;
  // A newcomer whose address holds fewer places than this besides it may take
  // the place of any idle connection: a client whose last connection is still
  // closing can open the next one.
  static constexpr unsigned int FEW_PLACES = 2;
  // Connections closed to make room whose addresses are remembered, per
  // place.
  static constexpr unsigned int RECENTLY_CLOSED_PER_PLACE = 2;
  // The pace of a download not yet measured: the last of its address to go.
  static constexpr uint64_t UNMEASURED = UINT64_MAX;

  struct Limits {
    unsigned int plain = 0;
    unsigned int webSockets = 0;
  };

  // kClosing: closed to make room, its place handed to another connection.
  enum class Place { kNone, kPlain, kSpare, kWebSocket, kClosing };
  // What one admitted connection holds; the transport keeps it with the
  // connection from Enter to Leave. `place` may be read from any thread.
  struct tagTicket {
    std::string address;
    std::atomic<Place> place{Place::kNone};
    // The caller's connection, for the caller that is to close it.
    void* owner = nullptr;
    // Under the admission's lock: waiting for a request, the `idleSince`th
    // connection to begin waiting.
    bool idle = false;
    uint64_t idleSince = 0;
    // Under the admission's lock: sending a body whose client takes `pace`
    // bytes a second (UNMEASURED until known).
    bool downloading = false;
    uint64_t pace = 0;
  };

  enum class Verdict { kAdmit, kRefuse };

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
  // Plain and spare places one address may hold.
  unsigned int GetAddressLimit() const { return m_nAddressLimit; }
  // Websockets one address may hold.
  unsigned int GetWebSocketShare() const { return m_nWebSocketShare; }

  // At accept, before the connection exists: whether Enter would take it
  // now; refusals are counted.
  Verdict Judge(const sockaddr* address, socklen_t length);
  // The connection exists and waits for its first request: a plain place
  // when one is free, else the place of an idle connection closed for it,
  // else a spare place. `*closed` is the ticket of the connection closed for
  // it (null: none), which the caller is to shut down. False (nothing
  // counted, the refusal counted) when its address or the places are beyond
  // their limit after all: the connection is to be closed.
  bool Enter(const sockaddr* address, socklen_t length, tagTicket& ticket, tagTicket** closed);
  // The connection has ended: its place and its address's count are freed.
  void Leave(tagTicket& ticket);
  // The connection waits for a request from now on: it may be closed to
  // make room (a plain or spare place only).
  void SetWaiting(tagTicket& ticket);
  // A request is being served: the connection is not closed to make room.
  void SetBusy(tagTicket& ticket);
  // The connection (in a plain place) sends a body whose client takes `pace`
  // bytes a second (UNMEASURED: not yet known), until SetWaiting: it may be
  // closed to make room for a plain request that finds no idle connection.
  void SetDownloading(tagTicket& ticket, uint64_t pace);
  // A plain request: true when the connection holds a plain place or could
  // take one now (one free, an idle connection's or a download's: `*closed`
  // as at Enter); false (counted) when it must be refused.
  bool ServePlain(tagTicket& ticket, tagTicket** closed);
  // An upgrade: true when the connection holds a websocket place or could
  // take one now (its plain or spare place is given back); false (counted)
  // when every websocket place is taken or its address holds its share.
  bool TakeWebSocket(tagTicket& ticket);

  size_t GetPlainCount();
  size_t GetWebSocketCount();

  // Refusals since the last call, by reason.
  struct Refusals {
    uint32_t address = 0;         // the address held its share, at accept
    uint32_t full = 0;            // no place at all, at accept
    uint32_t plain = 0;           // a plain request in a spare place
    uint32_t webSockets = 0;      // an upgrade with every websocket place taken
    uint32_t webSocketShare = 0;  // an upgrade from an address holding its share
  };
  Refusals TakeRefusals();

  // The address as a key: an IPv4 address (an IPv4-mapped IPv6 address as
  // its IPv4 form), or the /64 of an IPv6 address, which one client may
  // hold whole.
  static std::string AddressKey(const sockaddr* address, socklen_t length);

 private:
  // Idle connections are kept per kind of place they hold, downloads (in
  // plain places) apart from them.
  enum Kind { kPlainKind, kSpareKind, kDownloadKind, kKinds };
  using IdleSet = std::set<std::pair<uint64_t, tagTicket*>>;
  struct tagAddress {
    unsigned int connections = 0;  // plain and spare places
    unsigned int webSockets = 0;
    IdleSet idle[kKinds];  // oldest first; downloads slowest first
    unsigned int Held() const { return connections + webSockets; }
  };
  using AddressMap = std::unordered_map<std::string, tagAddress>;
  // An address with idle connections of one kind: most places held first,
  // then the one whose oldest has been idle longest (for downloads: whose
  // slowest is slowest).
  struct tagCandidate {
    unsigned int held;
    uint64_t since;
    const std::string* key;
    bool operator<(const tagCandidate& other) const;
  };

  static bool KindOf(Place place, Kind* kind);
  // Under the lock: true (counted) when the address holds its share already.
  bool RefuseAddress(const std::string& key);
  // The places held by `key` (0 when it holds none).
  unsigned int HeldBy(const std::string& key) const;
  // The connection to close for a newcomer from `key` whose address holds
  // `others` places besides it, of those holding `kind` places: the one
  // idle longest of the address that holds most places, unless that address
  // would then hold fewer places than the newcomer's (and that holds
  // FEW_PLACES or more); else the one idle longest of the newcomer's own
  // address. Null when there is none, or when the slack is used up (half of
  // it, for a newcomer whose address had a connection closed so lately).
  tagTicket* ChooseIdle(Kind kind, const std::string& key, unsigned int others) const;
  // Takes the place of `victim` (closed to make room) away from it, and
  // remembers its address.
  void TakeOver(tagTicket* victim);
  // The address's entries among the candidates, before and after a change
  // (Relist forgets an address that holds nothing).
  void Unlist(AddressMap::iterator found);
  void Relist(AddressMap::iterator found);
  // The ticket begins or stops waiting, under the lock (Unlist/Relist
  // around it); StopWaiting ends a download's listing too.
  void StartWaiting(tagAddress& entry, tagTicket& ticket, Kind kind);
  static void StopWaiting(tagAddress& entry, tagTicket& ticket);

  const Limits m_limits;
  const unsigned int m_nAddressLimit;
  const unsigned int m_nWebSocketShare;
  std::mutex m_lock;
  unsigned int m_nPlain = 0;
  unsigned int m_nSpare = 0;
  unsigned int m_nWebSockets = 0;
  unsigned int m_nClosing = 0;
  // Numbers the connections in the order they begin to wait.
  uint64_t m_nWaitingCount = 0;
  AddressMap m_mapAddresses;
  std::set<tagCandidate> m_setCandidates[kKinds];
  Refusals m_refusals;
  // The addresses of the connections closed to make room lately, oldest
  // first, and how often each is among them.
  std::deque<std::string> m_recentlyClosed;
  std::unordered_map<std::string, unsigned int> m_mapRecentlyClosed;
};
