// The online and offline handlers against the MongoDB test server: the
// online state of the day's last-route document and the registration that
// an online message leaves in the registration cache.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "tests/dataserver/core/PositionPayloads.h"
#include "tests/dataserver/core/PositionsRoot.h"

namespace {

using namespace postest;
using ::testing::ElementsAre;

// Must equal the "devIDNO" in the expected documents and the key read from the registration cache.
constexpr char kDevice[] = "13900000007";

class OnlineState : public ::testing::Test {
 protected:
  // Returns the handler's result, which these tests expect to be 1.
  int Online(const std::string& payload) {
    return root_.Cmd().ProcDevOnline(kDevice, nullptr, 0, Data(payload), Size(payload));
  }
  // Offline carries no payload at all.
  int Offline() { return root_.Cmd().ProcDevOffline(kDevice, nullptr, 0, nullptr, 0); }

  PositionsRoot root_{1};
};

TEST_F(OnlineState, OnlineThenOfflineOnOneDayLeaveOneDocument) {
  const std::string online =
      Canonical(R"({"event": "status", "devIDNO": "13900000007", "date": "2024-03-05",
                    "onoffline": 1})");
  const std::string offline =
      Canonical(R"({"event": "status", "devIDNO": "13900000007", "date": "2024-03-05",
                    "onoffline": 0})");
  // An online message with an empty payload still sets onoffline to 1.
  EXPECT_EQ(1, Online(""));  // no payload: still online
  EXPECT_THAT(root_.LastRoutes(), ElementsAre(online));
  EXPECT_EQ(1, Offline());
  EXPECT_THAT(root_.LastRoutes(), ElementsAre(offline));
  // This online writes onoffline 1 again on the same document; only the final offline state is
  // read back.
  EXPECT_EQ(1, Online(Registration(100, 1, "A1")));
  EXPECT_EQ(1, Offline());
  EXPECT_THAT(root_.LastRoutes(), ElementsAre(offline));
  // Four calls give four "drivinglastroute" updates, each flagged false, and they all land in the
  // one day's document.
  EXPECT_THAT(root_.Recorder().Updates(), ElementsAre(testing::Pair("drivinglastroute", false),
                                                      testing::Pair("drivinglastroute", false),
                                                      testing::Pair("drivinglastroute", false),
                                                      testing::Pair("drivinglastroute", false)));
}

TEST_F(OnlineState, OnlinePayloadKeepsItsFirst177BytesAsTheRegistration) {
  const std::string first = Registration(300, 2, kPlateGbk);
  Online(first);
  // The cache returns a pointer to its own entry, which the second half compares by address.
  const tagJT808DevRegister* stored = GetJT808DevRegisterCache()->Get(kDevice);
  ASSERT_NE(nullptr, stored);
  EXPECT_EQ(first.substr(0, 177), std::string(reinterpret_cast<const char*>(stored->bytes), 177));
  EXPECT_EQ(kPlateGbk, stored->GetPlateNumber());
  EXPECT_EQ(2, stored->GetPlateColor());

  // A shorter registration replaces it in place; the rest is zero.
  const std::string second = Registration(80, 5, "B9");
  Online(second);
  // The same address shows that the entry is overwritten in place, not reallocated.
  EXPECT_EQ(stored, GetJT808DevRegisterCache()->Get(kDevice));
  // The 80-byte registration plus 97 zero bytes fills the 177-byte block, so no bytes of the first
  // registration remain.
  EXPECT_EQ(second + std::string(97, '\0'),
            std::string(reinterpret_cast<const char*>(stored->bytes), 177));
  EXPECT_EQ("B9", stored->GetPlateNumber());
}

}  // namespace
