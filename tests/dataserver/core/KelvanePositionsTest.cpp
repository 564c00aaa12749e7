// The Kelvane program with `Trace` 1 between a real Redis and the MongoDB
// test server: JT/T 808 batch uploads, whole and split into packages as
// terminals send them, published on "GW_NOTIFY_" become "drivingroute"
// documents with their decoded coordinates and times; an own-protocol alarm
// with a position is written by the flusher although nothing follows it;
// resent and reordered packages of split uploads give each position once;
// and the program stops within seconds while the MongoDB server is frozen,
// also when a worker waits for its answer.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/dataserver/core/GwPacketFixtures.h"
#include "tests/dataserver/core/KelvaneProcess.h"
#include "tests/dataserver/core/PositionPayloads.h"
#include "tests/dataserver/storage/KelvaneMongoRoot.h"
#include "tests/support/RedisServer.h"
#include "tests/support/TcpSockets.h"
#include "tests/support/TestFiles.h"
#include "tests/support/WaitFor.h"

namespace {

using namespace std::chrono_literals;
using gwtest::BatchBody;
using gwtest::LocationItem;
using gwtest::Packet;
using gwtest::SplitUpload;

constexpr char kChannel[] = "GW_NOTIFY_";

// The documents of a collection without "_id" and "createtime" (the
// program's local time), in "datetime" order, as canonical JSON.
std::vector<std::string> Stored(CMongoDBManager& manager, const char* collection,
                                const std::string& filter) {
  std::vector<std::string> found;
  kelvanetest::WithCollection(manager, "vehicle", collection, [&](mongoc_collection_t* coll) {
    bson_t* query = kelvanetest::Doc(filter);
    bson_t* options =
        kelvanetest::Doc(R"({"projection": {"_id": 0, "createtime": 0}, "sort": {"datetime": 1}})");
    mongoc_cursor_t* cursor = manager.FindWithOpts(coll, query, options, nullptr);
    const bson_t* document;
    while (mongoc_cursor_next(cursor, &document)) found.push_back(kelvanetest::Json(document));
    mongoc_cursor_destroy(cursor);
    bson_destroy(query);
    bson_destroy(options);
  });
  return found;
}

// The route document of gwtest::LocationItem(second) for a device.
std::string RouteOfItem(const std::string& device, const std::string& plate, int colour,
                        int second) {
  char datetime[32];
  std::snprintf(datetime, sizeof(datetime), "2019-10-10 08:30:%02d", second);
  return kelvanetest::Canonical(R"({"devIDNO": ")" + device + R"(", "plateIdNo": ")" + plate +
                                R"(", "plateColor": )" + std::to_string(colour) + R"(,
      "loc": {"lng": 116.4, "lat": 39.901024}, "altitude": 50, "speed": 60.0, "angle": 90,
      "mileage": 1234.5, "fuel": 0.0, "datetime": ")" +
                                datetime + R"(",
      "odometerReadings": 0, "engineTemperature": 0, "engineVelocity": 0,
      "statusDWord": {"$numberLong": "3"}, "alarmsDWord": {"$numberLong": "0"},
      "status": {"accOn": true, "gnssValid": true, "inService": false, "latLngEncrypted": false,
                 "fuelNormal": false, "electricNormal": false, "doorLocked": false,
                 "alarms": [], "platAlarms": [],
                 "extraInfos": [{"infoType": 48, "mobileSignalStrength": 31},
                                {"infoType": 49, "satelliteNumber": 12}]},
      "bBatch": true})");
}

Packet DevPacket(uint32_t id, const std::string& device, const std::string& payload) {
  Packet packet;
  packet.kind = 0x07000000;
  packet.msgId = id;
  packet.devIDNO = device;
  packet.payload = payload;
  return packet;
}

class KelvanePositions : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(RedisServer::Shared().IsRunning());
    ASSERT_TRUE(mongo_.Start());
    mongoRoot_ = std::make_unique<kelvanetest::KelvaneMongoRoot>(mongo_.Port());
    const TempPlatformRoot& root = mongoRoot_->Root();
    root.WriteFile("database.ini", kelvanetest::MongoIni(mongo_.Port()) +
                                       "[Redis]\nIP=127.0.0.1\nPort=" +
                                       std::to_string(RedisServer::Shared().Port()) +
                                       "\nPwd=\nDB=0\n[Trace]\nMongoDB=1\n");
    manager_ = &mongoRoot_->StartManager();
    KelvaneProcess::Install(root);
    kelvane_ = std::make_unique<KelvaneProcess>(root, std::vector<std::string>{"-debug"},
                                                std::vector<std::string>{}, false);
    ASSERT_TRUE(kelvane_->Started());
    // The program listens once it has subscribed to the channel.
    ASSERT_TRUE(WaitFor(
        [] {
          return RedisServer::Shared().Command({"PUBSUB", "NUMSUB", kChannel}) ==
                 std::string(kChannel) + "\n1";
        },
        20s))
        << kelvane_->Output();
  }
  void TearDown() override {
    mongo_.Thaw();
    kelvane_.reset();
  }
  void Publish(const std::string& message) {
    EXPECT_EQ("1", RedisServer::Shared().Command({"PUBLISH", kChannel, message}));
  }
  // Terminal 13800138001 registers and sends one whole upload.
  void RegisterAndUpload(const std::string& body) {
    Publish(DevPacket(GW_CMD_DEV_ONLINE, "13800138001",
                      postest::Registration(177, 2, postest::kPlateGbk))
                .Bytes());
    Packet upload;
    upload.devIDNO = "13800138001";
    upload.payload = body;
    Publish(upload.Bytes());
  }
  // SIGTERM, and the milliseconds until the program has ended, cleanly.
  long long StopMs() {
    const auto stopping = std::chrono::steady_clock::now();
    kelvane_->Signal(SIGTERM);
    EXPECT_EQ(0, kelvane_->WaitExit(60s)) << kelvane_->Output();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 stopping)
        .count();
  }

  MongoTestServer mongo_{kelvanetest::kDefaultUser, kelvanetest::kDefaultPassword};
  std::unique_ptr<kelvanetest::KelvaneMongoRoot> mongoRoot_;
  CMongoDBManager* manager_ = nullptr;
  std::unique_ptr<KelvaneProcess> kelvane_;
};

TEST_F(KelvanePositions, PublishedUploadsBecomeRouteDocumentsAndAStopDoesNotWaitForAFrozenServer) {
  // A registered terminal sends one whole upload, another one split into
  // three packages whose cuts fall inside an item and inside a length field.
  RegisterAndUpload(BatchBody({LocationItem(1), LocationItem(2), LocationItem(3)}));
  const std::string body =
      BatchBody({LocationItem(11), LocationItem(12), LocationItem(13), LocationItem(14)});
  for (const std::string& package : SplitUpload(body, {30, 88}, "13800138002")) Publish(package);

  ASSERT_TRUE(WaitFor([&] { return Stored(*manager_, "drivingroute", "{}").size() == 7; }, 20s))
      << kelvane_->Output();
  const std::string plate = postest::kPlateUtf8;
  std::vector<std::string> expected;
  for (int second : {1, 2, 3}) expected.push_back(RouteOfItem("13800138001", plate, 2, second));
  EXPECT_EQ(expected, Stored(*manager_, "drivingroute", R"({"devIDNO": "13800138001"})"));
  expected.clear();
  for (int second : {11, 12, 13, 14}) expected.push_back(RouteOfItem("13800138002", "", 0, second));
  EXPECT_EQ(expected, Stored(*manager_, "drivingroute", R"({"devIDNO": "13800138002"})"));
  EXPECT_EQ(1u, Stored(*manager_, "drivinglastroute",
                       R"({"devIDNO": "13800138002", "date": "2019-10-10"})")
                    .size());

  // An alarm with a position: its document waits in its worker's batch
  // until the flusher writes it.
  postest::DevAlarm alarm;
  alarm.size = 791;
  const auto published = std::chrono::steady_clock::now();
  Publish(DevPacket(GW_CMD_DEV_ALARM, "zorv-0001", alarm.Bytes()).Bytes());
  ASSERT_TRUE(WaitFor(
      [&] { return Stored(*manager_, "drivingroute", R"({"devIDNO": "zorv-0001"})").size() == 1; },
      20s))
      << kelvane_->Output();
  const auto flushed = std::chrono::steady_clock::now() - published;
  EXPECT_EQ(1u, Stored(*manager_, "devalarm", R"({"devIdno": "zorv-0001"})").size());

  // The server hangs; the program holds connected clients. A stop ends
  // within seconds, cleanly.
  mongo_.Freeze();
  const long long stoppedMs = StopMs();
  std::printf(
      "alarm position written %lld ms after its message; stop with the server frozen: "
      "%lld ms\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(flushed).count()),
      stoppedMs);
  EXPECT_LT(stoppedMs, 15000);
}

// Three split uploads of one terminal as resends and lost acknowledgements
// deliver them: packages out of order, a package 1 that comes last, packages
// sent again while their upload is open, after it was parsed and after the
// next upload. Every position is stored once; the stop drains the queue and
// writes what waits, so what is counted afterwards is all there will be.
TEST_F(KelvanePositions, ResentAndReorderedPackagesAreStoredOnce) {
  const std::string device = "13800138003";
  std::map<char, std::vector<std::string>> uploads;
  for (const auto& upload : {std::make_pair('A', 1), std::make_pair('D', 11),
                             std::make_pair('E', 21)}) {
    std::vector<std::string> items;
    for (int i = 0; i < 6; ++i) items.push_back(LocationItem(upload.second + i));
    uploads[upload.first] = SplitUpload(BatchBody(items), {50, 100, 150}, device);
  }
  const std::pair<char, int> order[] = {
      {'A', 2}, {'A', 3}, {'A', 4}, {'A', 1}, {'A', 1}, {'D', 1}, {'D', 2}, {'D', 1}, {'D', 4},
      {'D', 3}, {'A', 1}, {'E', 3}, {'E', 1}, {'E', 2}, {'E', 2}, {'E', 4}, {'E', 4}, {'D', 1}};
  for (const auto& step : order) Publish(uploads.at(step.first).at(step.second - 1));

  std::vector<std::string> expected;
  for (int first : {1, 11, 21})
    for (int second = first; second < first + 6; ++second)
      expected.push_back(RouteOfItem(device, "", 0, second));
  const std::string filter = R"({"devIDNO": ")" + device + R"("})";
  EXPECT_TRUE(WaitFor(
      [&] { return Stored(*manager_, "drivingroute", filter).size() >= expected.size(); }, 20s))
      << kelvane_->Output();
  StopMs();
  const std::vector<std::string> stored = Stored(*manager_, "drivingroute", filter);
  std::printf("%zu packages published, %zu positions sent, %zu stored\n", std::size(order),
              expected.size(), stored.size());
  EXPECT_EQ(expected, stored);
}

// Positions published while the server is frozen hold a worker in a write
// that the server will not answer (the driver would wait five minutes); the
// stop cuts it short, tries once more what waits, gives up within its
// bound and counts in the log what it could not write.
TEST_F(KelvanePositions, AStopCutsTheWritesThatAFrozenServerHolds) {
  RegisterAndUpload(BatchBody({LocationItem(1)}));
  // Its position and last position are stored: nothing is under way.
  ASSERT_TRUE(WaitFor(
      [&] {
        return Stored(*manager_, "drivingroute", "{}").size() == 1 &&
               Stored(*manager_, "drivinglastroute",
                      R"({"devIDNO": "13800138001", "datetime": "2019-10-10 08:30:01"})")
                       .size() == 1;
      },
      20s))
      << kelvane_->Output();

  // Three more: three position inserts and three last-position updates.
  mongo_.Freeze();
  Packet upload;
  upload.devIDNO = "13800138001";
  upload.payload = BatchBody({LocationItem(2), LocationItem(3), LocationItem(4)});
  Publish(upload.Bytes());
  ASSERT_TRUE(WaitFor([&] { return tcpsockets::UnreadAt(mongo_.Port()) > 0; }, 20s))
      << kelvane_->Output();
  const long long stoppedMs = StopMs();
  std::printf("stop with a write held by the frozen server: %lld ms\n", stoppedMs);
  EXPECT_LT(stoppedMs, 20000);
  const std::string log = ReadFilesBelow(mongoRoot_->Root().ProgramDir() + "/Log");
  EXPECT_EQ(1u, CountOccurrences(
                    log, "CVehiclePathData::Stop, 3 position documents could not be written."))
      << log;
  EXPECT_EQ(1u, CountOccurrences(log, "CMongoDocWriter::Stop, 3 held writes could not be sent."))
      << log;
}

}  // namespace
