// The admission rules of the HTTP transport by themselves: the limits that
// fit the descriptors allowed, the share of one client address whatever
// form its address takes, and which idle connection or download is closed
// to make room.
// The places themselves are tested through the real transport
// (CHttpTransportHostileTest).
#include "dataserver/httpcmds/CHttpAdmission.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <list>
#include <string>
#include <vector>

namespace {

using Place = CHttpAdmission::Place;
using Ticket = CHttpAdmission::tagTicket;

// A client address from its text, IPv4 or IPv6.
struct Address {
  explicit Address(const char* text) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      length = sizeof(sockaddr_in);
    } else {
      EXPECT_EQ(inet_pton(AF_INET6, text, &v6->sin6_addr), 1) << text;
      v6->sin6_family = AF_INET6;
      length = sizeof(sockaddr_in6);
    }
  }
  const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// Tickets of connections entered one after another, with what each entry
// closed to make room.
class Connections {
 public:
  explicit Connections(CHttpAdmission& admission) : admission_(admission) {}
  // Enters a connection from `address`; null when it was refused.
  Ticket* Enter(const char* address) {
    const Address from(address);
    tickets_.emplace_back();
    Ticket* closed = nullptr;
    if (!admission_.Enter(from.Get(), from.length, tickets_.back(), &closed)) return nullptr;
    last_closed_ = closed;
    return &tickets_.back();
  }
  Ticket* LastClosed() const { return last_closed_; }

 private:
  CHttpAdmission& admission_;
  std::list<Ticket> tickets_;
  Ticket* last_closed_ = nullptr;
};

TEST(CHttpAdmissionTest, LimitsShrinkInProportionToTheDescriptorsAllowed) {
  const CHttpAdmission::Limits full{4096, 256};
  EXPECT_EQ(CHttpAdmission::DescriptorsFor(full), 2u * 4096 + 256 + 16 + 512);
  struct Case {
    uint64_t allowed;
    unsigned int plain;
    unsigned int webSockets;
  };
  for (const Case& c : {Case{UINT64_MAX, 4096, 256}, Case{8976, 4096, 256}, Case{8975, 4095, 255},
                        Case{4864, 2102, 131}, Case{1024, 240, 15}, Case{600, 137, 8},
                        Case{2, 1, 1}}) {
    SCOPED_TRACE(c.allowed);
    const CHttpAdmission::Limits fitted = CHttpAdmission::Fit(full, c.allowed);
    EXPECT_EQ(fitted.plain, c.plain);
    EXPECT_EQ(fitted.webSockets, c.webSockets);
    // From 1,024 on, connections never take the reserve.
    if (c.allowed >= 1024 && c.allowed != UINT64_MAX) {
      EXPECT_LE(CHttpAdmission::DescriptorsFor(fitted), c.allowed);
    }
  }
}

// An IPv4 client seen through an IPv6 listener is the same address.
TEST(CHttpAdmissionTest, ShareCountsAnAddressInEitherForm) {
  CHttpAdmission admission({8, 2});
  ASSERT_EQ(admission.GetAddressLimit(), 5u);
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.2", &v4.sin_addr);
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "::ffff:127.0.0.2", &mapped.sin6_addr);
  const auto* a = reinterpret_cast<const sockaddr*>(&v4);
  const auto* b = reinterpret_cast<const sockaddr*>(&mapped);
  CHttpAdmission::tagTicket tickets[5];
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(admission.Judge(i % 2 ? a : b, i % 2 ? sizeof(v4) : sizeof(mapped)),
              CHttpAdmission::Verdict::kAdmit);
    CHttpAdmission::tagTicket* closed = nullptr;
    ASSERT_TRUE(admission.Enter(i % 2 ? a : b, i % 2 ? sizeof(v4) : sizeof(mapped), tickets[i],
                                &closed));
  }
  EXPECT_EQ(admission.Judge(a, sizeof(v4)), CHttpAdmission::Verdict::kRefuse);
  EXPECT_EQ(admission.Judge(b, sizeof(mapped)), CHttpAdmission::Verdict::kRefuse);
  EXPECT_EQ(admission.TakeRefusals().address, 2u);
  admission.Leave(tickets[0]);
  EXPECT_EQ(admission.Judge(a, sizeof(v4)), CHttpAdmission::Verdict::kAdmit);
  for (auto& ticket : tickets) admission.Leave(ticket);
  EXPECT_EQ(admission.GetPlainCount(), 0u);
}

// An IPv6 client is counted by its /64, which it may use whole: every
// address in it is one key, and holds one share.
TEST(CHttpAdmissionTest, IPv6ClientsAreCountedByTheirSlash64) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  for (const Case& c : {Case{"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:fffe", true},
                        Case{"2001:db8:1:2::1", "2001:db8:1:3::1", false},
                        Case{"fe80::1", "fe80::2", true},
                        Case{"::ffff:127.0.0.2", "127.0.0.2", true},
                        Case{"::ffff:127.0.0.2", "::ffff:127.0.0.3", false},
                        Case{"::7f00:2", "127.0.0.2", false}}) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    const Address a(c.a);
    const Address b(c.b);
    EXPECT_EQ(CHttpAdmission::AddressKey(a.Get(), a.length) ==
                  CHttpAdmission::AddressKey(b.Get(), b.length),
              c.same);
  }

  CHttpAdmission admission({8, 2});
  Connections connections(admission);
  for (int i = 1; i <= 5; ++i)
    ASSERT_NE(connections.Enter(("2001:db8:0:7::" + std::to_string(i)).c_str()), nullptr);
  EXPECT_EQ(connections.Enter("2001:db8:0:7:1:2:3:4"), nullptr);
  EXPECT_EQ(admission.TakeRefusals().address, 1u);
  EXPECT_NE(connections.Enter("2001:db8:0:8::1"), nullptr);
}

// With every plain place taken, a newcomer takes the place of the idle
// connection (waiting for its first request, or between requests) that
// began to wait first, of the address that holds most places; never that of
// a connection being served. An address that holds a few places already
// takes one only from an address that would still hold as many, else from
// itself; without one the newcomer waits in a spare place, where a plain
// request is refused.
TEST(CHttpAdmissionTest, ClosesTheIdleConnectionOfTheAddressHoldingMost) {
  ASSERT_EQ(CHttpAdmission::FEW_PLACES, 2u);
  CHttpAdmission admission({6, 2});
  Connections connections(admission);
  Ticket* b1 = connections.Enter("10.0.0.2");
  Ticket* a1 = connections.Enter("10.0.0.1");
  Ticket* a2 = connections.Enter("10.0.0.1");
  Ticket* a3 = connections.Enter("10.0.0.1");
  Ticket* a4 = connections.Enter("10.0.0.1");
  Ticket* b2 = connections.Enter("10.0.0.2");
  ASSERT_TRUE(b1 && a1 && a2 && a3 && a4 && b2);
  EXPECT_EQ(connections.LastClosed(), nullptr);
  admission.SetBusy(*a2);  // a request answered: waiting again, from now on
  admission.SetWaiting(*a2);

  Ticket* c1 = connections.Enter("10.0.0.3");  // A holds most; b1 waited longer
  ASSERT_NE(c1, nullptr);
  EXPECT_EQ(connections.LastClosed(), a1);
  EXPECT_EQ(a1->place, Place::kClosing);
  EXPECT_EQ(c1->place, Place::kPlain);
  admission.Leave(*a1);

  Ticket* d1 = connections.Enter("10.0.0.4");  // A holds 3; a3 waited longest
  ASSERT_NE(d1, nullptr);
  EXPECT_EQ(connections.LastClosed(), a3);
  admission.Leave(*a3);

  Ticket* d2 = connections.Enter("10.0.0.4");  // A and B hold 2: b1 waited longest
  ASSERT_NE(d2, nullptr);
  EXPECT_EQ(connections.LastClosed(), b1);
  admission.Leave(*b1);

  // D holds 2, both being served; A holds 2 too and is not to hold fewer.
  admission.SetBusy(*d1);
  admission.SetBusy(*d2);
  Ticket* d3 = connections.Enter("10.0.0.4");
  ASSERT_NE(d3, nullptr);
  EXPECT_EQ(connections.LastClosed(), nullptr);
  EXPECT_EQ(d3->place, Place::kSpare);
  admission.SetBusy(*d3);
  Ticket* closed = nullptr;
  EXPECT_FALSE(admission.ServePlain(*d3, &closed));
  EXPECT_EQ(closed, nullptr);
  EXPECT_EQ(admission.TakeRefusals().plain, 1u);
  // Its own, once idle, makes room for it.
  admission.SetWaiting(*d1);
  EXPECT_TRUE(admission.ServePlain(*d3, &closed));
  EXPECT_EQ(closed, d1);
  EXPECT_EQ(d3->place, Place::kPlain);
  admission.Leave(*d1);

  Ticket* e1 = connections.Enter("10.0.0.5");  // a2 waits again since later than a4
  ASSERT_NE(e1, nullptr);
  EXPECT_EQ(connections.LastClosed(), a4);
  EXPECT_EQ(e1->place, Place::kPlain);
  EXPECT_EQ(admission.GetPlainCount(), 6u);
}

// A connection in a spare place asking a plain request takes the place of
// an idle plain connection. At most EVICTION_SLACK connections closed to
// make room wait for their close at a time, half of them for newcomers whose
// address had none closed so lately: beyond them newcomers find a spare
// place, then nothing, while idle connections remain.
TEST(CHttpAdmissionTest, ConnectionsClosedToMakeRoomAreBounded) {
  constexpr unsigned int kSlack = CHttpAdmission::EVICTION_SLACK;
  CHttpAdmission admission({kSlack + 3, 2});
  ASSERT_EQ(admission.GetAddressLimit(), 10u);
  Connections connections(admission);
  std::vector<Ticket*> plain;
  for (unsigned int i = 0; i < kSlack + 3; ++i) {
    plain.push_back(connections.Enter(i % 2 ? "10.0.0.2" : "10.0.0.1"));
    ASSERT_NE(plain.back(), nullptr);
    admission.SetBusy(*plain.back());
  }
  Ticket* spare = connections.Enter("10.0.1.0");
  ASSERT_NE(spare, nullptr);
  EXPECT_EQ(spare->place, Place::kSpare);
  for (Ticket* ticket : plain) admission.SetWaiting(*ticket);
  admission.SetBusy(*spare);
  Ticket* closed = nullptr;
  ASSERT_TRUE(admission.ServePlain(*spare, &closed));
  EXPECT_EQ(closed, plain[0]);
  EXPECT_EQ(spare->place, Place::kPlain);

  const auto enterClosing = [&](const std::string& address) {
    ASSERT_NE(connections.Enter(address.c_str()), nullptr);
    ASSERT_NE(connections.LastClosed(), nullptr);
    EXPECT_EQ(connections.LastClosed()->place, Place::kClosing);
  };
  enterClosing("10.0.0.1");  // its own, while half of the slack is free
  for (unsigned int i = 2; i < kSlack / 2; ++i) enterClosing("10.0.2." + std::to_string(i));
  const Ticket* many = connections.Enter("10.0.0.1");
  ASSERT_NE(many, nullptr);
  EXPECT_EQ(many->place, Place::kSpare);
  for (unsigned int i = kSlack / 2; i < kSlack; ++i) enterClosing("10.0.2." + std::to_string(i));
  const Ticket* last = connections.Enter("10.0.3.1");
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->place, Place::kSpare);
  EXPECT_EQ(connections.Enter("10.0.3.2"), nullptr);
  EXPECT_EQ(admission.TakeRefusals().full, 1u);

  admission.Leave(*plain[0]);
  enterClosing("10.0.3.3");
}

// Every plain place sends a body: a plain request from a spare place takes
// the place of the slowest download of the address holding most (a download
// not yet measured goes last), by the rule for idle connections; an idle
// connection goes before any download.
TEST(CHttpAdmissionTest, PlainRequestTakesThePlaceOfTheSlowestDownloadOfTheAddressHoldingMost) {
  CHttpAdmission admission({4, 4});
  Connections connections(admission);
  Ticket* a1 = connections.Enter("10.0.0.1");
  Ticket* a2 = connections.Enter("10.0.0.1");
  Ticket* a3 = connections.Enter("10.0.0.1");
  Ticket* b1 = connections.Enter("10.0.0.2");
  ASSERT_TRUE(a1 && a2 && a3 && b1);
  const auto download = [&](Ticket* ticket, uint64_t pace) {
    admission.SetBusy(*ticket);
    admission.SetDownloading(*ticket, pace);
  };
  download(a1, CHttpAdmission::UNMEASURED);
  download(a2, 900);
  download(a3, 5000);
  download(b1, 10);  // slower, but its address holds fewer
  admission.SetDownloading(*a3, 100);  // measured again: now the slowest of A

  struct Case {
    const char* address;
    Ticket* closed;
    uint64_t pace;  // of the newcomer's own download
  };
  // A holds 3, then 2; then every address holds 1, and C's is the slowest.
  Ticket* c1 = nullptr;
  for (const Case& c : {Case{"10.0.0.3", a3, 1}, Case{"10.0.0.4", a2, 2}, Case{"10.0.0.5", nullptr, 3}}) {
    SCOPED_TRACE(c.address);
    Ticket* newcomer = connections.Enter(c.address);
    ASSERT_NE(newcomer, nullptr);
    EXPECT_EQ(newcomer->place, Place::kSpare);
    admission.SetBusy(*newcomer);
    Ticket* closed = nullptr;
    ASSERT_TRUE(admission.ServePlain(*newcomer, &closed));
    ASSERT_NE(closed, nullptr);
    EXPECT_EQ(closed, c.closed != nullptr ? c.closed : c1);
    EXPECT_EQ(closed->place, Place::kClosing);
    EXPECT_EQ(newcomer->place, Place::kPlain);
    admission.Leave(*closed);
    download(newcomer, c.pace);
    if (c1 == nullptr) c1 = newcomer;
  }
  EXPECT_EQ(admission.GetPlainCount(), 4u);

  // A download that ended waits for the next request: closed before any
  // download, at once at accept.
  admission.SetWaiting(*b1);
  Ticket* newcomer = connections.Enter("10.0.0.6");
  ASSERT_NE(newcomer, nullptr);
  EXPECT_EQ(connections.LastClosed(), b1);
  EXPECT_EQ(newcomer->place, Place::kPlain);
}

// Clients that come again as soon as they are closed, from many addresses,
// share half of the slack; the other half stays for an address none of whose
// connections was closed lately, however many places it holds.
TEST(CHttpAdmissionTest, SlackIsKeptForAddressesWhoseConnectionsWereNotClosedLately) {
  constexpr unsigned int kSlack = CHttpAdmission::EVICTION_SLACK;
  CHttpAdmission admission({40, 4});
  Connections connections(admission);
  std::vector<Ticket*> quiet;  // a client's two downloads
  for (int i = 0; i < 2; ++i) {
    quiet.push_back(connections.Enter("10.0.9.1"));
    ASSERT_NE(quiet.back(), nullptr);
    admission.SetBusy(*quiet.back());
  }
  const char* const storm[] = {"10.0.0.1", "10.0.0.2"};
  for (int i = 0; i < 38; ++i) ASSERT_NE(connections.Enter(storm[i % 2]), nullptr);
  // Connections that come again each close one of their address's.
  for (unsigned int i = 0; i < kSlack / 2; ++i) {
    ASSERT_NE(connections.Enter(storm[i % 2]), nullptr);
    ASSERT_NE(connections.LastClosed(), nullptr);
  }
  const Ticket* again = connections.Enter(storm[0]);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->place, Place::kSpare) << "closed lately: the shared half is used up";
  const Ticket* third = connections.Enter("10.0.9.1");
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->place, Place::kPlain) << "holds two, none closed: the kept half";
  ASSERT_NE(connections.LastClosed(), nullptr);
  EXPECT_NE(connections.LastClosed()->address, quiet[0]->address);
}

}  // namespace
