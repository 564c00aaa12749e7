// Position documents into "vehicle"."drivingroute": per-thread batches that
// go out in one insert-many at 500 documents, after 2000 ms or before an
// unbatched document, through the flusher when their thread sends nothing
// more, and at stop; single inserts and failed batches in a bounded retry
// list that its sender writes in slices, with the lock left free while a
// slice is out, within seconds of the server's return whatever the traffic
// (the tests without the sender run its pass on their own thread, as the
// sender would after a successful insert); documents that the server
// refuses, which are logged and dropped while the others are written; a
// batch whose connection breaks part of the way, sent again from where the
// server's answer stops; passing server errors (an election, a shut-down),
// whole or per document, that keep their documents for a retry, also when
// the retry goes as several commands; refusals narrowed down to the document
// at fault; the backlog rule that selects batching. Operations are observed
// as the insert commands the driver sends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <thread>

#include "dataserver/storage/CBatchBacklog.h"
#include "dataserver/storage/CVehiclePathData.h"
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

bson_t* Position(int n) {
  return BCON_NEW("devIDNO", BCON_UTF8("13800000001"), "speed", BCON_INT32(n));
}

// The stored position documents as canonical JSON without "_id", sorted;
// and the same of Position(n) for each speed.
std::vector<std::string> StoredPositions(CMongoDBManager& manager) {
  std::vector<std::string> stored = FindAll(manager, "vehicle", "drivingroute");
  std::sort(stored.begin(), stored.end());
  return stored;
}
std::vector<std::string> PositionsOf(const std::vector<int>& speeds) {
  std::vector<std::string> positions;
  for (int speed : speeds) {
    bson_t* document = Position(speed);
    positions.push_back(Json(document));
    bson_destroy(document);
  }
  std::sort(positions.begin(), positions.end());
  return positions;
}

class VehiclePathData : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetMonotonicClockForTests([this] { return now_.load(); });
    manager_ = &root_.StartManager();
    DropDatabases(*manager_);
    recorder_.Install(*manager_);
    // Every insert is tried; the pause after a failure has a test of its own.
    paths_.SetPassingPauseForTests(0);
  }
  void TearDown() override { platform::SetMonotonicClockForTests(nullptr); }

  void AddBatched(int count) {
    for (int i = 0; i < count; ++i) paths_.Add("vehicle", "drivingroute", Position(i), true);
  }
  int64_t Stored() { return CountAll(*manager_, "vehicle", "drivingroute"); }

  std::atomic<uint64_t> now_{1000000};
  InsertRecorder recorder_;  // outlives the manager's clients
  KelvaneMongoRoot root_;
  CMongoDBManager* manager_ = nullptr;
  CVehiclePathData paths_;
};

TEST_F(VehiclePathData, FiveHundredthBatchedDocumentFlushesAllInOneInsertMany) {
  AddBatched(499);
  EXPECT_THAT(recorder_.Inserts(), IsEmpty());
  EXPECT_EQ(0, Stored());
  AddBatched(1);
  EXPECT_THAT(recorder_.Inserts(), ElementsAre(500u));
  EXPECT_EQ(500, Stored());
}

TEST_F(VehiclePathData, DocumentLaterThan2000MsAfterTheBatchBeganFlushesIt) {
  // Each step: milliseconds to wait, then one batched document; the insert
  // commands sent so far.
  struct Step {
    uint64_t wait;
    std::vector<uint32_t> inserts;
  };
  const Step steps[] = {
      {0, {}},          // the batch begins
      {2000, {}},       // 2000 ms is not late
      {1, {3}},         // 2001 ms: the batch goes out with the late document
      {2001, {3, 1}},   // the flush restarted the clock: a lone document goes out
      {1999, {3, 1}},
  };
  for (const Step& step : steps) {
    now_ += step.wait;
    AddBatched(1);
    EXPECT_EQ(step.inserts, recorder_.Inserts()) << "after waiting " << step.wait;
  }
  EXPECT_EQ(4, Stored());
}

TEST_F(VehiclePathData, UnbatchedDocumentFlushesTheThreadsBatchFirst) {
  AddBatched(3);
  paths_.Add("vehicle", "drivingroute", Position(9), false);
  EXPECT_THAT(recorder_.Inserts(), ElementsAre(3u, 1u));
  EXPECT_EQ(4, Stored());
}

TEST_F(VehiclePathData, BatchesBelongToTheirThreads) {
  AddBatched(2);
  std::thread other([this] { AddBatched(2); });
  other.join();
  paths_.Add("vehicle", "drivingroute", Position(9), false);
  EXPECT_THAT(recorder_.Inserts(), ElementsAre(2u, 1u)) << "the other thread's batch waits";
}

TEST_F(VehiclePathData, FailedSingleInsertsGoOutInOneInsertManyOnceTheServerTakesInserts) {
  SharedServer().Stop();
  for (int i = 0; i < 3; ++i) paths_.Add("vehicle", "drivingroute", Position(i), false);
  EXPECT_EQ(3u, paths_.GetFailedCount());

  SharedServer().Start();
  recorder_.Clear();
  // The driver waits a few seconds before it tries a lost server again; every
  // attempt until then fails and joins the retry list too.
  int probes = 0;
  size_t waiting = 3;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    paths_.Add("vehicle", "drivingroute", Position(100 + probes), false);
    ++probes;
    if (paths_.GetFailedCount() == waiting) break;  // the probe was written
    waiting = paths_.GetFailedCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(static_cast<size_t>(3 + probes - 1), paths_.GetFailedCount());
  paths_.RetryFailed();
  ASSERT_EQ(0u, paths_.GetFailedCount());
  EXPECT_THAT(recorder_.Inserts(), ElementsAre(1u, static_cast<uint32_t>(waiting)));
  EXPECT_EQ(3 + probes, Stored());
}

TEST_F(VehiclePathData, DuplicateKeyCountsAsSuccess) {
  WithCollection(*manager_, "vehicle", "drivinglastroute", [&](mongoc_collection_t* coll) {
    bson_t* stored = Doc(R"({"_id": 7})");
    EXPECT_TRUE(manager_->InsertCollection(coll, stored));
    bson_destroy(stored);
  });
  recorder_.Clear();
  paths_.PushFailed(Position(1));
  paths_.AddRecord("vehicle", "drivinglastroute", Doc(R"({"_id": 7})"));
  EXPECT_EQ(1u, paths_.GetFailedCount()) << "the duplicate does not join the list";
  paths_.RetryFailed();
  EXPECT_EQ(0u, paths_.GetFailedCount());
  EXPECT_THAT(recorder_.Inserts(), ElementsAre(1u, 1u));
  EXPECT_EQ(1, Stored());
}

TEST_F(VehiclePathData, FlusherPassWritesEveryBatchOlderThan2000Ms) {
  AddBatched(2);
  std::thread other([this] { AddBatched(3); });
  other.join();
  now_ += 2000;
  paths_.FlushWaitingBatches();
  EXPECT_THAT(recorder_.Inserts(), IsEmpty()) << "2000 ms is not late";
  now_ += 1;
  paths_.FlushWaitingBatches();
  EXPECT_THAT(recorder_.Inserts(), ::testing::UnorderedElementsAre(2u, 3u));
  EXPECT_EQ(5, Stored());
  paths_.FlushWaitingBatches();
  EXPECT_EQ(2u, recorder_.Inserts().size()) << "nothing waits any more";
}

TEST_F(VehiclePathData, StopWritesEveryWaitingBatchAndTheRetryListInOneInsertMany) {
  AddBatched(2);
  std::thread other([this] { AddBatched(3); });
  other.join();
  paths_.PushFailed(Position(7));
  paths_.Stop();
  EXPECT_THAT(recorder_.Inserts(), ElementsAre(6u));
  EXPECT_EQ(6, Stored());
  EXPECT_EQ(0u, paths_.GetFailedCount());
}

TEST_F(VehiclePathData, FailedBatchWaitsInTheRetryListUntilTheServerIsBack) {
  SharedServer().Stop();
  AddBatched(500);
  EXPECT_EQ(500u, paths_.GetFailedCount()) << "kept, not destroyed";
  AddBatched(3);
  now_ += 2001;
  paths_.FlushWaitingBatches();
  EXPECT_EQ(503u, paths_.GetFailedCount());

  ASSERT_TRUE(SharedServer().Start());
  // The driver tries a lost server again after a few seconds; until then
  // every batch fails and joins the list.
  int probes = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (paths_.GetFailedCount() != 0 && std::chrono::steady_clock::now() < deadline) {
    now_ += 2001;
    AddBatched(1);
    paths_.RetryFailed();
    ++probes;
    if (paths_.GetFailedCount() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(0u, paths_.GetFailedCount());
  EXPECT_EQ(503 + probes, Stored());
}

TEST_F(VehiclePathData, RefusedDocumentIsLoggedOnceWhileItsNeighboursAndTheRetryListAreWritten) {
  const TempPlatformRoot& root = root_.Root();
  {
    xFileLog log;
    log.Init(root.ProgramDirW() + L"TestLog\\", L"kelvane.txt");
    // An operator's validation rule that refuses speed 13.
    RunCommand(SharedServer().Uri(), "vehicle",
               R"({"create": "drivingroute", "validator": {"speed": {"$ne": 13}}})");
    paths_.PushFailed(Position(100));
    paths_.PushFailed(Position(101));
    for (int speed : {11, 12, 13, 14, 15})
      paths_.Add("vehicle", "drivingroute", Position(speed), true);
    now_ += 2001;
    paths_.FlushWaitingBatches();
    paths_.RetryFailed();
    // A refused single insert has reached the server: the retry list follows.
    paths_.PushFailed(Position(102));
    paths_.Add("vehicle", "drivingroute", Position(13), false);
    paths_.RetryFailed();
    EXPECT_EQ(0u, paths_.GetFailedCount());
    EXPECT_THAT(recorder_.Inserts(), ElementsAre(5u, 2u, 1u, 1u)) << "nothing is sent again";
    EXPECT_EQ(PositionsOf({11, 12, 14, 15, 100, 101, 102}), StoredPositions(*manager_));
  }
  const std::string text = ReadFilesBelow(root.ProgramDir() + "/TestLog");
  EXPECT_EQ(2u, CountOccurrences(text, "CVehiclePathData, vehicle.drivingroute refused the "
                                       "document of device 13800000001: 121 Document failed "
                                       "validation"));
  EXPECT_EQ(2u, CountOccurrences(text, "refused")) << text;
}

// A batch of documents whose connection breaks after some were written: at
// a boundary of the driver's commands, whose answers count the written
// ones; inside a command; or inside the only command. What is sent again
// starts at the first document that no answer covered, and the documents
// written without an answer come back as duplicates of their "_id".
TEST(VehiclePathDataBrokenConnection, BatchIsSentAgainFromWhereTheAnswersStopAndStoredOnce) {
  struct Case {
    int perCommand;  // the server's maxWriteBatchSize
    int breakAfter;  // documents written before the connection breaks
    int documents;
    std::vector<uint32_t> inserts;  // documents of each insert command
  };
  const Case cases[] = {
      {4, 4, 10, {4, 4, 4, 2}},  // answered: 4; the second command breaks; 6 sent again
      {4, 6, 10, {4, 4, 4, 2}},  // answered: 4; 2 more were written; 6 sent again
      {100000, 3, 5, {5, 5}},    // nothing answered; all sent again
  };
  uint64_t now = 1000000;
  platform::SetMonotonicClockForTests([&now] { return now; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.breakAfter);
    MongoTestServer server(kDefaultUser, kDefaultPassword);  // one of its own: its set-up differs
    ASSERT_TRUE(server.Start());
    // Clients read the size of a command when they connect.
    RunCommand(server.Uri(), "admin",
               R"({"zorvTestControl": 1, "maxWriteBatchSize": )" + std::to_string(c.perCommand) +
                   "}");
    InsertRecorder recorder;
    KelvaneMongoRoot root(server.Port());
    CMongoDBManager& manager = root.StartManager();
    recorder.Install(manager);
    CVehiclePathData paths;
    std::vector<int> speeds;
    for (int i = 0; i < c.documents; ++i) {
      paths.Add("vehicle", "drivingroute", Position(i), true);
      speeds.push_back(i);
    }
    RunCommand(server.Uri(), "admin",
               R"({"zorvTestControl": 1, "breakAfterInserted": )" + std::to_string(c.breakAfter) +
                   "}");
    now += 2001;
    paths.FlushWaitingBatches();
    EXPECT_EQ(c.inserts, recorder.Inserts());
    EXPECT_EQ(0u, paths.GetFailedCount());
    EXPECT_EQ(PositionsOf(speeds), StoredPositions(manager)) << "each once";
  }
  platform::SetMonotonicClockForTests(nullptr);
}

// A server of its own for the tests that script its answers
// ({"zorvTestControl": 1, "failInserts": [...]}), with the data server's
// client manager watched by an insert recorder and a process log.
class VehiclePathDataScripted : public OwnMongoServerTest {
 protected:
  void SetUp() override {
    OwnMongoServerTest::SetUp();
    paths_.SetPassingPauseForTests(0);
  }

  // Starts the client manager, after the server's set-up that its clients
  // read when they connect.
  CMongoDBManager& Start() {
    manager_ = &root_->StartManager();
    recorder_.Install(*manager_);
    return *manager_;
  }
  // The answers of the next insert commands.
  void Script(const std::vector<std::string>& answers) {
    std::string list;
    for (const std::string& answer : answers) list += (list.empty() ? "" : ", ") + answer;
    Control(R"("failInserts": [)" + list + "]");
  }
  void FlushBatches() {
    now_ += CVehiclePathData::BATCH_AGE_MS + 1;
    paths_.FlushWaitingBatches();
  }
  // A unique index that an operator added, on which the server refuses a
  // document for good.
  void AddUniqueSpeedIndex() {
    RunCommand(server_.Uri(), "vehicle",
               R"({"createIndexes": "drivingroute", )"
               R"("indexes": [{"key": {"speed": 1}, "name": "speed_1", "unique": true}]})");
  }

  CVehiclePathData paths_;
};

// An answer that refuses a whole insert command, as during an election.
std::string Election() {
  return R"({"code": 11602, "codeName": "InterruptedDueToReplStateChange", )"
         R"("errmsg": "operation was interrupted because of a step down"})";
}
const char kNormalAnswer[] = R"({"writeErrors": []})";

// Six positions met an election one by one and wait in the retry list. The
// server takes four documents a command, so the retry goes as two commands:
// the first meets the election again, the second is written. The four stay
// in the list and the next retry writes them: each position is stored once.
TEST_F(VehiclePathDataScripted, RetrySplitIntoCommandsKeepsWhatTheFailedCommandCarried) {
  Control(R"("maxWriteBatchSize": 4)");
  CMongoDBManager& manager = Start();
  const std::string election = Election();
  Script({election, election, election, election, election, election, kNormalAnswer, election});
  for (int i = 0; i < 6; ++i) paths_.Add("vehicle", "drivingroute", Position(i), false);
  EXPECT_EQ(6u, paths_.GetFailedCount());
  paths_.Add("vehicle", "drivingroute", Position(6), false);
  paths_.RetryFailed();
  EXPECT_EQ(4u, paths_.GetFailedCount()) << "the first command's documents";
  paths_.Add("vehicle", "drivingroute", Position(7), false);
  paths_.RetryFailed();
  EXPECT_EQ(0u, paths_.GetFailedCount());
  EXPECT_EQ(recorder_.Inserts(), (std::vector<uint32_t>{1, 1, 1, 1, 1, 1, 1, 4, 2, 1, 4}));
  EXPECT_EQ(PositionsOf({0, 1, 2, 3, 4, 5, 6, 7}), StoredPositions(manager));
  const std::string text = LogText();
  EXPECT_EQ(0u, CountOccurrences(text, "refused")) << text;
}

// While positions join the retry list the log says how many wait and why,
// at once and then at most every 10 s, and says when the list is written.
TEST_F(VehiclePathDataScripted, LogSaysWhyPositionsWaitAtMostOnceAnInterval) {
  Start();
  const std::string notPrimary =
      R"({"code": 10107, "codeName": "NotWritablePrimary", "errmsg": "not primary"})";
  Script({notPrimary, notPrimary, notPrimary, notPrimary});
  for (int i = 0; i < 3; ++i) paths_.Add("vehicle", "drivingroute", Position(i), false);
  now_ += CVehiclePathData::WAIT_LOG_INTERVAL_MS;
  paths_.Add("vehicle", "drivingroute", Position(3), false);
  EXPECT_EQ(4u, paths_.GetFailedCount());
  paths_.Add("vehicle", "drivingroute", Position(4), false);  // written; the list follows
  paths_.RetryFailed();
  EXPECT_EQ(0u, paths_.GetFailedCount());
  const std::string text = LogText();
  EXPECT_EQ(1u, CountOccurrences(text, "CVehiclePathData, 1 position documents wait in the retry "
                                       "list: 10107 not primary"));
  EXPECT_EQ(1u, CountOccurrences(text, "CVehiclePathData, 4 position documents wait in the retry "
                                       "list: 10107 not primary"));
  EXPECT_EQ(2u, CountOccurrences(text, "wait in the retry list")) << text;
  EXPECT_THAT(text, HasSubstr("CVehiclePathData, the retry list is written: 4 position documents."));
}

// After a passing failure new positions join the retry list unsent for a
// second, rather than each meeting the failure (a server that stepped down
// answers every insert so, and the driver paces its looks at it); the first
// insert after the pause tries again and its success lets the list go.
TEST_F(VehiclePathDataScripted, PositionsWaitUnsentForAPauseAfterAPassingFailure) {
  paths_.SetPassingPauseForTests(CVehiclePathData::PASSING_PAUSE_MS);
  CMongoDBManager& manager = Start();
  Script({R"({"code": 10107, "codeName": "NotWritablePrimary", "errmsg": "not primary"})"});
  for (int i = 0; i < 4; ++i) paths_.Add("vehicle", "drivingroute", Position(i), false);
  EXPECT_EQ(4u, paths_.GetFailedCount());
  EXPECT_EQ(recorder_.Inserts(), (std::vector<uint32_t>{1})) << "one insert met the failure";
  now_ += CVehiclePathData::PASSING_PAUSE_MS;
  paths_.Add("vehicle", "drivingroute", Position(4), false);
  paths_.RetryFailed();
  EXPECT_EQ(0u, paths_.GetFailedCount());
  EXPECT_EQ(recorder_.Inserts(), (std::vector<uint32_t>{1, 1, 4}));
  EXPECT_EQ(PositionsOf({0, 1, 2, 3, 4}), StoredPositions(manager));
}

// Every passing error keeps what it did not write for a retry: MongoDB's
// retryable-write codes, an operation interrupted (11601) and a server that
// sheds load (462), answered for a whole command (a single insert or a
// batch) or for one document of a batch, and any code labelled
// RetryableWriteError, SystemOverloadedError or RetryableError. Each case
// ends with every position stored once and nothing logged as refused.
TEST_F(VehiclePathDataScripted, PassingErrorsKeepTheirDocumentsUntilTheyAreWritten) {
  CMongoDBManager& manager = Start();
  struct Code {
    int code;
    const char* label;
  };
  const Code codes[] = {{6, nullptr},     {7, nullptr},     {89, nullptr},
                        {91, nullptr},    {189, nullptr},   {262, nullptr},
                        {462, nullptr},   {9001, nullptr},  {10107, nullptr},
                        {11600, nullptr}, {11601, nullptr}, {11602, nullptr},
                        {13435, nullptr}, {13436, nullptr}, {8000, "RetryableWriteError"},
                        {8001, "SystemOverloadedError"},    {8002, "RetryableError"}};
  enum Mode { kSingle, kBatch, kOneOfBatch };
  int next = 0;  // the speed of the next position
  for (const Code& c : codes) {
    for (Mode mode : {kSingle, kBatch, kOneOfBatch}) {
      if (mode == kOneOfBatch && c.label != nullptr) continue;  // labels belong to commands
      SCOPED_TRACE(std::to_string(c.code) + " mode " + std::to_string(mode));
      const std::string code = std::to_string(c.code);
      const std::string label =
          c.label != nullptr ? std::string(R"(, "errorLabels": [")") + c.label + R"("])" : "";
      const std::string whole = R"({"code": )" + code + R"(, "errmsg": "passing")" + label + "}";
      const std::string oneOf =
          R"({"writeErrors": [{"index": 1, "code": )" + code + R"(, "errmsg": "passing"}]})";
      Script({mode == kOneOfBatch ? oneOf : whole});
      std::vector<int> speeds;
      const int documents = mode == kSingle ? 1 : 3;
      for (int i = 0; i < documents; ++i) {
        speeds.push_back(next);
        paths_.Add("vehicle", "drivingroute", Position(next++), mode != kSingle);
      }
      if (mode != kSingle) FlushBatches();
      EXPECT_EQ(mode == kOneOfBatch ? 1u : static_cast<size_t>(documents),
                paths_.GetFailedCount());
      speeds.push_back(next);
      paths_.Add("vehicle", "drivingroute", Position(next++), false);  // written; the retry follows
      paths_.RetryFailed();
      EXPECT_EQ(0u, paths_.GetFailedCount());
      EXPECT_EQ(PositionsOf(speeds), StoredPositions(manager));
      DropDatabases(manager);
    }
  }
  const std::string text = LogText();
  EXPECT_EQ(0u, CountOccurrences(text, "refused")) << text;
}

// A server that sheds load (462) answers the retry list and the positions
// after it: the list is kept whole (not halved, nothing refused), and the
// pause in which new positions join it unsent doubles with each such answer
// in a row (1 s, 2 s, 4 s) until an insert is taken, which starts the pause
// again from a second.
TEST_F(VehiclePathDataScripted, RetryListMeetingLoadSheddingIsKeptWholeAndBacksOff) {
  paths_.SetPassingPauseForTests(CVehiclePathData::PASSING_PAUSE_MS);
  CMongoDBManager& manager = Start();
  const std::string shed =
      R"({"code": 462, "codeName": "IngressRequestRateLimitExceeded", "errmsg": "rate limit )"
      R"(exceeded", "errorLabels": ["SystemOverloadedError", "RetryableError"]})";
  Script({shed, shed, shed});
  std::vector<int> speeds;
  int next = 0;
  for (; next < 20; ++next) {
    paths_.PushFailed(Position(next));
    speeds.push_back(next);
  }
  paths_.RetryFailed();
  EXPECT_EQ(20u, paths_.GetFailedCount());
  struct Step {
    uint64_t wait;  // ms before the next position
    bool tried;     // whether it is sent or joins the list unsent
  };
  const Step steps[] = {{0, false},    {1000, true}, {1000, false}, {1000, true},
                        {3999, false}, {1, true},    // taken: the pause starts again
                        {0, true},     {1000, true}};
  for (const Step& step : steps) {
    SCOPED_TRACE(next);
    if (next == 26) Script({shed});
    now_ += step.wait;
    const size_t before = recorder_.Inserts().size();
    speeds.push_back(next);
    paths_.Add("vehicle", "drivingroute", Position(next++), false);
    EXPECT_EQ(step.tried, recorder_.Inserts().size() > before);
    if (next == 26) paths_.RetryFailed();
  }
  paths_.RetryFailed();
  EXPECT_EQ(0u, paths_.GetFailedCount());
  EXPECT_EQ(recorder_.Inserts(), (std::vector<uint32_t>{20, 1, 1, 1, 25, 1, 1, 1}));
  EXPECT_EQ(PositionsOf(speeds), StoredPositions(manager));
  const std::string text = LogText();
  EXPECT_EQ(0u, CountOccurrences(text, "refused")) << text;
}

// While the sender's insert of the retry list waits on a server that froze,
// another worker that meets a failure adds its document at once: no lock is
// held across the network. Once the server answers, everything is stored
// once.
TEST_F(VehiclePathDataScripted, WorkersDoNotWaitWhileTheRetryListIsWritten) {
  CMongoDBManager& manager = Start();
  for (int speed : {100, 101, 102}) paths_.PushFailed(Position(speed));
  std::atomic<bool> frozen{false};
  recorder_.OnCommand([&](const std::string& name, uint32_t documents) {
    if (name == "insert" && documents > 1 && !frozen.exchange(true)) server_.Freeze();
  });
  paths_.Start();
  // A position that reaches the server: the retry list goes out after it.
  std::thread worker([&] { paths_.Add("vehicle", "drivingroute", Position(1), false); });
  ASSERT_TRUE(WaitFor([&] { return frozen.load(); }, std::chrono::seconds(10)));
  std::atomic<bool> added{false};
  std::thread other([&] {
    paths_.PushFailed(Position(2));
    added = paths_.GetFailedCount() > 0;
  });
  const bool prompt = WaitFor([&] { return added.load(); }, std::chrono::seconds(3));
  server_.Thaw();
  other.join();
  worker.join();
  EXPECT_TRUE(prompt) << "a worker waited for the retry list's insert";
  recorder_.OnCommand(nullptr);
  EXPECT_TRUE(WaitFor([&] { return paths_.GetFailedCount() == 0; }, std::chrono::seconds(20)));
  paths_.Stop();
  EXPECT_EQ(PositionsOf({1, 2, 100, 101, 102}), StoredPositions(manager));
}

// Documents refused for good are logged once and dropped, alone: a
// duplicate on a unique index that an operator added (11000 on another index
// than "_id"), and a document too large for any command, which the driver
// refuses with its whole command, so that the command is narrowed down to
// it. A whole command refused once for no document's fault costs no
// document. The neighbours and the retry list are written.
TEST_F(VehiclePathDataScripted, RefusalsDropOnlyTheDocumentAtFault) {
  CMongoDBManager& manager = Start();
  AddUniqueSpeedIndex();
  paths_.Add("vehicle", "drivingroute", Position(5), false);
  paths_.PushFailed(Position(100));
  paths_.PushFailed(Position(101));
  bson_t* large = Position(21);
  const std::string filler(17 * 1024 * 1024, 'x');
  BSON_APPEND_UTF8(large, "filler", filler.c_str());
  for (int speed : {4, 5, 6, 20}) paths_.Add("vehicle", "drivingroute", Position(speed), true);
  paths_.Add("vehicle", "drivingroute", large, true);
  paths_.Add("vehicle", "drivingroute", Position(22), true);
  FlushBatches();
  paths_.RetryFailed();
  EXPECT_EQ(0u, paths_.GetFailedCount()) << "the retry list followed";

  Script({R"({"code": 2, "codeName": "BadValue", "errmsg": "once"})"});
  for (int speed : {30, 31, 32, 33}) paths_.Add("vehicle", "drivingroute", Position(speed), true);
  FlushBatches();
  EXPECT_EQ(0u, paths_.GetFailedCount());
  EXPECT_EQ(PositionsOf({4, 5, 6, 20, 22, 30, 31, 32, 33, 100, 101}), StoredPositions(manager));

  const std::string text = LogText();
  EXPECT_EQ(1u, CountOccurrences(text, "CVehiclePathData, vehicle.drivingroute refused the "
                                       "document of device 13800000001: 11000 E11000 duplicate "
                                       "key error collection: vehicle.drivingroute index: speed_1 "))
      << text;
  EXPECT_EQ(1u, CountOccurrences(text, "too large")) << text;
  EXPECT_EQ(2u, CountOccurrences(text, "refused")) << text;
}

// The log's count of a written retry list is of the documents stored: one
// that the server refuses for good (a unique index of the operator's) has
// its own line and is not among them.
TEST_F(VehiclePathDataScripted, RetryListWrittenLineCountsOnlyTheStoredDocuments) {
  CMongoDBManager& manager = Start();
  AddUniqueSpeedIndex();
  paths_.Add("vehicle", "drivingroute", Position(5), false);
  Script({Election()});
  paths_.Add("vehicle", "drivingroute", Position(6), false);  // waits in the list
  paths_.PushFailed(Position(5));                              // refused: speed 5 is stored
  paths_.PushFailed(Position(7));
  paths_.RetryFailed();
  EXPECT_EQ(0u, paths_.GetFailedCount());
  EXPECT_EQ(PositionsOf({5, 6, 7}), StoredPositions(manager));
  const std::string text = LogText();
  EXPECT_EQ(1u, CountOccurrences(text, "refused the document")) << text;
  EXPECT_THAT(text, HasSubstr("CVehiclePathData, the retry list is written: 2 position documents."));
}

// A client whose connection timed out on another write (its server still
// known) must connect again for a position, and the server, busy, answers
// the new connection's hello too late (within the stop's 2 s here). The
// driver tells that as a client error, not a stream error: the position,
// never written, is kept for a retry like any failure to reach the server.
TEST_F(VehiclePathDataScripted, PositionWhoseNewConnectionTimesOutIsKeptForARetry) {
  CMongoDBManager& manager = Start();
  manager.BeginStop();
  paths_.Add("vehicle", "drivingroute", Position(1), false);
  Control(R"("replyDelayMs": 2500)");
  WithCollection(manager, "vehicle", "drivingroute", [](mongoc_collection_t* coll) {
    bson_t* other = Position(2);
    bson_error_t error;
    EXPECT_FALSE(mongoc_collection_insert_one(coll, other, nullptr, nullptr, &error));
    bson_destroy(other);
  });
  paths_.Add("vehicle", "drivingroute", Position(3), false);
  EXPECT_EQ(1u, paths_.GetFailedCount()) << "kept for a retry";
  EXPECT_EQ(0u, CountOccurrences(LogText(), "refused"));
}

// The flusher thread on the real clock.
TEST(VehiclePathDataFlusher, BatchThatItsThreadLeavesWaitingIsWrittenWithinSeconds) {
  KelvaneMongoRoot root;
  CMongoDBManager& manager = root.StartManager();
  DropDatabases(manager);
  CVehiclePathData paths;
  paths.Start();
  const auto start = std::chrono::steady_clock::now();
  std::thread([&] { paths.Add("vehicle", "drivingroute", Position(1), true); }).join();
  EXPECT_TRUE(WaitFor([&] { return CountAll(manager, "vehicle", "drivingroute") == 1; },
                      std::chrono::seconds(10)));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GT(waited, std::chrono::milliseconds(CVehiclePathData::BATCH_AGE_MS));
  paths.Stop();
}

// The retry list's sender on the real clock: positions that met an outage
// (and one sent just after the server's return, which meets the driver's
// wait before it looks at a lost server again) are written within seconds of
// the server's return, with no position arriving after them.
TEST(VehiclePathDataSender, RetryListIsWrittenWithinSecondsOfTheServersReturnWithoutTraffic) {
  MongoTestServer server(kDefaultUser, kDefaultPassword);
  ASSERT_TRUE(server.Start());
  KelvaneMongoRoot root(server.Port());
  CMongoDBManager& manager = root.StartManager();
  CVehiclePathData paths;
  paths.Start();
  server.Stop();
  for (int speed : {1, 2, 3}) paths.Add("vehicle", "drivingroute", Position(speed), false);
  EXPECT_EQ(3u, paths.GetFailedCount());
  ASSERT_TRUE(server.Start());  // back, empty
  paths.Add("vehicle", "drivingroute", Position(4), false);
  EXPECT_TRUE(WaitFor([&] { return paths.GetFailedCount() == 0; }, std::chrono::seconds(20)));
  EXPECT_EQ(PositionsOf({1, 2, 3, 4}), StoredPositions(manager));
  paths.Stop();
}

TEST(VehiclePathDataLog, RetryListDropsBeyondItsBoundAndCountsTheDropsInTheLog) {
  uint64_t now = 50000;
  platform::SetMonotonicClockForTests([&now] { return now; });
  TempPlatformRoot root;
  {
    xFileLog log;
    log.Init(root.ProgramDirW() + L"TestLog\\", L"kelvane.txt");
    CVehiclePathData paths;  // no client manager: every insert fails
    paths.SetFailedLimitForTests(3);
    // 0-2 kept, 3 dropped and logged, 4 dropped.
    for (int i = 0; i < 5; ++i) paths.Add("vehicle", "drivingroute", Position(i), false);
    EXPECT_EQ(3u, paths.GetFailedCount());
    now += CVehiclePathData::DROP_LOG_INTERVAL_MS - 1;
    paths.PushFailed(Position(5));  // dropped
    now += 1;
    paths.PushFailed(Position(6));  // dropped: 4, 5 and 6 logged
    paths.PushFailed(Position(7));  // dropped, logged when the list empties
    paths.ClearFailed();
    paths.PushFailed(Position(8));
  }
  platform::SetMonotonicClockForTests(nullptr);
  const std::string text = ReadFilesBelow(root.ProgramDir() + "/TestLog");
  // The first drop at once, then the count every 10 s, and what is left
  // when the list empties; the document kept after that is unwritten at exit.
  const char kFull[] = "the retry list is full (3 documents): ";
  EXPECT_EQ(2u, CountOccurrences(text, std::string(kFull) + "1 position documents dropped."));
  EXPECT_EQ(1u, CountOccurrences(text, std::string(kFull) + "3 position documents dropped."));
  EXPECT_EQ(3u, CountOccurrences(text, kFull)) << text;
  EXPECT_THAT(text, HasSubstr("CVehiclePathData, 1 position documents not written at exit."));
}

TEST(VehiclePathDataLog, FailedInsertManyIsLoggedAndTheDocumentsStayTheCallers) {
  TempPlatformRoot root;
  {
    xFileLog log;
    log.Init(root.ProgramDirW() + L"TestLog\\", L"kelvane.txt");
    CVehiclePathData paths;  // no client manager: no client can be had
    bson_t* documents[] = {Position(1), Position(2)};
    EXPECT_FALSE(paths.AddMulRecord("vehicle", "drivingroute", documents, 2));
    for (bson_t* document : documents) bson_destroy(document);
    paths.Add("vehicle", "drivingroute", Position(3), false);
    EXPECT_EQ(1u, paths.GetFailedCount()) << "an unbatched document waits for a retry";
  }
  const std::string text = ReadFilesBelow(root.ProgramDir() + "/TestLog");
  EXPECT_THAT(text, HasSubstr("CVehiclePathData::AddMulRecord, Failed to get a monogodb client "
                              "connection."));
}

TEST(VehiclePathDataLog, RefusedLoginKeepsTheDocumentsForARetry) {
  KelvaneMongoRoot root(SharedServer().Port(), kDefaultUser, "wrong password");
  root.StartManager();
  {
    xFileLog log;
    log.Init(root.Root().ProgramDirW() + L"TestLog\\", L"kelvane.txt");
    CVehiclePathData paths;
    paths.Add("vehicle", "drivingroute", Position(1), false);
    EXPECT_EQ(1u, paths.GetFailedCount()) << "kept for a retry";
    paths.Add("vehicle", "drivingroute", Position(2), true);
    paths.Add("vehicle", "drivingroute", Position(3), true);
    paths.Stop();
  }
  const std::string text = ReadFilesBelow(root.Root().ProgramDir() + "/TestLog");
  EXPECT_THAT(text, HasSubstr("CVehiclePathData::Stop, 3 position documents could not be written."));
  EXPECT_EQ(0u, CountOccurrences(text, "refused")) << text;
}

TEST(BatchBacklog, OverMeansAbove3500) {
  CBatchBacklog backlog;
  const std::pair<uint32_t, bool> cases[] = {{0, false}, {3500, false}, {3501, true}, {0xFFFFFFFFu, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.second, backlog.Set(c.first)) << c.first;
    EXPECT_EQ(c.second, backlog.IsOver()) << c.first;
  }
}

}  // namespace
