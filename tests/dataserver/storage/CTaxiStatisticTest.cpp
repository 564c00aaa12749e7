// The running taxi totals: the statistics message through the data server's
// dispatcher (online counts taken, both day documents written, read back by
// key and type), the documents of one day and of the next, the seed from the
// newest stored document (its totals of any number type) and the block
// published in Redis (decoded by offset here), and the block shared by
// concurrent writers.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "dataserver/core/OnTaxiStatisticMsg.h"
#include "dataserver/storage/CTaxiStatistic.h"
#include "tests/dataserver/storage/TaxiStoreRoot.h"
#include "tests/support/FixedLocalTime.h"

namespace {

using taxitest::BlockOf;
using taxitest::Data;
using taxitest::F32;
using taxitest::I32;
using taxitest::TaxiStoreRoot;

// A received statistics block: every field distinct, the 36 leading bytes
// and the date filled with values the data server must not take.
std::string ReceivedBlock(int32_t base) {
  std::string block(124, '\x5A');
  block.replace(36, 11, std::string("2001-01-01", 11));
  for (size_t at = 68; at < 124; at += 4)
    gwtest::PutLE32(block, at, base + static_cast<int32_t>(at));
  return block;
}

// One statistics message on the gateway channel, through the data server's tables.
void SendStatistics(const std::string& payload) {
  gwtest::Packet packet;
  packet.kind = GW_KIND_TAXI;
  packet.msgId = GW_CMD_TAXI_STATISTIC;
  packet.payload = payload;
  const std::string bytes = packet.Bytes();
  CRedisDevStatusCmd dispatcher;
  EXPECT_EQ(dispatcher.ProcRedisData(Data(bytes), bytes.size()), 1);
}

TEST(CTaxiStatisticTest, StatisticsMessageTakesTheOnlineCountsAndWritesBothDayDocuments) {
  TaxiStoreRoot root(0);
  FixedLocalTime now(MakeSystemTime(2019, 10, 8, 9, 10, 11));
  root.Totals().Add(1.5f, 1.0f, 2, 30.0f, 12.5f);

  SendStatistics(ReceivedBlock(1000).substr(0, 123));
  EXPECT_TRUE(root.Find("statistic", "taxistatistic").empty()) << "123 bytes change nothing";
  EXPECT_EQ(I32(BlockOf(root.Totals()), 100), 0);

  SendStatistics(ReceivedBlock(1000));
  const std::string totals =
      R"("companyCount" : { "$numberInt" : "0" }, "vehicleCount" : { "$numberInt" : "0" }, )"
      R"("drivingCount" : { "$numberInt" : "0" }, "totalMileage" : { "$numberDouble" : "1.5" }, )"
      R"("totalOperationMileage" : { "$numberDouble" : "1.0" }, )"
      R"("totalTrains" : { "$numberInt" : "2" }, "totalWorkTime" : { "$numberDouble" : "30.0" }, )"
      R"("totalOperationCost" : { "$numberDouble" : "12.5" }, )"
      R"("totalOnlines" : { "$numberInt" : "1100" }, )"
      R"("totalOnlineOperation" : { "$numberInt" : "0" }, )"
      R"("totalDrivingCounts" : { "$numberInt" : "1108" }, )"
      R"("totalHeavy" : { "$numberInt" : "1112" }, "onlineAccOff" : { "$numberInt" : "1116" }, )"
      R"("totalSpeed" : { "$numberInt" : "1120" }, )";
  EXPECT_EQ(root.Find("statistic", "taxistatistic"),
            std::vector<std::string>{R"({ "date" : "2019-10-08", )" + totals +
                                     R"("createTime" : "2019-10-08 09:10:11" })"});
  EXPECT_EQ(root.Find("statistic", "taxilaststatistic"),
            std::vector<std::string>{R"({ "date" : "2019-10-08", )" + totals +
                                     R"("createtime" : "2019-10-08 09:10:11" })"});

  // The block by offset: five counts taken, the date moved on, nothing else.
  const std::string block = BlockOf(root.Totals());
  ASSERT_EQ(block.size(), 124u);
  EXPECT_EQ(block.substr(0, 36), std::string(36, '\0'));
  EXPECT_EQ(block.substr(36, 32), "2019-10-08" + std::string(22, '\0'));
  for (size_t at : {68, 72, 76, 104}) EXPECT_EQ(I32(block, at), 0) << at;
  EXPECT_EQ(F32(block, 80), 1.5f);
  EXPECT_EQ(F32(block, 84), 1.0f);
  EXPECT_EQ(I32(block, 88), 2);
  EXPECT_EQ(F32(block, 92), 30.0f);
  EXPECT_EQ(F32(block, 96), 12.5f);
  for (size_t at : {100, 108, 112, 116, 120}) EXPECT_EQ(I32(block, at), 1000 + int32_t(at)) << at;
}

TEST(CTaxiStatisticTest, EachMessageAppendsADocumentAndReplacesTheDaysLastOne) {
  TaxiStoreRoot root(0);
  FixedLocalTime now(MakeSystemTime(2019, 10, 8, 9, 0, 0));
  OnTaxiStatisticMsg("gw", nullptr, GW_CMD_TAXI_STATISTIC, Data(ReceivedBlock(0)), 124);
  now.Set(MakeSystemTime(2019, 10, 8, 9, 30, 0));
  root.Totals().AddTrip(10.0f, 2.5f, 30.0f);
  OnTaxiStatisticMsg("gw", nullptr, GW_CMD_TAXI_STATISTIC, Data(ReceivedBlock(5000)), 130);
  now.Set(MakeSystemTime(2019, 10, 9, 0, 5, 0));
  OnTaxiStatisticMsg("gw", nullptr, GW_CMD_TAXI_STATISTIC, Data(ReceivedBlock(7000)), 124);

  EXPECT_EQ(kelvanetest::CountAll(root.Manager(), "statistic", "taxistatistic"), 3);
  const std::vector<std::string> last = root.Find("statistic", "taxilaststatistic");
  ASSERT_EQ(last.size(), 2u);
  for (const char* text :
       {R"("date" : "2019-10-08")", R"("totalOnlines" : { "$numberInt" : "5100" })",
        R"("createtime" : "2019-10-08 09:30:00")"})
    EXPECT_NE(last[0].find(text), std::string::npos) << text << " in " << last[0];
  // After midnight the totals run on under the new date.
  for (const char* text :
       {R"("date" : "2019-10-09")", R"("totalMileage" : { "$numberDouble" : "12.5" })",
        R"("totalTrains" : { "$numberInt" : "1" })",
        R"("totalOperationCost" : { "$numberDouble" : "30.0" })"})
    EXPECT_NE(last[1].find(text), std::string::npos) << text << " in " << last[1];
  EXPECT_EQ(BlockOf(root.Totals()).substr(36, 11), std::string("2019-10-09\0", 11));
}

TEST(CTaxiStatisticTest, StartSeedsFromTheNewestDocumentWhateverItsDateAndPublishes) {
  ASSERT_TRUE(RedisServer::Shared().IsRunning());
  TaxiStoreRoot root(0, true);
  FixedLocalTime now(MakeSystemTime(2019, 10, 8, 6, 0, 0));

  // Nothing stored: nothing seeded, the zero block is published.
  root.Totals().Load();
  EXPECT_EQ(root.Console().CountWith("pDate = "), 0u);
  EXPECT_EQ(root.Published(), BlockOf(root.Totals()));
  EXPECT_EQ(root.Published(), std::string(124, '\0'));

  kelvanetest::WithCollection(root.Manager(), "statistic", "taxilaststatistic", [](auto* coll) {
    for (const char* json :
         {R"({"date": "2019-10-06", "totalMileage": 900.0, "totalTrains": 90})",
          // Yesterday, the newest: its work time is missing.
          R"({"date": "2019-10-07", "totalMileage": 100.25, "totalOperationMileage": 80.5,
              "totalTrains": 7, "totalOperationCost": 350.75})",
          R"({"date": "2019-10-05", "totalMileage": 500.0})"}) {
      bson_t* document = kelvanetest::Doc(json);
      bson_error_t error;
      EXPECT_TRUE(mongoc_collection_insert_one(coll, document, nullptr, nullptr, &error))
          << error.message;
      bson_destroy(document);
    }
  });
  root.Totals().LoadOnce();
  root.Totals().LoadOnce();  // only the first call loads

  EXPECT_EQ(root.Console().CountWith(
                "] pDate = 2019-10-07, totalMileage = 100.250000,totalOperationMileage = "
                "80.500000,totalWorkTime = 0.000000, totalOperationCost = 350.750000, "
                "nTotalTrains = 7\n"),
            1u);
  const std::string published = root.Published();
  ASSERT_EQ(published.size(), 124u);
  EXPECT_EQ(published, BlockOf(root.Totals()));
  EXPECT_EQ(F32(published, 80), 100.25f);
  EXPECT_EQ(F32(published, 84), 80.5f);
  EXPECT_EQ(I32(published, 88), 7);
  EXPECT_EQ(F32(published, 92), 0.0f);
  EXPECT_EQ(F32(published, 96), 350.75f);
  EXPECT_EQ(published.substr(36, 32), std::string(32, '\0')) << "no day document written yet";
}

// A document that another tool wrote may hold whole numbers: the four float
// totals are read from any number type, the trains from a 32-bit integer only.
TEST(CTaxiStatisticTest, SeedTakesTheFloatTotalsFromIntegersToo) {
  TaxiStoreRoot root(0);
  kelvanetest::WithCollection(root.Manager(), "statistic", "taxilaststatistic", [](auto* coll) {
    bson_t* document = kelvanetest::Doc(
        R"({"date": "2019-10-07", "totalMileage": 900, "totalOperationMileage": {"$numberLong": "80"},
            "totalTrains": {"$numberLong": "7"}, "totalWorkTime": 2.5, "totalOperationCost": true})");
    bson_error_t error;
    EXPECT_TRUE(mongoc_collection_insert_one(coll, document, nullptr, nullptr, &error))
        << error.message;
    bson_destroy(document);
  });
  root.Totals().LoadOnce();
  const std::string block = BlockOf(root.Totals());
  EXPECT_EQ(F32(block, 80), 900.0f) << "int32";
  EXPECT_EQ(F32(block, 84), 80.0f) << "int64";
  EXPECT_EQ(I32(block, 88), 0) << "trains only from an int32";
  EXPECT_EQ(F32(block, 92), 2.5f);
  EXPECT_EQ(F32(block, 96), 0.0f) << "a bool is no number";
}

TEST(CTaxiStatisticTest, AFailedSeedQueryIsReportedAndTheTotalsStartFromZero) {
  TaxiStoreRoot root(0);
  kelvanetest::SharedServer().Stop();  // the next test starts it again
  root.Totals().LoadOnce();
  EXPECT_EQ(root.Console().CountWith("] CTaxiStatistic::ReadLastDocument, "
                                     "statistic.taxilaststatistic: "),
            1u);
  EXPECT_EQ(BlockOf(root.Totals()), std::string(124, '\0'));
}

TEST(CTaxiStatisticTest, ConcurrentMessagesAndRecordsShareTheBlockUnderItsLock) {
  // No client manager: the day documents are skipped, the block is shared.
  CTaxiStatistic totals;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i)
        OnTaxiStatisticMsg("gw", nullptr, GW_CMD_TAXI_STATISTIC, Data(ReceivedBlock(t * 10)), 124);
    });
    threads.emplace_back([&totals] {
      for (int i = 0; i < 1000; ++i) {
        totals.Add(0.0f, 0.0f, 0, 0.5f, 0.0f);
        totals.AddTrip(1.0f, 1.0f, 2.0f);
      }
    });
  }
  threads.emplace_back([&totals] {
    for (int i = 0; i < 200; ++i) totals.GetBlock();
  });
  for (std::thread& thread : threads) thread.join();

  const std::string block = BlockOf(totals);
  EXPECT_EQ(F32(block, 80), 4000.0f);
  EXPECT_EQ(F32(block, 84), 2000.0f);
  EXPECT_EQ(I32(block, 88), 2000);
  EXPECT_EQ(F32(block, 92), 1000.0f);
  EXPECT_EQ(F32(block, 96), 4000.0f);
  const int32_t onlines = I32(block, 100);
  EXPECT_TRUE(onlines == 100 || onlines == 110) << onlines;
  EXPECT_EQ(I32(block, 120), onlines + 20) << "the counts of one message";
}

}  // namespace
