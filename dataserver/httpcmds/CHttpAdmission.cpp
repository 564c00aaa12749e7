/*
 * Keeps the HTTP transport's counts of plain, spare, websocket and closing places under one mutex,
 * beside a per-address entry with its place counts and, per kind, its idle connections ordered by
 * when they began waiting (downloads by pace). Changes to an address's counts or idle sets are
 * bracketed by Unlist and Relist, so the per-kind candidate sets, ordered by places held and then
 * oldest idle, match the address entries. Judge and Enter admit at accept, TakeOver moves a chosen
 * victim into the closing state, and Leave, ServePlain and TakeWebSocket move a ticket between
 * places.
 */
#include "dataserver/httpcmds/CHttpAdmission.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

// Example: 100 plain places and 50 websockets need 100*2 + 50*1 + 16 + 512 = 778 descriptors.
uint64_t CHttpAdmission::DescriptorsFor(Limits limits) {
  return limits.plain * DESCRIPTORS_PER_PLAIN + limits.webSockets * DESCRIPTORS_PER_WEBSOCKET +
         EVICTION_SLACK + RESERVED_DESCRIPTORS;
}

CHttpAdmission::Limits CHttpAdmission::Fit(Limits wanted, uint64_t allowed) {
  if (allowed >= DescriptorsFor(wanted)) return wanted;
  // Descriptors for the places: all but the reserve and the slack, or half
  // of what is allowed less the slack when that leaves more to the rest.
  const uint64_t fixed = EVICTION_SLACK + RESERVED_DESCRIPTORS;
  const uint64_t half = allowed / 2;
  // Worked: wanting 1000 plain and 500 websockets (3028 needed) with 2000 allowed gives usable =
  // 2000 - 528 = 1472; with 400 allowed, which is not above 1056, usable = 200 - 16 = 184.
  const uint64_t usable =
      allowed > 2 * fixed ? allowed - fixed : (half > EVICTION_SLACK ? half - EVICTION_SLACK : 0);
  const uint64_t needed = wanted.plain * DESCRIPTORS_PER_PLAIN + wanted.webSockets * DESCRIPTORS_PER_WEBSOCKET;
  Limits fitted;
  // Each limit takes its share of usable in proportion to its cost, rounded down: 1472*1000/2500 =
  // 588 plain and 1472*500/2500 = 294 websockets.
  fitted.plain = static_cast<unsigned int>(std::max<uint64_t>(1, usable * wanted.plain / needed));
  fitted.webSockets =
      static_cast<unsigned int>(std::max<uint64_t>(1, usable * wanted.webSockets / needed));
  return fitted;
}

CHttpAdmission::CHttpAdmission(Limits limits)
    : m_limits(limits),
      m_nAddressLimit(std::max(1u, (limits.plain + limits.webSockets) / 2)),
      m_nWebSocketShare(std::max(1u, limits.webSockets / 2)) {}

std::string CHttpAdmission::AddressKey(const sockaddr* address, socklen_t length) {
  if (address == nullptr) return std::string();
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    // Only the 4 address bytes, no port, so every connection from one host shares the key.
    return std::string(reinterpret_cast<const char*>(&v4->sin_addr), sizeof(v4->sin_addr));
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    const auto* bytes = reinterpret_cast<const char*>(&v6->sin6_addr);
    // The last 4 bytes of a mapped address give the same key as a plain IPv4 connection from that
    // host.
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) return std::string(bytes + 12, 4);
    return std::string(bytes, 8);  // the /64: one client may use every address in it
  }
  return std::string();  // any other family: one key for all
}

bool CHttpAdmission::tagCandidate::operator<(const tagCandidate& other) const {
  // Puts the address holding most places first; ties go to the smaller since (oldest waiter, or
  // slowest download), then to the key pointer, so entries of distinct addresses never compare
  // equal.
  if (held != other.held) return held > other.held;
  if (since != other.since) return since < other.since;
  return key < other.key;
}

// Only plain and spare places have idle lists; websocket, closing and none give false, so callers
// skip them.
bool CHttpAdmission::KindOf(Place place, Kind* kind) {
  if (place == Place::kPlain) *kind = kPlainKind;
  else if (place == Place::kSpare) *kind = kSpareKind;
  else return false;
  return true;
}

void CHttpAdmission::Unlist(AddressMap::iterator found) {
  for (int kind = 0; kind < kKinds; ++kind) {
    const IdleSet& idle = found->second.idle[kind];
    // Erases with the address's current Held and oldest entry, which must still be the values
    // Relist inserted, so Unlist runs before any count or idle set changes.
    if (!idle.empty())
      m_setCandidates[kind].erase({found->second.Held(), idle.begin()->first, &found->first});
  }
}

void CHttpAdmission::Relist(AddressMap::iterator found) {
  bool idle = false;
  for (int kind = 0; kind < kKinds; ++kind) {
    const IdleSet& waiting = found->second.idle[kind];
    if (waiting.empty()) continue;
    m_setCandidates[kind].insert({found->second.Held(), waiting.begin()->first, &found->first});
    idle = true;
  }
  // An address with no places and nothing waiting is erased, which invalidates `found`; nothing
  // uses it after Relist.
  if (!idle && found->second.Held() == 0) m_mapAddresses.erase(found);
}

void CHttpAdmission::StartWaiting(tagAddress& entry, tagTicket& ticket, Kind kind) {
  ticket.idle = true;
  // Strictly increasing, so each pair in the set is unique and the set keeps waiters oldest first.
  ticket.idleSince = ++m_nWaitingCount;
  entry.idle[kind].insert({ticket.idleSince, &ticket});
}

void CHttpAdmission::StopWaiting(tagAddress& entry, tagTicket& ticket) {
  if (ticket.downloading) {
    // A download is listed by its pace apart from the idle flag, so it is cleared on its own.
    entry.idle[kDownloadKind].erase({ticket.pace, &ticket});
    ticket.downloading = false;
  }
  Kind kind;
  if (!ticket.idle || !KindOf(ticket.place, &kind)) return;
  entry.idle[kind].erase({ticket.idleSince, &ticket});
  ticket.idle = false;
}

unsigned int CHttpAdmission::HeldBy(const std::string& key) const {
  const auto found = m_mapAddresses.find(key);
  return found != m_mapAddresses.end() ? found->second.Held() : 0;
}

CHttpAdmission::tagTicket* CHttpAdmission::ChooseIdle(Kind kind, const std::string& key,
                                                      unsigned int others) const {
  // Half of the slack is kept for newcomers whose address had no connection
  // closed to make room lately, whatever clients that come again as soon as
  // they are closed do among themselves.
  const bool kept = m_mapRecentlyClosed.count(key) == 0;
  // With a slack of 16, a newcomer whose address is not among the recent evictions may cause a
  // close while fewer than 16 are pending; an address among them stops at 8.
  if (m_nClosing >= (kept ? EVICTION_SLACK : EVICTION_SLACK / 2)) return nullptr;
  const bool few = others < FEW_PLACES;
  // Beyond a few, places go only to an address that then holds no more than
  // the one that gives one up: addresses that hold as many never take places
  // from each other in turn.
  if (!m_setCandidates[kind].empty()) {
    const tagCandidate& best = *m_setCandidates[kind].begin();
    // Worked: a newcomer whose address holds 3 other places takes from the top address only if it
    // holds 5 or more, leaving it at least 4, the newcomer's count then; with 0 or 1 others any
    // top candidate will do.
    if (few || best.held >= others + 2)
      return m_mapAddresses.at(*best.key).idle[kind].begin()->second;
  }
  // Else one of the newcomer's own address, whose share stays as it is.
  const auto own = m_mapAddresses.find(key);
  // Taking from its own address leaves the address's count unchanged, so no held check is made.
  if (own == m_mapAddresses.end() || own->second.idle[kind].empty()) return nullptr;
  return own->second.idle[kind].begin()->second;
}

void CHttpAdmission::TakeOver(tagTicket* victim) {
  const auto found = m_mapAddresses.find(victim->address);
  Unlist(found);
  StopWaiting(found->second, *victim);
  --found->second.connections;
  Relist(found);
  // The plain or spare counter is left as it is, since the newcomer inherits the place; m_nClosing
  // counts the victim until its Leave.
  victim->place = Place::kClosing;
  ++m_nClosing;
  m_recentlyClosed.push_back(victim->address);
  ++m_mapRecentlyClosed[victim->address];
  const size_t bound =
      static_cast<size_t>(m_limits.plain + m_limits.webSockets) * RECENTLY_CLOSED_PER_PLACE;
  // Keeps the last (plain + webSockets) * 2 evicted addresses, 300 with 150 places, dropping each
  // from the count map when its count reaches zero.
  while (m_recentlyClosed.size() > bound) {
    const auto oldest = m_mapRecentlyClosed.find(m_recentlyClosed.front());
    if (--oldest->second == 0) m_mapRecentlyClosed.erase(oldest);
    m_recentlyClosed.pop_front();
  }
}

CHttpAdmission::Verdict CHttpAdmission::Judge(const sockaddr* address, socklen_t length) {
  const std::string key = AddressKey(address, length);
  std::lock_guard<std::mutex> lock(m_lock);
  if (RefuseAddress(key)) return Verdict::kRefuse;
  const unsigned int others = HeldBy(key);
  // Follows Enter's order without changing anything but the refusal counts, so a later Enter may
  // still refuse.
  if (m_nPlain < m_limits.plain || m_nSpare + m_nWebSockets < m_limits.webSockets ||
      ChooseIdle(kPlainKind, key, others) != nullptr ||
      ChooseIdle(kSpareKind, key, others) != nullptr)
    return Verdict::kAdmit;
  ++m_refusals.full;
  return Verdict::kRefuse;
}

bool CHttpAdmission::RefuseAddress(const std::string& key) {
  const auto found = m_mapAddresses.find(key);
  // With an address limit of 75, the 76th plain or spare connection from one address is refused;
  // its websockets are not counted here.
  if (found == m_mapAddresses.end() || found->second.connections < m_nAddressLimit) return false;
  ++m_refusals.address;
  return true;
}

bool CHttpAdmission::Enter(const sockaddr* address, socklen_t length, tagTicket& ticket,
                           tagTicket** closed) {
  *closed = nullptr;
  ticket.address = AddressKey(address, length);
  std::lock_guard<std::mutex> lock(m_lock);
  if (RefuseAddress(ticket.address)) return false;
  const unsigned int others = HeldBy(ticket.address);
  tagTicket* victim = nullptr;
  Kind kind = kPlainKind;
  if (m_nPlain < m_limits.plain) {
    ++m_nPlain;
  } else if ((victim = ChooseIdle(kPlainKind, ticket.address, others)) != nullptr) {
    TakeOver(victim);
  } else {
    kind = kSpareKind;
    if (m_nSpare + m_nWebSockets < m_limits.webSockets) {
      ++m_nSpare;
    } else if ((victim = ChooseIdle(kSpareKind, ticket.address, others)) != nullptr) {
      TakeOver(victim);
    } else {
      ++m_refusals.full;
      return false;
    }
  }
  ticket.place = kind == kPlainKind ? Place::kPlain : Place::kSpare;
  // Looked up after the victim's address, which may have been forgotten.
  const auto found = m_mapAddresses.try_emplace(ticket.address).first;
  Unlist(found);
  ++found->second.connections;
  StartWaiting(found->second, ticket, kind);
  Relist(found);
  *closed = victim;
  return true;
}

void CHttpAdmission::Leave(tagTicket& ticket) {
  std::lock_guard<std::mutex> lock(m_lock);
  const Place place = ticket.place;
  switch (place) {
    // A ticket never admitted, or one that has already left, changes nothing, so Leave may run
    // twice.
    case Place::kNone: return;
    case Place::kClosing:
      // TakeOver already lowered its address's count, so only the closing slot is given back.
      --m_nClosing;
      ticket.place = Place::kNone;
      return;
    case Place::kPlain: --m_nPlain; break;
    case Place::kSpare: --m_nSpare; break;
    case Place::kWebSocket: --m_nWebSockets; break;
  }
  const auto found = m_mapAddresses.find(ticket.address);
  if (found != m_mapAddresses.end()) {
    Unlist(found);
    StopWaiting(found->second, ticket);
    --(place == Place::kWebSocket ? found->second.webSockets : found->second.connections);
    Relist(found);
  }
  ticket.place = Place::kNone;
}

void CHttpAdmission::SetWaiting(tagTicket& ticket) {
  std::lock_guard<std::mutex> lock(m_lock);
  Kind kind;
  const auto found = m_mapAddresses.find(ticket.address);
  // Websocket, closing or unadmitted tickets are never listed as waiting.
  if (!KindOf(ticket.place, &kind) || found == m_mapAddresses.end()) return;
  Unlist(found);
  StopWaiting(found->second, ticket);
  StartWaiting(found->second, ticket, kind);
  Relist(found);
}

void CHttpAdmission::SetBusy(tagTicket& ticket) {
  std::lock_guard<std::mutex> lock(m_lock);
  const auto found = m_mapAddresses.find(ticket.address);
  // Only a ticket listed as idle or downloading has entries to remove.
  if ((!ticket.idle && !ticket.downloading) || found == m_mapAddresses.end()) return;
  Unlist(found);
  StopWaiting(found->second, ticket);
  Relist(found);
}

void CHttpAdmission::SetDownloading(tagTicket& ticket, uint64_t pace) {
  std::lock_guard<std::mutex> lock(m_lock);
  const auto found = m_mapAddresses.find(ticket.address);
  if (ticket.place != Place::kPlain || found == m_mapAddresses.end()) return;
  // An unchanged pace needs no relisting; a new pace is relisted so the slowest download stays
  // first.
  if (ticket.downloading && ticket.pace == pace) return;
  Unlist(found);
  StopWaiting(found->second, ticket);
  ticket.downloading = true;
  ticket.pace = pace;
  found->second.idle[kDownloadKind].insert({pace, &ticket});
  Relist(found);
}

bool CHttpAdmission::ServePlain(tagTicket& ticket, tagTicket** closed) {
  *closed = nullptr;
  std::lock_guard<std::mutex> lock(m_lock);
  const Place place = ticket.place;
  if (place == Place::kPlain) return true;
  if (place != Place::kSpare) return false;  // closed to make room, or never taken
  tagTicket* victim = nullptr;
  if (m_nPlain >= m_limits.plain) {
    // An idle connection first; else a download, whose client is cut off.
    const unsigned int others = HeldBy(ticket.address) - 1;
    victim = ChooseIdle(kPlainKind, ticket.address, others);
    if (victim == nullptr) victim = ChooseIdle(kDownloadKind, ticket.address, others);
    if (victim == nullptr) {
      ++m_refusals.plain;
      return false;
    }
    TakeOver(victim);
  } else {
    ++m_nPlain;
  }
  const auto found = m_mapAddresses.find(ticket.address);
  Unlist(found);
  const bool idle = ticket.idle;
  StopWaiting(found->second, ticket);
  --m_nSpare;
  ticket.place = Place::kPlain;
  // The ticket keeps its old idleSince, so when moved from the spare list to the plain list it
  // keeps its age.
  if (idle) found->second.idle[kPlainKind].insert({ticket.idleSince, &ticket});
  ticket.idle = idle;
  Relist(found);
  *closed = victim;
  return true;
}

bool CHttpAdmission::TakeWebSocket(tagTicket& ticket) {
  std::lock_guard<std::mutex> lock(m_lock);
  const Place place = ticket.place;
  if (place == Place::kWebSocket) return true;
  const auto found = m_mapAddresses.find(ticket.address);
  if ((place != Place::kPlain && place != Place::kSpare) || found == m_mapAddresses.end() ||
      m_nWebSockets >= m_limits.webSockets) {
    ++m_refusals.webSockets;
    return false;
  }
  // With 50 websocket places the share is 25: a 26th upgrade from one address is refused even with
  // free places.
  if (found->second.webSockets >= m_nWebSocketShare) {
    ++m_refusals.webSocketShare;
    return false;
  }
  Unlist(found);
  StopWaiting(found->second, ticket);
  // The place moves from connections to webSockets: Held stays the same, but the address limit at
  // accept no longer counts it.
  --found->second.connections;
  ++found->second.webSockets;
  Relist(found);
  if (place == Place::kPlain) --m_nPlain;
  else --m_nSpare;
  ++m_nWebSockets;
  ticket.place = Place::kWebSocket;
  return true;
}

size_t CHttpAdmission::GetPlainCount() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_nPlain;
}

size_t CHttpAdmission::GetWebSocketCount() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_nWebSockets;
}

CHttpAdmission::Refusals CHttpAdmission::TakeRefusals() {
  std::lock_guard<std::mutex> lock(m_lock);
  // Copy and reset under one lock, so no refusal is lost or reported twice between calls.
  const Refusals taken = m_refusals;
  m_refusals = Refusals();
  return taken;
}
