// The device-plate cache against a real MariaDB (table "dev_info" through
// the pool library's default pool) and a real Redis ("webnotify" notices):
// lookups without the device list, the table's rows, reloads on notices of
// type 7 only, and the subscription that retries until Redis is up.
#include "dataserver/core/CDevPlateInfo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "dataserver/core/CServerConfig.h"
#include "framework/xFileLog.h"
#include "libs/pelmo/pelmo.h"
#include "tests/support/BuildOutput.h"
#include "tests/support/MariaDbServer.h"
#include "tests/support/RedisServer.h"
#include "tests/support/TempPlatformRoot.h"
#include "tests/support/TestFiles.h"
#include "tests/support/WaitFor.h"

namespace {

using namespace std::chrono_literals;

// 京 in GBK, the code page of the program's narrow texts.
const std::string kJingGbk = "\xBE\xA9";

// A "webnotify" notice: 6 bytes, the type (u16 little-endian), 40 bytes, a payload.
std::string Notice(uint16_t type) {
  std::string notice(48, '\x5A');
  notice[6] = static_cast<char>(type & 0xFF);
  notice[7] = static_cast<char>(type >> 8);
  return notice + "payload";
}

std::string PlateOf(CDevPlateInfo& plates, const std::string& device) {
  return plates.GetPlate(device).plateNumber;
}

TEST(CDevPlateInfoTest, WithoutTheDeviceListEveryDeviceIsItsOwnPlate) {
  CDevPlateInfo plates;
  const std::string sixty(60, '6');
  struct Case {
    std::string device;
    std::string plate;
  };
  const Case cases[] = {{"13800138000", "13800138000"}, {sixty, sixty.substr(0, 49)}, {"", ""}};
  for (const Case& c : cases) {
    for (int twice = 0; twice < 2; ++twice) {  // the second from the last-lookup pair
      const tagDevPlateInfo plate = plates.GetPlate(c.device);
      EXPECT_EQ(std::string(plate.plateNumber), c.plate);
      EXPECT_EQ(plate.plateColor, 0);
      EXPECT_EQ(plate.plateNumber[49], '\0');
    }
  }
}

class DeviceListTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    static MariaDbServer server;
    if (s_server == nullptr) {
      ASSERT_TRUE(server.Start()) << server.LastError();
      s_server = &server;
    }
  }

  DeviceListTest() {
    log_.Init(root_.ProgramDirW() + L"TestLog\\", L"kelvane.txt");
    PELMO_Initialize(1);
    pool_ = PELMO_OpenPelmo("127.0.0.1", s_server->Database().c_str(), s_server->User().c_str(),
                            s_server->Password().c_str(), s_server->Port(), 0);
    EXPECT_EQ(PELMO_StartWork(pool_, 4, 128, 4), 0);
    PELMO_SetDefaultPelmo(pool_);
    s_server->Query(
        "DROP TABLE IF EXISTS dev_info;"
        "CREATE TABLE dev_info (IDNO VARCHAR(64) PRIMARY KEY, plateIDNO VARCHAR(64), PlateColor "
        "INT);"
        "INSERT INTO dev_info VALUES ('d1', '京A12345', 258), ('d2', NULL, 1), ('d3', 'B3', -5);");
  }
  ~DeviceListTest() override {
    PELMO_ClosePelmo(pool_);
    PELMO_UnInitialize();
  }

  // The settings with [Redis] on the given port.
  void UseRedis(int port) {
    InstallVarnoLibrary(root_);
    root_.WriteFile("database.ini",
                    "[Redis]\nIP=127.0.0.1\nPort=" + std::to_string(port) + "\nPwd=\nDB=0\n");
    config_ = std::make_unique<CServerConfig>();
  }
  size_t LogCount(const std::string& text) const {
    return CountOccurrences(ReadFilesBelow(root_.ProgramDir() + "/TestLog"), text);
  }
  // Starts the thread while the server is down; true once it has reported
  // the failed start.
  bool StartWithRedisDown(RedisServer& redis, CDevPlateInfo& plates) {
    EXPECT_TRUE(redis.Start());  // fixes the port
    redis.Stop();
    UseRedis(redis.Port());
    plates.Start();
    return WaitFor([&] { return LogCount("Failed to execute init Subscriber.") == 1; }, 10s);
  }
  // Publishes type-7 notices until the device has the plate. The
  // subscription is in place at some point after the thread's start.
  static bool PublishUntil(RedisServer& redis, CDevPlateInfo& plates, const std::string& plate) {
    return WaitFor(
        [&] {
          redis.Command({"PUBLISH", "webnotify", Notice(7)});
          return PlateOf(plates, "d3") == plate;
        },
        30s);
  }

  static MariaDbServer* s_server;
  TempPlatformRoot root_;
  xFileLog log_;
  std::unique_ptr<CServerConfig> config_;
  int pool_ = 0;
};

MariaDbServer* DeviceListTest::s_server = nullptr;

TEST_F(DeviceListTest, ReloadReadsTheTableAndKeepsTheLowByteOfTheColour) {
  CDevPlateInfo plates;
  plates.Reload();
  struct Case {
    const char* device;
    std::string plate;
    uint8_t colour;
  };
  const Case cases[] = {{"d1", kJingGbk + "A12345", 2},  // 258
                        {"d2", "", 1},
                        {"d3", "B3", 251},  // -5
                        {"unknown", "unknown", 0}};
  for (const Case& c : cases) {
    const tagDevPlateInfo plate = plates.GetPlate(c.device);
    EXPECT_EQ(std::string(plate.plateNumber), c.plate) << c.device;
    EXPECT_EQ(plate.plateColor, c.colour) << c.device;
  }

  // A query that cannot run leaves the map as it was.
  s_server->Query("DROP TABLE dev_info");
  plates.Reload();
  EXPECT_EQ(PlateOf(plates, "d3"), "B3");
  EXPECT_EQ(PlateOf(plates, "d1"), kJingGbk + "A12345");
}

TEST_F(DeviceListTest, OnlyANoticeOfType7ReloadsAndTheNextLookupSeesIt) {
  CDevPlateInfo plates;
  plates.Reload();
  EXPECT_EQ(PlateOf(plates, "d3"), "B3");
  s_server->Query(
      "UPDATE dev_info SET plateIDNO = 'B3-new' WHERE IDNO = 'd3';"
      "INSERT INTO dev_info VALUES ('d4', 'B4', 3)");

  for (const std::string& other : {Notice(6), Notice(0x0107), Notice(7).substr(0, 7)}) {
    EXPECT_EQ(CDevPlateInfo::OnNotify(0, other.data(), static_cast<int>(other.size()), &plates), 1);
  }
  EXPECT_EQ(PlateOf(plates, "d4"), "d4") << "not reloaded";
  EXPECT_EQ(CDevPlateInfo::OnNotify(0, Notice(7).data(), 48, nullptr), 1) << "no context";

  EXPECT_EQ(PlateOf(plates, "d3"), "B3");
  const std::string notice = Notice(7);
  EXPECT_EQ(CDevPlateInfo::OnNotify(0, notice.data(), static_cast<int>(notice.size()), &plates), 1);
  // The same device right after the reload: not answered from before it.
  EXPECT_EQ(PlateOf(plates, "d3"), "B3-new");
  EXPECT_EQ(plates.GetPlate("d4").plateColor, 3);
}

TEST_F(DeviceListTest, ThreadLoadsSubscribesAndReloadsOnNotices) {
  RedisServer& redis = RedisServer::Shared();
  ASSERT_TRUE(redis.IsRunning());
  UseRedis(redis.Port());
  CDevPlateInfo plates;
  plates.Start();
  EXPECT_TRUE(WaitFor([&] { return PlateOf(plates, "d3") == "B3"; }, 10s)) << "loaded at start";

  s_server->Query("UPDATE dev_info SET plateIDNO = 'B3-new' WHERE IDNO = 'd3'");
  EXPECT_TRUE(PublishUntil(redis, plates, "B3-new"));
  plates.StopAndWait();
  EXPECT_EQ(LogCount("Failed to execute init Subscriber."), 0u);
}

TEST_F(DeviceListTest, SubscriptionIsRetriedUntilRedisIsUp) {
  RedisServer redis;
  CDevPlateInfo plates;
  EXPECT_TRUE(StartWithRedisDown(redis, plates));
  EXPECT_TRUE(redis.Start());
  s_server->Query("UPDATE dev_info SET plateIDNO = 'B3-late' WHERE IDNO = 'd3'");
  EXPECT_TRUE(PublishUntil(redis, plates, "B3-late"));
  EXPECT_EQ(LogCount("Failed to execute init Subscriber."), 1u)
      << "reported at most once a minute, not at every retry";
  plates.StopAndWait();
}

TEST_F(DeviceListTest, StopEndsTheRetriesPromptly) {
  RedisServer redis;
  CDevPlateInfo plates;
  EXPECT_TRUE(StartWithRedisDown(redis, plates));
  plates.Stop();
  plates.Wait(10000);
  EXPECT_EQ(plates.GetThreadId(), 0u);
}

}  // namespace
