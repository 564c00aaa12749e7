// Taxi driver records on the MongoDB path, called as the gps cache replay
// calls them (no header, message id 0): the taxi record documents with
// their sign-in, sign-out and trip sub-documents read back key by key and
// type by type, the records that are dropped, bodies beyond a short record,
// and the working time and trip totals with their publication in Redis.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dataserver/storage/StoreTaxiRecord.h"
#include "tests/dataserver/storage/TaxiStoreRoot.h"
#include "tests/support/FixedLocalTime.h"

namespace {

using taxitest::Canonical;
using taxitest::DriverRecord;
using taxitest::F32;
using taxitest::TaxiStoreRoot;
using taxitest::Trip;

// A float widened to double, as relaxed JSON.
std::string Widened(float value) {
  char text[40];
  std::snprintf(text, sizeof(text), "%.17g", static_cast<double>(value));
  return std::string(text).find_first_of(".e") == std::string::npos ? std::string(text) + ".0"
                                                                    : text;
}

// The record as the replay hands it: in a buffer of exactly its length.
void Replay(const std::string& device, const std::string& record) {
  const std::vector<uint8_t> exact(record.begin(), record.end());
  EXPECT_EQ(StoreTaxiRecord(device.c_str(), nullptr, 0, exact.data(),
                            static_cast<uint32_t>(exact.size())),
            1);
}

// The fields before "taxiStatus" of a document at the default block.
const char kPositionFields[] =
    R"("plateIdNo": "京B12345", "plateColor": 2, "loc": {"lng": 113.9, "lat": 22.54321},
       "altitude": 12, "speed": 42.5, "angle": 181, "mileage": 0.0, "fuel": 0.0,
       "datetime": "2019-10-08 14:05:30", )";
// The eleven flags of status 0x1 ("accOn" to "vehicleOrder").
const char kFlags[] =
    R"("accOn": 0, "gnssValid": 1, "inService": 0, "latLngEncrypted": 0, "fuelNormal": 0,
       "electricNormal": 0, "doorLocked": 0, "vehicleLocked": 0, "operationLimit": 0,
       "vehicleWeight": 0, "vehicleOrder": 0, )";

class TaxiRecords : public testing::Test {
 protected:
  TaxiRecords() { record_.position.status = 0x1; }
  FixedLocalTime now_{MakeSystemTime(2019, 10, 8, 20, 0, 0)};
  DriverRecord record_;
};

TEST_F(TaxiRecords, SignInBecomesATaxiRecordDocument) {
  TaxiStoreRoot root(1);
  record_.position.alarm = 1u << 20;
  Replay("taxi-1", taxitest::SignIn(record_, "2019-10-08 07:30"));
  // Driver texts are stored as sent when they are UTF-8 (the certificate
  // code) and converted from GBK when not (the name).
  EXPECT_EQ(root.Find("vehicle", "drivingroute"),
            std::vector<std::string>{Canonical(
                std::string(R"({"devIDNO": "taxi-1", )") + kPositionFields + R"("taxiStatus": {)" +
                kFlags +
                R"("driverSignIn": {"name": "张三", "tel": "13800138000", "certificateCode": "证A1",
                                    "bootTime": "2019-10-08 07:30"},
                   "alarms": [{"type": "20", "data": {"fenceType": 0, "fenceID": 0,
                                                      "isEntering": 0}}],
                   "platAlarms": []},
                   "bBatch": false, "createtime": "2019-10-08 20:00:00"})")});
  EXPECT_TRUE(root.Find("vehicle", "drivinglastroute").empty()) << "no last position";
}

TEST_F(TaxiRecords, ShortRecordsAndOtherRecordIdsAreDropped) {
  TaxiStoreRoot root(1);
  struct Case {
    const char* device;
    std::string record;
    bool stored;
  };
  DriverRecord unknown = record_;
  unknown.msgId = 0x0B06;
  const std::string common = taxitest::SignIn(record_, "").substr(0, 953);
  const Case cases[] = {
      {"len-952", common.substr(0, 952), false},
      {"len-953", common, true},
      {"id-0B06", unknown.Common() + std::string(300, '\x11'), false},
  };
  for (const Case& c : cases) Replay(c.device, c.record);
  for (const Case& c : cases) {
    const std::vector<std::string> found =
        root.Find("vehicle", "drivingroute", std::string(R"({"devIDNO": ")") + c.device + "\"}");
    ASSERT_EQ(found.size(), c.stored ? 1u : 0u) << c.device;
    if (c.stored) {
      EXPECT_NE(found[0].find(R"("bootTime" : "" })"), std::string::npos) << found[0];
    }
  }
}

TEST_F(TaxiRecords, SignOutAddsTheShiftsWorkingTimeAndPublishesTheTotals) {
  ASSERT_TRUE(RedisServer::Shared().IsRunning());
  TaxiStoreRoot root(1, true);
  Replay("taxi-2",
         taxitest::SignOut(record_, "2019-10-08 07:30", "2019-10-08 19:45", -3, 256.5f, 88.25f));
  EXPECT_EQ(root.Console().CountWith(
                "] 一天的工作时间,starttime:2019-10-08 07:30,endtime:2019-10-08 19:45, total = "
                "12.25\n"),
            1u);
  const std::string published = root.Published();
  ASSERT_EQ(published.size(), 124u);
  EXPECT_EQ(F32(published, 92), 12.25f);
  EXPECT_EQ(F32(published, 80), 0.0f);
  EXPECT_EQ(ReadLEAt(published, 88, 4), 0u);

  EXPECT_EQ(
      root.Find("vehicle", "drivingroute"),
      std::vector<std::string>{Canonical(
          std::string(R"({"devIDNO": "taxi-2", )") + kPositionFields + R"("taxiStatus": {)" +
          kFlags +
          R"("driverSignOut": {"name": "张三", "tel": "13800138000", "certificateCode": "证A1",
                                     "bootTime": "2019-10-08 07:30",
                                     "closeTime": "2019-10-08 19:45", "totalMoney": 256.5,
                                     "trains": {"$numberLong": "-3"},
                                     "mileageFromLastSignOut": 88.25},
                   "alarms": [], "platAlarms": []},
                   "bBatch": false, "createtime": "2019-10-08 20:00:00"})")});

  // A sign-out of only the common part: its body reads as zeros.
  DriverRecord bare = record_;
  bare.msgId = 0x0B04;
  Replay("taxi-3", bare.Common());
  const std::vector<std::string> found =
      root.Find("vehicle", "drivingroute", R"({"devIDNO": "taxi-3"})");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NE(found[0].find(Canonical(R"({"bootTime": "", "closeTime": "", "totalMoney": 0.0,
                                        "trains": {"$numberLong": "0"},
                                        "mileageFromLastSignOut": 0.0})")
                              .substr(2)),
            std::string::npos)
      << found[0];
  EXPECT_EQ(F32(root.Published(), 92), 12.25f);
}

TEST_F(TaxiRecords, TripBecomesOperationDataAndAddsToTheTotals) {
  TaxiStoreRoot root(1);
  Trip trip;
  trip.pickUp.lng = 116.3971285;
  trip.pickUp.lat = -39.9087599;
  trip.dropOff.status = (1u << 19) | (1u << 6);
  trip.dropOff.lng = 116.41;
  trip.dropOff.lat = 39.91;
  trip.dropOff.plate =
      "\xD4\xC1"
      "C00001";  // 粤C00001
  trip.dropOff.time = MakeSystemTime(2019, 10, 9, 0, 20, 0);
  trip.getOn = "19 10 08 23 50";
  trip.getOff = "00 20";                     // after midnight
  trip.companyLicense = "ABCDEFGHIJKLMNOP";  // fills its 16 bytes: 15 are read
  trip.certificateCode =
      "\xD4\xC1"
      "12345678901234567";  // fills its 19 bytes: 18 are read
  Replay("taxi-4", taxitest::Operation(record_, trip));

  const std::string operation =
      R"("operationData": {"name": "张三", "tel": "13800138000",
           "operationId": {"$numberLong": "4275878552"}, "commentId": {"$numberLong": "77"},
           "commentSel": 3, "orderId": {"$numberLong": "123456"},
           "certificateCode": "粤1234567890123456", "companyLicense": "ABCDEFGHIJKLMNO",
           "timeGetOn": "2019-10-08 23:50", "timeGetOff": "2019-10-08 00:20",
           "cntMileage": )" +
      Widened(123.4f) + R"(, "emptyMileage": )" + Widened(56.7f) + R"(, "extraCost": )" +
      Widened(2.5f) + R"(, "timeWait": "01:30", "cost": )" + Widened(456.0f) +
      R"(, "trains": {"$numberLong": "9"}, "tradeType": 2,
           "e2hPos": {"lng": 116397128, "lat": -39908759},
           "h2ePos": {"lng": 116410000, "lat": 39910000}}, )";
  EXPECT_EQ(root.Find("vehicle", "drivingroute"),
            std::vector<std::string>{Canonical(
                R"({"devIDNO": "taxi-4", "plateIdNo": "粤C00001", "plateColor": 2,
                    "loc": {"lng": 116.41, "lat": 39.91}, "altitude": 12, "speed": 42.5,
                    "angle": 181, "mileage": 0.0, "fuel": 0.0,
                    "datetime": "2019-10-09 00:20:00", "taxiStatus": {"accOn": 0,
                    "gnssValid": 0, "inService": 0, "latLngEncrypted": 0, "fuelNormal": 0,
                    "electricNormal": 0, "doorLocked": 0, "vehicleLocked": 0,
                    "operationLimit": 0, "vehicleWeight": 0, "vehicleOrder": 0, )" +
                operation + R"("faceMatch": 1, "vehicleE2H": 2, "alarms": [], "platAlarms": []},
                    "bBatch": false, "createtime": "2019-10-08 20:00:00"})")});

  // 123.4 + 56.7 km driven, 123.4 km with a passenger, one trip, 456.0 taken.
  const std::string bytes = taxitest::BlockOf(root.Totals());
  EXPECT_EQ(F32(bytes, 80), 123.4f + 56.7f);
  EXPECT_NEAR(F32(bytes, 80), 180.1f, 1e-4);
  EXPECT_EQ(F32(bytes, 84), 123.4f);
  EXPECT_EQ(ReadLEAt(bytes, 88, 4), 1u);
  EXPECT_EQ(F32(bytes, 96), 456.0f);
}

TEST_F(TaxiRecords, TripOfOnlyTheCommonPartReadsItsBodyAsZeros) {
  TaxiStoreRoot root(1);
  DriverRecord bare = record_;
  bare.msgId = 0x0B05;
  Replay("taxi-5", bare.Common());
  const std::vector<std::string> found = root.Find("vehicle", "drivingroute");
  ASSERT_EQ(found.size(), 1u);
  // The drop-off block is all zero: the document sits at 0, 0 with no plate.
  for (const char* text :
       {R"("plateIdNo" : "")", R"("timeGetOn" : "2000-00-00 00:00")", R"("timeWait" : "00:00")",
        R"("cntMileage" : { "$numberDouble" : "0.0" })"})
    EXPECT_NE(found[0].find(text), std::string::npos) << text << " in " << found[0];
  EXPECT_EQ(taxitest::I32(taxitest::BlockOf(root.Totals()), 88), 1) << "one trip";
}

}  // namespace
