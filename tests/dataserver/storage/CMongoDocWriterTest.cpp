// Insert and update helpers: the update triple is always consumed, one or
// many documents are updated by the flag, and Update reports true whatever
// happened. Writes that the server did not take for a passing reason (an
// election, a step-down, a server away) are held and sent again in order
// before later writes, within a bound, at the stop at the latest.
#include "dataserver/storage/CMongoDocWriter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/xFileLog.h"
#include "platform/WinTime.h"
#include "tests/dataserver/storage/KelvaneMongoRoot.h"
#include "tests/dataserver/storage/OwnMongoServerTest.h"
#include "tests/support/TestFiles.h"
#include "tests/support/WaitFor.h"

namespace {

using namespace kelvanetest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class MongoDocWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = &root_.StartManager();
    DropDatabases(*manager_);
    for (int i = 0; i < 3; ++i) {
      bson_t* document = BCON_NEW("devIdno", BCON_UTF8("D1"), "n", BCON_INT32(i));
      writer_.InsertOne("devicesetting", "parammeterset_copy", document);
      bson_destroy(document);  // stays the caller's
    }
  }
  std::vector<std::string> Flags() {
    std::vector<std::string> flags;
    for (const std::string& json : FindAll(*manager_, "devicesetting", "parammeterset_copy"))
      flags.push_back(json.find("\"flag\"") != std::string::npos ? "set" : "-");
    return flags;
  }
  tagMongoUpdate SetFlag() {
    return {Doc(R"({"devIdno": "D1"})"), Doc(R"({"$set": {"flag": 1}})"), nullptr};
  }

  KelvaneMongoRoot root_;
  CMongoDBManager* manager_ = nullptr;
  CMongoDocWriter writer_;
};

TEST_F(MongoDocWriter, ManyFlagSelectsUpdateOneOrMany) {
  tagMongoUpdate one = SetFlag();
  EXPECT_TRUE(writer_.Update("devicesetting", "parammeterset_copy", &one, false));
  EXPECT_EQ(nullptr, one.selector) << "the triple is consumed";
  EXPECT_THAT(Flags(), ElementsAre("set", "-", "-"));
  tagMongoUpdate many = SetFlag();
  EXPECT_TRUE(writer_.Update("devicesetting", "parammeterset_copy", &many, true));
  EXPECT_THAT(Flags(), ElementsAre("set", "set", "set"));
}

TEST_F(MongoDocWriter, FailedUpdateIsFalseForUpdateOneAndTrueForUpdate) {
  ConsoleCapture console;
  tagMongoUpdate bad = {Doc(R"({"devIdno": "D1"})"), Doc(R"({"$nosuchop": {"flag": 1}})"),
                        Doc(R"({"upsert": true})")};
  EXPECT_FALSE(writer_.UpdateOne("devicesetting", "parammeterset_copy", &bad));
  EXPECT_EQ(nullptr, bad.options);
  tagMongoUpdate again = {Doc(R"({"devIdno": "D1"})"), Doc(R"({"$nosuchop": {"flag": 1}})"),
                          nullptr};
  EXPECT_TRUE(writer_.Update("devicesetting", "parammeterset_copy", &again, false));
  EXPECT_EQ(2u, console.Containing("ReplaceCollection, ReplaceCollection Error = ").size());
  EXPECT_THAT(Flags(), ElementsAre("-", "-", "-"));
  EXPECT_EQ(0u, writer_.GetHeldCount()) << "a refused update is not held";
}

// A server of its own, whose answers a test scripts or which it stops, with
// the data server's client manager, a process log and a settable clock.
class HeldWrites : public OwnMongoServerTest {
 protected:
  void SetUp() override {
    OwnMongoServerTest::SetUp();
    if (HasFatalFailure()) return;
    manager_ = &root_->StartManager();
    writer_.SetRetryIntervalForTests(50);
  }

  // {"$set": {"n": n}} on the document of `device`, inserted when missing.
  bool SetN(const char* device, int n, bool many = false) {
    tagMongoUpdate update = {BCON_NEW("devIdno", BCON_UTF8(device)),
                             BCON_NEW("$set", "{", "n", BCON_INT32(n), "}"),
                             BCON_NEW("upsert", BCON_BOOL(true))};
    return many ? writer_.UpdateMany("devicesetting", "parammeterset_copy", &update)
                : writer_.UpdateOne("devicesetting", "parammeterset_copy", &update);
  }
  void InsertStatistic(int n) {
    bson_t* document = BCON_NEW("date", BCON_UTF8("2019-10-10"), "n", BCON_INT32(n));
    writer_.InsertOne("statistic", "taxistatistic", document);
    bson_destroy(document);
  }
  // The stored documents of a collection with their "_id", as canonical JSON.
  std::vector<std::string> WithIds(const char* database, const char* collection) {
    std::vector<std::string> found;
    WithCollection(*manager_, database, collection, [&](mongoc_collection_t* coll) {
      bson_t* query = Doc("{}");
      mongoc_cursor_t* cursor = manager_->FindWithOpts(coll, query, nullptr, nullptr);
      const bson_t* document;
      while (mongoc_cursor_next(cursor, &document)) found.push_back(Json(document));
      mongoc_cursor_destroy(cursor);
      bson_destroy(query);
    });
    return found;
  }
  // The process log so far; the log is closed for it (the sender stopped
  // first, so that it writes no more lines).
  std::string LogText() {
    writer_.Stop();
    return OwnMongoServerTest::LogText();
  }

  CMongoDocWriter writer_;
};

// An update-one, an insert and an update-many of the same document: the
// first meets a passing error and is held, the others join it, and the
// sender writes them in that order once the server takes them (the first
// meets the error twice, the insert once), so the document ends with the
// last update and the insert is stored once, with the "_id" (an ObjectId,
// first) that it got before it was first sent.
TEST_F(HeldWrites, PassingErrorsHoldWritesThatGoOutInOrderBeforeLaterOnes) {
  const std::string answers[] = {
      R"({"code": 10107, "codeName": "NotWritablePrimary", "errmsg": "not primary", )"
      R"("errorLabels": ["RetryableWriteError"]})",
      R"({"code": 11602, "errmsg": "operation was interrupted because of a step down"})",
      R"({"code": 91, "errmsg": "The server is in quiesce mode and will shut down"})",
      R"({"code": 8000, "errmsg": "any", "errorLabels": ["RetryableWriteError"]})"};
  for (const std::string& answer : answers) {
    SCOPED_TRACE(answer);
    DropDatabases(*manager_);
    Control(R"("failUpdates": [)" + answer + ", " + answer + R"(], "failInserts": [)" + answer +
            "]");
    EXPECT_FALSE(SetN("D1", 1));
    InsertStatistic(7);
    EXPECT_FALSE(SetN("D1", 2, true));
    EXPECT_TRUE(WaitFor([&] { return writer_.GetHeldCount() == 0; }, std::chrono::seconds(20)));
    EXPECT_THAT(FindAll(*manager_, "devicesetting", "parammeterset_copy"),
                ElementsAre(R"({ "devIdno" : "D1", "n" : { "$numberInt" : "2" } })"));
    const std::vector<std::string> inserted = WithIds("statistic", "taxistatistic");
    ASSERT_EQ(1u, inserted.size());
    EXPECT_THAT(inserted[0], ::testing::MatchesRegex(
                                 R"(\{ "_id" : \{ "\$oid" : "[0-9a-f]{24}" \}, "date" : )"
                                 R"("2019-10-10", "n" : \{ "\$numberInt" : "7" \} \})"));
    EXPECT_TRUE(SetN("D1", 3)) << "nothing held: written at once";
  }
  const std::string text = LogText();
  EXPECT_THAT(text,
              HasSubstr("CMongoDocWriter, 1 writes wait to be sent again: 10107 not primary"));
  EXPECT_EQ(4u, CountOccurrences(text, "CMongoDocWriter, the held writes are sent: 3 writes."))
      << text;
}

// With the server away: at most the bound is held and the drops are counted
// in the log, the first at once and then every 10 s; the stop sends what is
// held once more, and logs what it could not send.
TEST_F(HeldWrites, BoundDropsAndTheStopSendsWhatIsHeld) {
  writer_.SetHeldLimitForTests(2);
  server_.Stop();
  for (int n = 0; n < 4; ++n) SetN("D1", n);  // 0 and 1 held, 2 dropped and logged, 3 dropped
  EXPECT_EQ(2u, writer_.GetHeldCount());
  now_ += CMongoDocWriter::HELD_LOG_INTERVAL_MS;
  SetN("D1", 4);  // dropped: 3 and 4 logged
  manager_->BeginStop();
  writer_.Stop();
  EXPECT_EQ(0u, writer_.GetHeldCount());
  const std::string text = LogText();
  EXPECT_THAT(text, HasSubstr("CMongoDocWriter, 1 writes wait to be sent again: "));
  const char kFull[] = "CMongoDocWriter, the held writes are full (2 writes): ";
  EXPECT_EQ(1u, CountOccurrences(text, std::string(kFull) + "1 writes dropped."));
  EXPECT_EQ(1u, CountOccurrences(text, std::string(kFull) + "2 writes dropped.")) << text;
  EXPECT_THAT(text, HasSubstr("CMongoDocWriter::Stop, 2 held writes could not be sent."));
}

TEST_F(HeldWrites, StopWritesWhatIsHeldOnceTheServerIsBack) {
  server_.Stop();
  SetN("D1", 1);
  SetN("D1", 2, true);
  EXPECT_EQ(2u, writer_.GetHeldCount());
  ASSERT_TRUE(server_.Start());  // back, empty
  manager_->BeginStop();
  writer_.Stop();
  EXPECT_EQ(0u, writer_.GetHeldCount());
  EXPECT_THAT(FindAll(*manager_, "devicesetting", "parammeterset_copy"),
              ElementsAre(R"({ "devIdno" : "D1", "n" : { "$numberInt" : "2" } })"));
}

// Writes held while the server was away go out in ordered commands once it
// is back: one that the server refuses for good is dropped alone, with its
// console line, and those after it are written.
TEST_F(HeldWrites, WriteRefusedForGoodAmongHeldOnesIsDroppedAlone) {
  server_.Stop();
  SetN("D1", 1);
  tagMongoUpdate bad = {Doc(R"({"devIdno": "D1"})"), Doc(R"({"$nosuchop": {"n": 5}})"), nullptr};
  writer_.UpdateOne("devicesetting", "parammeterset_copy", &bad);
  SetN("D1", 2, true);
  InsertStatistic(7);
  EXPECT_EQ(4u, writer_.GetHeldCount());
  ConsoleCapture console;
  ASSERT_TRUE(server_.Start());  // back, empty
  EXPECT_TRUE(WaitFor([&] { return writer_.GetHeldCount() == 0; }, std::chrono::seconds(20)));
  EXPECT_THAT(FindAll(*manager_, "devicesetting", "parammeterset_copy"),
              ElementsAre(R"({ "devIdno" : "D1", "n" : { "$numberInt" : "2" } })"));
  EXPECT_EQ(1u, WithIds("statistic", "taxistatistic").size());
  // Besides the lines of the attempts that met no server, the refusal.
  std::vector<std::string> refusals;
  for (const std::string& line : console.Containing("CMongoDBManager::WriteInOrder Error = "))
    if (line.find("No suitable") == std::string::npos &&
        line.find("No servers") == std::string::npos && line.find("Failed to") == std::string::npos)
      refusals.push_back(line);
  EXPECT_EQ(1u, refusals.size()) << testing::PrintToString(refusals);
}

// Four threads update their own documents while the server answers the
// first updates with an election's error: every document ends with its
// thread's last update, whichever thread sent it.
TEST_F(HeldWrites, ThreadsKeepTheOrderOfTheirOwnWrites) {
  std::string answers;
  // Few: the driver scans the server again after such an error, at most
  // every 500 ms.
  for (int i = 0; i < 8; ++i)
    answers += std::string(i > 0 ? ", " : "") + R"({"code": 11602, "errmsg": "step down"})";
  Control(R"("failUpdates": [)" + answers + "]");
  const char* devices[] = {"T0", "T1", "T2", "T3"};
  std::vector<std::thread> threads;
  for (const char* device : devices)
    threads.emplace_back([this, device] {
      for (int n = 0; n < 100; ++n) SetN(device, n, n % 3 == 0);
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(WaitFor([&] { return writer_.GetHeldCount() == 0; }, std::chrono::seconds(20)));
  for (const char* device : devices)
    EXPECT_THAT(FindAll(*manager_, "devicesetting", "parammeterset_copy",
                        std::string(R"({"devIdno": ")") + device + "\"}"),
                ElementsAre(std::string(R"({ "devIdno" : ")") + device +
                            R"(", "n" : { "$numberInt" : "99" } })"));
}

}  // namespace
