#include "dataserver/httpcmds/CHttpAdmission.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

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
  const uint64_t usable =
      allowed > 2 * fixed ? allowed - fixed : (half > EVICTION_SLACK ? half - EVICTION_SLACK : 0);
  const uint64_t needed = wanted.plain * DESCRIPTORS_PER_PLAIN + wanted.webSockets * DESCRIPTORS_PER_WEBSOCKET;
  Limits fitted;
  fitted.plain = static_cast<unsigned int>(std::max<uint64_t>(1, usable * wanted.plain / needed));
  fitted.webSockets =
      static_cast<unsigned int>(std::max<uint64_t>(1, usable * wanted.webSockets / needed));
  return fitted;
}

CHttpAdmission::CHttpAdmission(Limits limits)
    : m_limits(limits), m_nAddressLimit(std::max(1u, (limits.plain + limits.webSockets) / 2)) {}

std::string CHttpAdmission::AddressKey(const sockaddr* address, socklen_t length) {
  if (address == nullptr) return std::string();
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return std::string(reinterpret_cast<const char*>(&v4->sin_addr), sizeof(v4->sin_addr));
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    const auto* bytes = reinterpret_cast<const char*>(&v6->sin6_addr);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) return std::string(bytes + 12, 4);
    return std::string(bytes, sizeof(v6->sin6_addr));
  }
  return std::string();  // any other family: one key for all
}

CHttpAdmission::Verdict CHttpAdmission::Judge(const sockaddr* address, socklen_t length) {
  const std::string key = AddressKey(address, length);
  std::lock_guard<std::mutex> lock(m_lock);
  if (RefuseAddress(key)) return Verdict::kRefuse;
  if (m_nPlain < m_limits.plain || m_nSpare + m_nWebSockets < m_limits.webSockets)
    return Verdict::kAdmit;
  if (m_nSpare > 0 && m_nSpare + m_nWebSockets < m_limits.webSockets + EVICTION_SLACK)
    return Verdict::kAdmitIfOneClosed;
  ++m_refusals.full;
  return Verdict::kRefuse;
}

bool CHttpAdmission::RefuseAddress(const std::string& key) {
  const auto found = m_mapAddresses.find(key);
  if (found == m_mapAddresses.end() || found->second < m_nAddressLimit) return false;
  ++m_refusals.address;
  return true;
}

void CHttpAdmission::CountRefusedFull() {
  std::lock_guard<std::mutex> lock(m_lock);
  ++m_refusals.full;
}

bool CHttpAdmission::Enter(const sockaddr* address, socklen_t length, tagTicket& ticket) {
  ticket.address = AddressKey(address, length);
  std::lock_guard<std::mutex> lock(m_lock);
  if (RefuseAddress(ticket.address)) return false;
  if (m_nPlain < m_limits.plain) {
    ++m_nPlain;
    ticket.place = Place::kPlain;
  } else if (m_nSpare + m_nWebSockets < m_limits.webSockets + EVICTION_SLACK) {
    ++m_nSpare;
    ticket.place = Place::kSpare;
  } else {
    ++m_refusals.full;
    return false;
  }
  ++m_mapAddresses[ticket.address];
  return true;
}

void CHttpAdmission::Leave(tagTicket& ticket) {
  std::lock_guard<std::mutex> lock(m_lock);
  switch (ticket.place.exchange(Place::kNone)) {
    case Place::kNone: return;
    case Place::kPlain: --m_nPlain; break;
    case Place::kSpare: --m_nSpare; break;
    case Place::kWebSocket: --m_nWebSockets; break;
  }
  const auto found = m_mapAddresses.find(ticket.address);
  if (found != m_mapAddresses.end() && --found->second == 0) m_mapAddresses.erase(found);
}

bool CHttpAdmission::ServePlain(tagTicket& ticket) {
  std::lock_guard<std::mutex> lock(m_lock);
  const Place place = ticket.place;
  if (place == Place::kPlain) return true;
  if (place == Place::kSpare && m_nPlain < m_limits.plain) {
    --m_nSpare;
    ++m_nPlain;
    ticket.place = Place::kPlain;
    return true;
  }
  ++m_refusals.plain;
  return false;
}

bool CHttpAdmission::TakeWebSocket(tagTicket& ticket) {
  std::lock_guard<std::mutex> lock(m_lock);
  const Place place = ticket.place;
  if (place == Place::kWebSocket) return true;
  if (place == Place::kNone || m_nWebSockets >= m_limits.webSockets) {
    ++m_refusals.webSockets;
    return false;
  }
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
  const Refusals taken = m_refusals;
  m_refusals = Refusals();
  return taken;
}
