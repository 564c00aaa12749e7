// Insert and update helpers: the update triple is always consumed, one or
// many documents are updated by the flag, and Update reports true whatever
// happened. Writes that the server did not take for a passing reason (an
// election, a step-down, a server away) are held and sent again in order
// before later writes, within a bound, at the stop at the latest.
#include "dataserver/storage/CMongoDocWriter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <cstdint>
#include <memory>
#include <mutex>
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
using ::testing::IsEmpty;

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
    recorder_.Install(*manager_);
    writer_.SetRetryIntervalForTests(kRetryMs);
  }

  static constexpr uint64_t kRetryMs = 50;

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
      R"({"code": 8000, "errmsg": "any", "errorLabels": ["RetryableWriteError"]})",
      // A server that sheds load, and the labels of one.
      R"({"code": 462, "codeName": "IngressRequestRateLimitExceeded", "errmsg": "rate limit )"
      R"(exceeded", "errorLabels": ["SystemOverloadedError", "RetryableError"]})",
      R"({"code": 8001, "errmsg": "any", "errorLabels": ["SystemOverloadedError"]})",
      R"({"code": 8002, "errmsg": "any", "errorLabels": ["RetryableError"]})"};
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
  EXPECT_EQ(std::size(answers),
            CountOccurrences(text, "CMongoDocWriter, the held writes are sent: 3 writes."))
      << text;
}

// With the server away: at most the bound is held and the drops (of writes
// of other documents) are counted in the log, the first at once and then
// every 10 s; the stop sends what is held once more, and logs what it could
// not send and the drops counted since the last line.
TEST_F(HeldWrites, BoundDropsAndTheStopSendsWhatIsHeld) {
  writer_.SetHeldLimitForTests(2);
  server_.Stop();
  const char* devices[] = {"D0", "D1", "D2", "D3", "D4", "D5"};
  for (int n = 0; n < 4; ++n) SetN(devices[n], n);  // 0 and 1 held, 2 dropped and logged, 3 dropped
  EXPECT_EQ(2u, writer_.GetHeldCount());
  now_ += CMongoDocWriter::HELD_LOG_INTERVAL_MS;
  SetN(devices[4], 4);  // dropped: 3 and 4 logged
  SetN(devices[5], 5);  // dropped, counted: logged at the stop
  manager_->BeginStop();
  writer_.Stop();
  EXPECT_EQ(0u, writer_.GetHeldCount());
  const std::string text = LogText();
  EXPECT_THAT(text, HasSubstr("CMongoDocWriter, 1 writes wait to be sent again: "));
  const char kFull[] = "CMongoDocWriter, the held writes are full (2 writes): ";
  EXPECT_EQ(2u, CountOccurrences(text, std::string(kFull) + "1 writes dropped.")) << text;
  EXPECT_EQ(1u, CountOccurrences(text, std::string(kFull) + "2 writes dropped.")) << text;
  EXPECT_THAT(text, HasSubstr("CMongoDocWriter::Stop, 2 held writes could not be sent."));
}

// Drops counted after the last line of a run are logged when the held
// writes are all sent, not carried into the count of a later outage.
TEST_F(HeldWrites, DropsAreCountedInTheRunTheyBelongTo) {
  writer_.SetHeldLimitForTests(2);
  server_.Stop();
  for (const char* device : {"D0", "D1", "D2", "D3"}) SetN(device, 1);  // D2 logged, D3 counted
  ASSERT_TRUE(server_.Start());
  EXPECT_TRUE(WaitFor([&] { return writer_.GetHeldCount() == 0; }, std::chrono::seconds(20)));
  server_.Stop();
  for (const char* device : {"D4", "D5", "D6"}) SetN(device, 1);  // D6 dropped, logged at once
  ASSERT_TRUE(server_.Start());
  EXPECT_TRUE(WaitFor([&] { return writer_.GetHeldCount() == 0; }, std::chrono::seconds(20)));
  const std::string text = LogText();
  const char kFull[] = "CMongoDocWriter, the held writes are full (2 writes): ";
  EXPECT_EQ(3u, CountOccurrences(text, std::string(kFull) + "1 writes dropped.")) << text;
  EXPECT_EQ(0u, CountOccurrences(text, std::string(kFull) + "2 writes dropped.")) << text;
}

// An update whose client must connect again (its connection timed out on
// another write, the server still known) meets a busy server that answers
// the new connection's hello too late (within the stop's 2 s here): the
// update was never written and is held, as for any server not reached.
TEST_F(HeldWrites, UpdateWhoseNewConnectionTimesOutIsHeld) {
  manager_->BeginStop();
  EXPECT_TRUE(SetN("D1", 1));
  Control(R"("replyDelayMs": 2500)");
  WithCollection(*manager_, "devicesetting", "parammeterset_copy", [](mongoc_collection_t* coll) {
    bson_t* other = BCON_NEW("devIdno", BCON_UTF8("D0"));
    bson_error_t error;
    EXPECT_FALSE(mongoc_collection_insert_one(coll, other, nullptr, nullptr, &error));
    bson_destroy(other);
  });
  EXPECT_FALSE(SetN("D1", 2));
  EXPECT_EQ(1u, writer_.GetHeldCount()) << "held, not refused";
}

// Last-position updates of "vehicle"."drivinglastroute" as the data server
// makes them: the online state, and a position (of the fields that matter).
void UpdateLastRoute(CMongoDocWriter& writer, bool online, const char* device, int value) {
  tagMongoUpdate update;
  if (online) {
    update.selector = BCON_NEW("event", BCON_UTF8("status"), "devIDNO", BCON_UTF8(device),
                               "date", BCON_UTF8("2019-10-10"));
    update.update = BCON_NEW("$set", "{", "onoffline", BCON_INT32(value), "}");
  } else {
    update.selector = BCON_NEW("devIDNO", BCON_UTF8(device), "date", BCON_UTF8("2019-10-10"));
    update.update = BCON_NEW("$set", "{", "event", BCON_UTF8("status"), "speed", BCON_INT32(value),
                             "}");
  }
  update.options = BCON_NEW("upsert", BCON_BOOL(true));
  writer.UpdateOne("vehicle", "drivinglastroute", &update);
}

// At the bound a newer update of a document takes the place of the older
// held one that it supersedes, so that the stored document ends with the
// newest message: the device's "offline" takes the place of its "online",
// across the positions held between them (which set other fields), and its
// newest position that of the one before. An update that supersedes none
// is dropped and counted. (The held writes' numbers wrap on the way and are
// given afresh.)
TEST_F(HeldWrites, AtTheBoundANewerUpdateOfADocumentTakesThePlaceOfTheOlderOne) {
  writer_.SetHeldLimitForTests(4);
  writer_.SetLastSequenceForTests(UINT32_MAX - 2);
  server_.Stop();
  UpdateLastRoute(writer_, true, "D1", 1);
  UpdateLastRoute(writer_, false, "D1", 1);
  UpdateLastRoute(writer_, false, "D2", 1);
  UpdateLastRoute(writer_, false, "D1", 2);
  UpdateLastRoute(writer_, true, "D1", 0);   // in the place of the "online"
  UpdateLastRoute(writer_, false, "D1", 3);  // in the place of position 2
  UpdateLastRoute(writer_, false, "D2", 2);  // in the place of D2's position 1
  tagMongoUpdate other = {BCON_NEW("devIDNO", BCON_UTF8("D1"), "date", BCON_UTF8("2019-10-10")),
                          BCON_NEW("$set", "{", "mileage", BCON_INT32(5), "}"),
                          BCON_NEW("upsert", BCON_BOOL(true))};
  writer_.UpdateOne("vehicle", "drivinglastroute", &other);  // supersedes none: dropped
  EXPECT_EQ(4u, writer_.GetHeldCount());
  ASSERT_TRUE(server_.Start());  // back, empty
  EXPECT_TRUE(WaitFor([&] { return writer_.GetHeldCount() == 0; }, std::chrono::seconds(20)));
  EXPECT_THAT(FindAll(*manager_, "vehicle", "drivinglastroute", R"({"devIDNO": "D1"})"),
              ElementsAre(R"({ "event" : "status", "devIDNO" : "D1", "date" : "2019-10-10", )"
                          R"("onoffline" : { "$numberInt" : "0" }, )"
                          R"("speed" : { "$numberInt" : "3" } })"));
  EXPECT_THAT(FindAll(*manager_, "vehicle", "drivinglastroute", R"({"devIDNO": "D2"})"),
              ElementsAre(R"({ "devIDNO" : "D2", "date" : "2019-10-10", "event" : "status", )"
                          R"("speed" : { "$numberInt" : "2" } })"));
  const std::string text = LogText();
  EXPECT_EQ(1u, CountOccurrences(text, "the held writes are full (4 writes): 1 writes dropped."))
      << text;
  EXPECT_EQ(1u, CountOccurrences(text, "CMongoDocWriter, the held writes are sent: 4 writes."));
}

// Holds the update commands of the manager's clients as they start, before
// they are sent: the first `allowed` go on, the others wait until the test
// allows more (or 20 s have passed). Set up on the recorder's hook, which it
// takes back at the end; the test lets every command through before then.
class UpdateGate {
 public:
  UpdateGate(InsertRecorder& recorder, size_t allowed) : recorder_(recorder), allowed_(allowed) {
    recorder_.OnCommand([this](const std::string& name, uint32_t statements) {
      if (name != "update") return;
      std::unique_lock<std::mutex> guard(lock_);
      const size_t number = ++arrived_;
      statements_ = statements;
      wake_.notify_all();
      wake_.wait_for(guard, std::chrono::seconds(20), [&] { return number <= allowed_; });
    });
  }
  ~UpdateGate() {
    Allow(SIZE_MAX);
    recorder_.OnCommand(nullptr);
  }
  // Waits until the n-th update command has come: the statements of the
  // last one, 0 when none came within 20 s.
  uint32_t WaitArrived(size_t n) {
    std::unique_lock<std::mutex> guard(lock_);
    return wake_.wait_for(guard, std::chrono::seconds(20), [&] { return arrived_ >= n; })
               ? statements_
               : 0;
  }
  void Allow(size_t allowed) {
    std::lock_guard<std::mutex> guard(lock_);
    allowed_ = allowed;
    wake_.notify_all();
  }

 private:
  InsertRecorder& recorder_;
  std::mutex lock_;
  std::condition_variable wake_;
  size_t allowed_;
  size_t arrived_ = 0;
  uint32_t statements_ = 0;
};

// The written "n" of each document of a collection, by its device field
// (a second document of a device counts apart), decoded from what is stored.
struct StoredNs {
  std::map<std::string, int32_t> byDevice;
  size_t documents = 0;
};
StoredNs ReadNs(CMongoDBManager& manager, const char* database, const char* collection,
                const char* deviceField) {
  StoredNs stored;
  WithCollection(manager, database, collection, [&](mongoc_collection_t* coll) {
    bson_t* query = Doc("{}");
    mongoc_cursor_t* cursor = manager.FindWithOpts(coll, query, nullptr, nullptr);
    const bson_t* document;
    while (mongoc_cursor_next(cursor, &document)) {
      ++stored.documents;
      bson_iter_t device, n;
      if (bson_iter_init_find(&device, document, deviceField) && BSON_ITER_HOLDS_UTF8(&device) &&
          bson_iter_init_find(&n, document, "n") && BSON_ITER_HOLDS_INT32(&n))
        stored.byDevice[bson_iter_utf8(&device, nullptr)] = bson_iter_int32(&n);
    }
    bson_error_t error;
    EXPECT_FALSE(mongoc_cursor_error(cursor, &error)) << error.message;
    mongoc_cursor_destroy(cursor);
    bson_destroy(query);
  });
  return stored;
}

// Writes of three collections held after an election's error, interleaved
// as the data server makes them, go out in commands of one
// collection each, up to 1,000 writes a command however the collections
// alternate; within a collection nothing overtakes an insert or an
// update-many (which could touch the same documents as the writes after
// it): the command ends before an insert, and an update-many goes in order
// among update-ones. Each write is a letter:
//   p  update-one of a last position ("n"), upsert, of one of 7 devices
//   a  update-many of the device's alarm document ("n"), upsert
//   s  update-one of the device's parameter document ("n"), upsert
//   I  insert of a last position of a new device
//   u  update-one of the newest inserted device's "n", no upsert: it finds
//      nothing had it overtaken that insert
//   M  update-many of every last position's "n": a later "p" that it
//      overtook would end with M's value
// The documents end as the writes, applied in order, leave them (worked
// out here); the held writes are numbered afresh on the way.
TEST_F(HeldWrites, InterleavedCollectionsGoOutInFewCommandsEachInItsOwnOrder) {
  struct Run {
    const char* letters;
    int times;
  };
  struct Case {
    const char* name;
    std::vector<Run> runs;
    std::vector<std::string> commands;
  };
  const Case cases[] = {
      {"last positions and alarms alternating",
       {{"pa", 1500}},
       {"update drivinglastroute 1000", "update devalarm 1000", "update drivinglastroute 500",
        "update devalarm 500"}},
      {"three collections",
       {{"pas", 300}},
       {"update drivinglastroute 300", "update devalarm 300", "update parammeterset_copy 300"}},
      {"an insert among updates",
       {{"pa", 150}, {"Iu", 1}, {"pa", 150}},
       {"update drivinglastroute 150", "update devalarm 300", "insert drivinglastroute 1",
        "update drivinglastroute 151"}},
      {"an update-many among update-ones",
       {{"pa", 150}, {"M", 1}, {"pa", 150}},
       {"update drivinglastroute 301", "update devalarm 300"}},
  };
  const char* const kDate = "2019-10-10";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DropDatabases(*manager_);
    // Collection -> device -> "n", as the writes in order leave it.
    std::map<std::string, std::map<std::string, int32_t>> expected;
    writer_.SetLastSequenceForTests(UINT32_MAX - 1000);
    // The first update meets an election and is held; the sender's first
    // attempt waits until every write is held, then meets it too.
    const std::string election = R"({"code": 11602, "errmsg": "step down"})";
    Control(R"("failUpdates": [)" + election + ", " + election + "]");
    UpdateGate gate(recorder_, 1);
    int32_t i = 0;
    std::string inserted;
    for (const Run& run : c.runs) {
      for (int time = 0; time < run.times; ++time) {
        for (const char* letter = run.letters; *letter != '\0'; ++letter, ++i) {
          const std::string device = "D" + std::to_string(i % 7);
          // {"$set": {"n": i}} of the documents that `selector` finds.
          const auto setN = [&](const char* database, const char* collection, bson_t* selector,
                                bool upsert, bool many) {
            tagMongoUpdate update = {selector, BCON_NEW("$set", "{", "n", BCON_INT32(i), "}"),
                                     upsert ? BCON_NEW("upsert", BCON_BOOL(true)) : nullptr};
            writer_.Update(database, collection, &update, many);
          };
          const char* name = device.c_str();
          switch (*letter) {
            case 'p':
              setN("vehicle", "drivinglastroute",
                   BCON_NEW("devIDNO", BCON_UTF8(name), "date", BCON_UTF8(kDate)), true, false);
              expected["drivinglastroute"][device] = i;
              break;
            case 'a':
              setN("vehicle", "devalarm",
                   BCON_NEW("devIdno", BCON_UTF8(name), "date", BCON_UTF8(kDate)), true, true);
              expected["devalarm"][device] = i;
              break;
            case 's':
              setN("devicesetting", "parammeterset_copy", BCON_NEW("devIdno", BCON_UTF8(name)),
                   true, false);
              expected["parammeterset_copy"][device] = i;
              break;
            case 'I': {
              inserted = "N" + std::to_string(i);
              bson_t* document = BCON_NEW("devIDNO", BCON_UTF8(inserted.c_str()), "date",
                                          BCON_UTF8(kDate), "n", BCON_INT32(i));
              writer_.InsertOne("vehicle", "drivinglastroute", document);
              bson_destroy(document);
              expected["drivinglastroute"][inserted] = i;
              break;
            }
            case 'u':
              setN("vehicle", "drivinglastroute",
                   BCON_NEW("devIDNO", BCON_UTF8(inserted.c_str()), "date", BCON_UTF8(kDate)),
                   false, false);
              expected["drivinglastroute"][inserted] = i;
              break;
            case 'M':
              setN("vehicle", "drivinglastroute", BCON_NEW("date", BCON_UTF8(kDate)), false, true);
              for (auto& [stored, n] : expected["drivinglastroute"]) n = i;
              break;
          }
        }
      }
    }
    EXPECT_EQ(static_cast<size_t>(i), writer_.GetHeldCount());
    EXPECT_NE(0u, gate.WaitArrived(2));
    recorder_.Clear();
    gate.Allow(SIZE_MAX);
    EXPECT_TRUE(WaitFor([&] { return writer_.GetHeldCount() == 0; }, std::chrono::seconds(60)));
    EXPECT_EQ(c.commands, recorder_.Commands());
    const struct {
      const char* database;
      const char* collection;
      const char* deviceField;
    } collections[] = {{"vehicle", "drivinglastroute", "devIDNO"},
                       {"vehicle", "devalarm", "devIdno"},
                       {"devicesetting", "parammeterset_copy", "devIdno"}};
    for (const auto& coll : collections) {
      SCOPED_TRACE(coll.collection);
      const StoredNs stored = ReadNs(*manager_, coll.database, coll.collection, coll.deviceField);
      EXPECT_EQ(expected[coll.collection], stored.byDevice);
      EXPECT_EQ(stored.byDevice.size(), stored.documents);
    }
  }
}

// At the bound while a command is out: a newer update of a write that it
// carries does not take that write's place (it is dropped and counted),
// while one of an older held write of another collection, which the
// command passed over, does.
TEST_F(HeldWrites, AtTheBoundNoWriteTakesThePlaceOfOneBeingSent) {
  writer_.SetHeldLimitForTests(4);
  const std::string election = R"({"code": 11602, "errmsg": "step down"})";
  Control(R"("failUpdates": [)" + election + ", " + election + "]");
  UpdateGate gate(recorder_, 1);
  UpdateLastRoute(writer_, false, "D1", 1);  // meets the election: held
  SetN("D1", 1);
  UpdateLastRoute(writer_, false, "D2", 1);
  SetN("D2", 1);
  EXPECT_EQ(4u, writer_.GetHeldCount());
  EXPECT_NE(0u, gate.WaitArrived(2));  // the sender's first attempt meets the election
  gate.Allow(2);
  // The two last positions go out in one command, past D1's parameter.
  EXPECT_EQ(2u, gate.WaitArrived(3));
  UpdateLastRoute(writer_, false, "D2", 2);  // its older one is out: dropped
  SetN("D1", 2);                             // in the place of D1's parameter
  gate.Allow(SIZE_MAX);
  EXPECT_TRUE(WaitFor([&] { return writer_.GetHeldCount() == 0; }, std::chrono::seconds(20)));
  EXPECT_THAT(FindAll(*manager_, "vehicle", "drivinglastroute", R"({"devIDNO": "D2"})"),
              ElementsAre(R"({ "devIDNO" : "D2", "date" : "2019-10-10", "event" : "status", )"
                          R"("speed" : { "$numberInt" : "1" } })"));
  EXPECT_THAT(FindAll(*manager_, "devicesetting", "parammeterset_copy"),
              ElementsAre(R"({ "devIdno" : "D1", "n" : { "$numberInt" : "2" } })",
                          R"({ "devIdno" : "D2", "n" : { "$numberInt" : "1" } })"));
  const std::string text = LogText();
  EXPECT_EQ(1u, CountOccurrences(text, "the held writes are full (4 writes): 1 writes dropped."))
      << text;
  EXPECT_EQ(1u, CountOccurrences(text, "CMongoDocWriter, the held writes are sent: 4 writes."));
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

// The updates of D1 are held by an election; then the server refuses the
// next update commands for good (13, as after a role change took the
// privilege away). The held command is narrowed to one write at a time: each
// of D1's writes is refused and dropped alone, with its console line, and
// D2's write, held behind them, is written. Nothing is sent again as it was.
TEST_F(HeldWrites, WholeCommandRefusalIsNarrowedToTheWriteAtFaultAndTheOthersGoOn) {
  const std::string election = R"({"code": 11602, "errmsg": "interrupted by a step down"})";
  const std::string refused =
      R"({"code": 13, "codeName": "Unauthorized", "errmsg": "not authorized on devicesetting"})";
  Control(R"("failUpdates": [)" + election + ", " + refused + ", " + refused + ", " + refused +
          ", " + refused + "]");
  ConsoleCapture console;
  EXPECT_FALSE(SetN("D1", 1));
  EXPECT_FALSE(SetN("D1", 2));
  EXPECT_FALSE(SetN("D2", 7));
  EXPECT_TRUE(WaitFor([&] { return writer_.GetHeldCount() == 0; }, std::chrono::seconds(20)));
  EXPECT_THAT(FindAll(*manager_, "devicesetting", "parammeterset_copy"),
              ElementsAre(R"({ "devIdno" : "D2", "n" : { "$numberInt" : "7" } })"));
  // The first update, then the three held, D1's first alone, the two left,
  // D1's second alone, D2's.
  EXPECT_EQ(recorder_.UpdateCommands(), (std::vector<uint32_t>{1, 3, 1, 2, 1, 1}));
  EXPECT_EQ(4u, console.Containing("not authorized on devicesetting").size());
}

// A held command that the server ran without confirming its write concern:
// 64 (wtimeout) counts the writes as written, as it does for a direct
// write; a passing code, also with its label beside the error (the shape of
// MongoDB 4.4 and later), sends them again, and so does an answer lost with
// its connection. The document ends with the last update either way.
TEST_F(HeldWrites, HeldCommandThatRanIsSentAgainOnlyWhenTheServerMayLoseIt) {
  struct Case {
    const char* name;
    std::string answer;
    std::vector<uint32_t> commands;  // the first update's, then the held ones'
  };
  const Case cases[] = {
      {"wtimeout",
       R"({"writeConcernError": {"code": 64, "codeName": "WriteConcernFailed", )"
       R"("errmsg": "waiting for replication timed out"}})",
       {1, 2}},
      {"shutting down, labelled",
       R"({"writeConcernError": {"code": 91, "codeName": "ShutdownInProgress", )"
       R"("errmsg": "shutting down"}, "errorLabels": ["RetryableWriteError"]})",
       {1, 2, 2}},
      {"lost answer", R"({"lostAnswer": true})", {1, 2, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DropDatabases(*manager_);
    recorder_.Clear();
    Control(R"("failUpdates": [{"code": 11602, "errmsg": "step down"}, )" + c.answer + "]");
    EXPECT_FALSE(SetN("D1", 1));
    EXPECT_FALSE(SetN("D1", 2));
    EXPECT_TRUE(WaitFor([&] { return writer_.GetHeldCount() == 0; }, std::chrono::seconds(20)));
    EXPECT_EQ(c.commands, recorder_.UpdateCommands());
    EXPECT_THAT(FindAll(*manager_, "devicesetting", "parammeterset_copy"),
                ElementsAre(R"({ "devIdno" : "D1", "n" : { "$numberInt" : "2" } })"));
  }
}

// A write sent at once and answered with a write-concern error that is not
// passing (64, wtimeout) was applied by the server: it counts as written,
// neither held nor dropped, and the console line says what the server
// answered.
TEST_F(HeldWrites, DirectWriteWithAWriteConcernTimeOutCountsAsWritten) {
  const std::string wtimeout =
      R"({"writeConcernError": {"code": 64, "codeName": "WriteConcernFailed", )"
      R"("errmsg": "waiting for replication timed out"}})";
  Control(R"("failUpdates": [)" + wtimeout + ", " + wtimeout + R"(], "failInserts": [)" +
          wtimeout + "]");
  ConsoleCapture console;
  EXPECT_TRUE(SetN("D1", 1));
  EXPECT_TRUE(SetN("D1", 2, true));
  InsertStatistic(7);
  EXPECT_EQ(0u, writer_.GetHeldCount());
  EXPECT_TRUE(SetN("D2", 3)) << "nothing held: written at once";
  EXPECT_THAT(FindAll(*manager_, "devicesetting", "parammeterset_copy"),
              ElementsAre(R"({ "devIdno" : "D1", "n" : { "$numberInt" : "2" } })",
                          R"({ "devIdno" : "D2", "n" : { "$numberInt" : "3" } })"));
  EXPECT_EQ(1u, WithIds("statistic", "taxistatistic").size());
  EXPECT_EQ(3u, console.Containing("waiting for replication timed out").size());
  EXPECT_EQ(recorder_.Commands(),
            (std::vector<std::string>{"update parammeterset_copy 1", "update parammeterset_copy 1",
                                      "insert taxistatistic 1", "update parammeterset_copy 1"}));
}

// A server that sheds load (462) is tried again after pauses that double
// with each such answer in a row.
TEST_F(HeldWrites, ServerThatShedsLoadIsTriedAgainAfterPausesThatGrow) {
  const std::string shed =
      R"({"code": 462, "codeName": "IngressRequestRateLimitExceeded", "errmsg": "rate limit )"
      R"(exceeded", "errorLabels": ["SystemOverloadedError", "RetryableError"]})";
  Control(R"("failUpdates": [)" + shed + ", " + shed + ", " + shed + ", " + shed + ", " + shed +
          "]");
  std::mutex lock;
  std::vector<std::chrono::steady_clock::time_point> sent;
  recorder_.OnCommand([&](const std::string& name, uint32_t) {
    std::lock_guard<std::mutex> guard(lock);
    if (name == "update") sent.push_back(std::chrono::steady_clock::now());
  });
  EXPECT_FALSE(SetN("D1", 1));
  EXPECT_TRUE(WaitFor([&] { return writer_.GetHeldCount() == 0; }, std::chrono::seconds(20)));
  recorder_.OnCommand(nullptr);
  std::lock_guard<std::mutex> guard(lock);
  ASSERT_EQ(6u, sent.size());
  for (size_t i = 1; i < sent.size(); ++i)
    EXPECT_GE(sent[i] - sent[i - 1], std::chrono::milliseconds(kRetryMs << (i - 1))) << i;
  EXPECT_THAT(FindAll(*manager_, "devicesetting", "parammeterset_copy"),
              ElementsAre(R"({ "devIdno" : "D1", "n" : { "$numberInt" : "1" } })"));
}

// An insert whose answer was lost with its connection (the server stored
// it) is sent again and meets its own "_id": written, stored once, without a
// console line about the duplicate; sent directly, or held.
TEST_F(HeldWrites, LostAnswerOfAnInsertCountsAsWrittenWithoutADuplicateLine) {
  ConsoleCapture console;
  Control(R"("failInserts": [{"lostAnswer": true}])");
  InsertStatistic(1);
  EXPECT_EQ(0u, writer_.GetHeldCount());
  Control(R"("failInserts": [{"code": 11602, "errmsg": "step down"}, {"lostAnswer": true}])");
  InsertStatistic(2);
  EXPECT_TRUE(WaitFor([&] { return writer_.GetHeldCount() == 0; }, std::chrono::seconds(20)));
  EXPECT_EQ(2u, WithIds("statistic", "taxistatistic").size());
  EXPECT_EQ(recorder_.Inserts(), (std::vector<uint32_t>{1, 1, 1, 1, 1}));
  EXPECT_THAT(console.Containing("duplicate key"), IsEmpty());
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
