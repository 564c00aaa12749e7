// The admission rules of the HTTP transport by themselves: the limits that
// fit the descriptors allowed, and the share of one client address whatever
// form its address takes. The places themselves are tested through the real
// transport (CHttpTransportHostileTest).
#include "dataserver/httpcmds/CHttpAdmission.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

namespace {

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
    ASSERT_TRUE(admission.Enter(i % 2 ? a : b, i % 2 ? sizeof(v4) : sizeof(mapped), tickets[i]));
  }
  EXPECT_EQ(admission.Judge(a, sizeof(v4)), CHttpAdmission::Verdict::kRefuse);
  EXPECT_EQ(admission.Judge(b, sizeof(mapped)), CHttpAdmission::Verdict::kRefuse);
  EXPECT_EQ(admission.TakeRefusals().address, 2u);
  admission.Leave(tickets[0]);
  EXPECT_EQ(admission.Judge(a, sizeof(v4)), CHttpAdmission::Verdict::kAdmit);
  for (auto& ticket : tickets) admission.Leave(ticket);
  EXPECT_EQ(admission.GetPlainCount(), 0u);
}

}  // namespace
