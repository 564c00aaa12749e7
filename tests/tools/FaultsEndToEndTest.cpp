// What the whole system survives, with the built programs started from a
// laid-out platform root under a steady load of sample traffic (the fixture
// PlatformUnderLoad): every scenario counts the stored rows against what
// the gateway published, round by round, so an accepted position that is
// lost, or stored once too often, shows.
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dataserver/storage/SqliteManager.h"
#include "tests/cacheserver/GpsCacheFiles.h"
#include "tests/support/HexBytes.h"
#include "tests/support/MongoTestReplicaSet.h"
#include "tests/support/MongoTestServer.h"
#include "tests/support/NotifySocket.h"
#include "tests/support/ScopedTmpfs.h"
#include "tests/tools/PlatformUnderLoad.h"

namespace {

using namespace traffictest;
using namespace std::chrono_literals;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// What a round leaves when both programs took all of its messages: its batch
// items live, and every record again from Trossel's cache file.
std::vector<StoredRow> LiveAndReplayed(const Round& round) {
  return Join({LiveRows(round.time), ReplayRows(round.time)});
}

// "devIDNO datetime" of every "vehicle"."drivingroute" document of a
// server, with how often each is there.
std::map<std::string, int> RouteDocuments(const std::string& uri) {
  std::map<std::string, int> found;
  mongoc_init();
  mongoc_client_t* client = mongoc_client_new(uri.c_str());
  if (client == nullptr) return found;
  mongoc_collection_t* collection = mongoc_client_get_collection(client, "vehicle", "drivingroute");
  bson_t filter = BSON_INITIALIZER;
  bson_t* options = BCON_NEW("projection", "{", "devIDNO", BCON_INT32(1), "datetime", BCON_INT32(1), "}");
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(collection, &filter, options, nullptr);
  const bson_t* document = nullptr;
  while (mongoc_cursor_next(cursor, &document)) {
    bson_iter_t device;
    bson_iter_t datetime;
    if (bson_iter_init_find(&device, document, "devIDNO") && BSON_ITER_HOLDS_UTF8(&device) &&
        bson_iter_init_find(&datetime, document, "datetime") && BSON_ITER_HOLDS_UTF8(&datetime))
      ++found[std::string(bson_iter_utf8(&device, nullptr)) + " " + bson_iter_utf8(&datetime, nullptr)];
  }
  bson_error_t error;
  EXPECT_FALSE(mongoc_cursor_error(cursor, &error)) << error.message;
  mongoc_cursor_destroy(cursor);
  bson_destroy(options);
  mongoc_collection_destroy(collection);
  mongoc_client_destroy(client);
  return found;
}

// The same, summed over the members of a replica set, which share no data.
std::map<std::string, int> RouteDocuments(const MongoTestReplicaSet& set, bool quiet = false) {
  std::map<std::string, int> found;
  for (size_t i = 0; i < set.Ports().size(); ++i) {
    const std::map<std::string, int> member = RouteDocuments(set.MemberUri(static_cast<int>(i)));
    if (!quiet) std::cout << "member " << i << ": " << member.size() << " position documents\n";
    for (const auto& [key, count] : member) found[key] += count;
  }
  return found;
}

// The one document of a collection that matches `filter`, as canonical
// extended JSON without its "_id"; "" when there is none (or more).
std::string FindOne(const std::string& uri, const char* database, const char* collection,
                    const std::string& filter) {
  mongoc_init();
  mongoc_client_t* client = mongoc_client_new(uri.c_str());
  if (client == nullptr) return "";
  mongoc_collection_t* coll = mongoc_client_get_collection(client, database, collection);
  bson_error_t error;
  bson_t* query = bson_new_from_json(reinterpret_cast<const uint8_t*>(filter.c_str()), -1, &error);
  bson_t* options = BCON_NEW("projection", "{", "_id", BCON_INT32(0), "}");
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, query, options, nullptr);
  std::vector<std::string> found;
  const bson_t* document = nullptr;
  while (mongoc_cursor_next(cursor, &document)) {
    char* json = bson_as_canonical_extended_json(document, nullptr);
    found.push_back(json);
    bson_free(json);
  }
  EXPECT_FALSE(mongoc_cursor_error(cursor, &error)) << error.message;
  mongoc_cursor_destroy(cursor);
  bson_destroy(options);
  bson_destroy(query);
  mongoc_collection_destroy(coll);
  mongoc_client_destroy(client);
  return found.size() == 1 ? found[0] : "";
}

// The "datetime" of device 13800138002's last position on a server, ""
// when it has none. The workers take messages in parallel, so the last
// rounds may land in any order.
std::string LastPositionTime(const std::string& uri) {
  const std::string json = FindOne(uri, "vehicle", "drivinglastroute",
                                   R"({"devIDNO": "13800138002", "date": "2019-10-10"})");
  const std::string key = R"("datetime" : ")";
  const size_t at = json.find(key);
  return at == std::string::npos ? "" : json.substr(at + key.size(), 19);
}

// The most position documents that a log line saw waiting in the retry list.
size_t MostWaiting(const std::string& log) {
  const std::string tail = " position documents wait in the retry list";
  size_t most = 0;
  for (size_t at = log.find(tail); at != std::string::npos; at = log.find(tail, at + 1)) {
    size_t begin = at;
    while (begin > 0 && std::isdigit(static_cast<unsigned char>(log[begin - 1]))) --begin;
    if (begin < at) most = std::max<size_t>(most, std::stoul(log.substr(begin, at - begin)));
  }
  return most;
}

// The time of the last of device 13800138002's batch items in `round`.
std::string LastItemTime(const Round& round) {
  std::string last;
  for (const StoredRow& row : LiveRows(round.time))
    if (row.devIDNO == "13800138002") last = std::max(last, row.gpstime);
  return last;
}

// A round gives a document for each batch item and for the own-protocol
// position, "devIDNO datetime".
std::vector<std::string> RoundDocuments(const Round& round) {
  std::vector<std::string> keys = {"50010001 " + FormatSampleTime(round.time)};
  for (const StoredRow& row : LiveRows(round.time)) keys.push_back(row.devIDNO + " " + row.gpstime);
  return keys;
}

// Every round that reached Kelvane and was published after
// `since` must be there whole, no document of any round twice, and no
// document that no round gives; at least `least` such rounds.
void ExpectRoundsStoredOnce(const std::map<std::string, int>& documents,
                            const std::vector<Round>& rounds, Clock::time_point since,
                            size_t least) {
  size_t missing = 0;
  size_t known = 0;
  size_t after = 0;
  for (const Round& round : rounds) {
    const std::vector<std::string> keys = RoundDocuments(round);
    const bool whole = round.receivers == 1 && round.published > since;
    after += whole;
    for (const std::string& key : keys) {
      const auto found = documents.find(key);
      known += found != documents.end();
      if (whole && found == documents.end()) {
        ++missing;
        ADD_FAILURE() << "missing " << key;
      }
    }
  }
  size_t twice = 0;
  for (const auto& [key, count] : documents) twice += count > 1;
  std::cout << rounds.size() << " rounds, " << after << " after the fault began; "
            << documents.size() << " documents at the end\n";
  EXPECT_GE(after, least);
  EXPECT_EQ(missing, 0u);
  EXPECT_EQ(twice, 0u);
  EXPECT_EQ(known, documents.size()) << "documents that no round gives";
}

class FaultsEndToEndTest : public PlatformUnderLoad {
 protected:
  // Stops the load; once the positions of every round that reached Kelvane
  // are stored across the set (every message taken has been handled),
  // publishes one round more, whose last position of 13800138002 must reach
  // member `member` within 30 s. The workers take the queued messages in
  // batches, in parallel, so under a heavy load a worker may write the last
  // position of one of the last rounds after a newer one (a second of
  // traffic apart, minutes of the rounds' time); nothing overtakes a round
  // published once the others are stored. Every round published, and the
  // last position expected.
  std::pair<std::vector<Round>, std::string> ExpectALaterRoundLast(const MongoTestReplicaSet& set,
                                                                  int member) {
    std::vector<Round> rounds = StopLoad();
    // Read every quarter of a second, not at every poll: each read is a
    // client of its own that reads every member.
    Clock::time_point read;
    EXPECT_TRUE(WaitFor(
        [&] {
          if (Clock::now() - read < 250ms) return false;
          read = Clock::now();
          const std::map<std::string, int> documents = RouteDocuments(set, true);
          for (const Round& round : rounds)
            for (const std::string& key : RoundDocuments(round))
              if (round.receivers == 1 && documents.count(key) == 0) return false;
          return true;
        },
        60s));
    PublishOneRound();
    rounds = Rounds();
    const std::string last = LastItemTime(rounds.back());
    EXPECT_TRUE(WaitFor([&] { return LastPositionTime(set.MemberUri(member)) == last; }, 30s))
        << LastPositionTime(set.MemberUri(member)) << " vs " << last;
    return {rounds, last};
  }

  void MongoFaultUnderLoad(const std::function<void(MongoTestServer&)>& begin,
                           const std::function<void(MongoTestServer&)>& end);
  void StepDownUnderLoad(MongoTestReplicaSet::StepDownMode mode);

  // Kelvane and Trossel under a load of 50 rounds a second, once Kelvane has
  // replayed (and stored) two files.
  void LaunchBothUnderLoad(std::unique_ptr<ProgramProcess>& kelvane,
                           std::unique_ptr<ProgramProcess>& trossel) {
    kelvane = Launch("Kelvane");
    trossel = Launch("Trossel");
    ASSERT_TRUE(WaitForSubscribers(2)) << kelvane->Output() << trossel->Output();
    StartLoad(50);
    ASSERT_TRUE(WaitFor([&] { return CountOccurrences(KelvaneLog(), " gps count is ") >= 2; }, 30s))
        << KelvaneLog();
  }

  // The finished gps cache files ("*.cache") in the CacheData directory.
  size_t FinishedCacheFiles() const {
    size_t files = 0;
    for (const std::string& name : CacheFiles())
      files += name.size() > 6 && name.substr(name.size() - 6) == ".cache";
    return files;
  }

  // Writes `bytes` as gps_1.cache, has another program hold the write lock
  // of 2031-04-02's day file (holder) and starts Kelvane, which replays the
  // file; returns once the writer has found the day busy (its log line goes
  // on with `outcome`).
  void LaunchWithADayKept(const std::string& bytes, std::unique_ptr<ProgramProcess>& kelvane,
                          sqlite3*& holder,
                          const std::string& outcome = "day file busy, 5 records kept");

  // Starts Kelvane alone to replay the gps cache files left behind, waits
  // until it has replayed them all and stops it, so that their records are
  // in the day file.
  void ReplayLeftFiles() {
    const size_t files = FinishedCacheFiles();
    const size_t before = CountOccurrences(KelvaneLog(), " gps count is ");
    std::unique_ptr<ProgramProcess> kelvane = Launch("Kelvane");
    EXPECT_TRUE(WaitFor([&] { return CountOccurrences(KelvaneLog(), " gps count is ") >= before + files; },
                        60s))
        << files << " files to replay\n" << KelvaneLog();
    EXPECT_GE(Terminate(*kelvane), 0) << kelvane->Output();
    EXPECT_TRUE(CacheFiles().empty()) << testing::PrintToString(CacheFiles());
  }

  // After the fault: 200 more rounds, then both stopped and everything
  // stored; every round that reached both programs is stored whole and
  // once, and Kelvane dropped no record.
  void ExpectEveryWholeRoundStoredOnce(ProgramProcess& kelvane, ProgramProcess& trossel) {
    ASSERT_TRUE(WaitForRounds(200));
    const std::vector<Round> rounds = StopLoad();
    StopAndStoreEverything(kelvane, trossel);
    const Tally tally = Compare(DayRows(), rounds, LiveAndReplayed,
                                [](const Round& round) { return round.receivers == 2; });
    EXPECT_EQ(tally.missing + tally.duplicates + tally.unexpected, 0u)
        << testing::PrintToString(tally);
    EXPECT_EQ(CountOccurrences(KelvaneLog(), "records dropped"), 0u);
  }

  // Stops Trossel (which writes what it kept), waits until Kelvane has
  // replayed every file that Trossel wrote or finished at its start, then
  // stops Kelvane, whose last pass stores the file replayed last.
  void StopAndStoreEverything(ProgramProcess& kelvane, ProgramProcess& trossel) {
    EXPECT_GE(Terminate(trossel), 0) << trossel.Output();
    const size_t written = CountOccurrences(TrosselLog(), "write gps count is") +
                           CountOccurrences(TrosselLog(), " left by an earlier run is ");
    EXPECT_TRUE(WaitFor([&] { return CountOccurrences(KelvaneLog(), " gps count is ") >= written; }, 60s))
        << written << " files written\n" << KelvaneLog();
    EXPECT_GE(Terminate(kelvane), 0) << kelvane.Output();
    EXPECT_TRUE(CacheFiles().empty()) << testing::PrintToString(CacheFiles());
  }
};

// Redis goes away for 3 s under load and comes back: both programs
// subscribe again by themselves and take the new messages. The rounds that
// the gateway could not publish, or published before both were back, are
// the only gap; every other round is stored whole, none twice.
TEST_F(FaultsEndToEndTest, RedisRestartedUnderLoadLeavesOnlyTheOutageAsGap) {
  std::unique_ptr<ProgramProcess> kelvane = Launch("Kelvane");
  std::unique_ptr<ProgramProcess> trossel = Launch("Trossel");
  ASSERT_TRUE(WaitForSubscribers(2)) << kelvane->Output() << trossel->Output();
  StartLoad(200);
  ASSERT_TRUE(WaitForRounds(400));
  const auto down = Clock::now();
  redis.Stop();
  ASSERT_TRUE(WaitForRounds(600));  // 3 s without Redis
  ASSERT_TRUE(redis.Start());
  ASSERT_TRUE(WaitForSubscribers(2)) << KelvaneLog() << TrosselLog();
  const auto back = Clock::now();
  ASSERT_TRUE(WaitForRounds(400));
  const std::vector<Round> rounds = StopLoad();
  StopAndStoreEverything(*kelvane, *trossel);

  size_t after = 0;
  size_t gap = 0;
  for (const Round& round : rounds) {
    if (round.receivers == 2) {
      after += round.published > back;
      continue;
    }
    ++gap;
    EXPECT_TRUE(round.published > down && round.published < back + 100ms)
        << FormatSampleTime(round.time) << " reached " << round.receivers << " programs";
  }
  std::cout << rounds.size() << " rounds published, " << gap << " not to both programs, resubscribed after "
            << Seconds(back - down) << " s\n";
  EXPECT_GE(after, 350u);
  const Tally tally = Compare(DayRows(), rounds, LiveAndReplayed,
                              [](const Round& round) { return round.receivers == 2; });
  EXPECT_EQ(tally.missing + tally.duplicates + tally.unexpected, 0u) << testing::PrintToString(tally);
}

// The file systems of TraceData and then CacheData fill up under load and
// are freed again: both programs say so in their logs, keep what they took
// (Kelvane the refused day's records and the replayed file, Trossel its
// items), retry at their own pace rather than in a busy loop, and write
// everything once space is back; every round is stored whole, none twice.
TEST_F(FaultsEndToEndTest, FullDiskUnderLoadLosesNothingAndWritingResumes) {
  ScopedTmpfs trace(TraceDir(), "16m");
  ScopedTmpfs cache(CacheDir(), "16m");
  if (!trace.mounted || !cache.mounted) GTEST_SKIP() << "mounting a tmpfs needs root";
  std::unique_ptr<ProgramProcess> kelvane;
  std::unique_ptr<ProgramProcess> trossel;
  // A file replayed and stored before the disk fills.
  ASSERT_NO_FATAL_FAILURE(LaunchBothUnderLoad(kelvane, trossel));

  ASSERT_TRUE(trace.Fill());
  const std::string kept = "disk full, ";
  ASSERT_TRUE(WaitFor([&] { return CountOccurrences(KelvaneLog(), kept) >= 1; }, 30s)) << KelvaneLog();
  ASSERT_TRUE(cache.Fill());
  ASSERT_TRUE(WaitFor([&] { return CountOccurrences(TrosselLog(), "kept for the next flush") >= 1; }, 30s))
      << TrosselLog();
  // Both stay full for 5 s: a retry every few seconds, no more.
  const size_t keptBefore = CountOccurrences(KelvaneLog(), kept);
  const size_t heldBefore = CountOccurrences(TrosselLog(), "kept for the next flush");
  ASSERT_TRUE(WaitForRounds(250));
  const size_t retries = CountOccurrences(KelvaneLog(), kept) - keptBefore;
  const size_t flushes = CountOccurrences(TrosselLog(), "kept for the next flush") - heldBefore;
  std::cout << retries << " refused passes (a line per day and store) and " << flushes
            << " refused cache files in 5 s of a full disk\n";
  EXPECT_LE(retries, 10u);  // a busy loop would make hundreds
  EXPECT_LE(flushes, 5u);
  EXPECT_TRUE(kelvane->Running() && trossel->Running());

  trace.Free();
  cache.Free();
  ExpectEveryWholeRoundStoredOnce(*kelvane, *trossel);
  EXPECT_EQ(CountOccurrences(TrosselLog(), "dropped"), 0u);
}

// TraceData has bytes free but no inode left when the load starts, so that
// no day file can be created: Kelvane keeps the refused days, as on a full
// disk, and stores every round once files can be created again.
TEST_F(FaultsEndToEndTest, NoInodeForTheDayFilesUnderLoadLosesNothing) {
  ScopedTmpfs trace(TraceDir(), "16m", "40");
  if (!trace.mounted) GTEST_SKIP() << "mounting a tmpfs needs root";
  int fillers = 0;
  ASSERT_TRUE(trace.FillInodes(&fillers));
  std::unique_ptr<ProgramProcess> kelvane = Launch("Kelvane");
  std::unique_ptr<ProgramProcess> trossel = Launch("Trossel");
  ASSERT_TRUE(WaitForSubscribers(2)) << kelvane->Output() << trossel->Output();
  StartLoad(50);
  const std::string kept = "records kept for the next pass";
  ASSERT_TRUE(WaitFor([&] { return CountOccurrences(KelvaneLog(), kept) >= 1; }, 30s)) << KelvaneLog();
  EXPECT_TRUE(DayRows().empty());

  trace.FreeInodes(fillers);
  ExpectEveryWholeRoundStoredOnce(*kelvane, *trossel);
  EXPECT_EQ(CountOccurrences(KelvaneLog(), "could not be stored before the stop"), 0u);
}

// Kelvane's files may not grow at all for a while under load (RLIMIT_FSIZE,
// set on the running process): its writes fail with EFBIG instead of ending
// the process, it keeps the refused days and the file it replayed last
// (Trossel's files pile up), and once the limit is lifted every round is
// stored whole and once. Its log could not grow either, so the ending waits
// on the files rather than on log lines.
TEST_F(FaultsEndToEndTest, FileSizeLimitUnderLoadLosesNothing) {
  std::unique_ptr<ProgramProcess> kelvane;
  std::unique_ptr<ProgramProcess> trossel;
  ASSERT_NO_FATAL_FAILURE(LaunchBothUnderLoad(kelvane, trossel));
  const rlimit limit = {1, RLIM_INFINITY};
  ASSERT_EQ(prlimit(kelvane->Pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
  ASSERT_TRUE(WaitFor([&] { return FinishedCacheFiles() >= 3; }, 30s))
      << testing::PrintToString(CacheFiles());
  EXPECT_TRUE(kelvane->Running()) << kelvane->Output();

  const rlimit none = {RLIM_INFINITY, RLIM_INFINITY};
  ASSERT_EQ(prlimit(kelvane->Pid(), RLIMIT_FSIZE, &none, nullptr), 0);
  ASSERT_TRUE(WaitForRounds(200));
  const std::vector<Round> rounds = StopLoad();
  EXPECT_GE(Terminate(*trossel), 0) << trossel->Output();
  EXPECT_TRUE(WaitFor([&] { return CacheFiles().empty(); }, 60s))
      << testing::PrintToString(CacheFiles());
  EXPECT_GE(Terminate(*kelvane), 0) << kelvane->Output();
  const Tally tally = Compare(DayRows(), rounds, LiveAndReplayed,
                              [](const Round& round) { return round.receivers == 2; });
  EXPECT_EQ(tally.missing + tally.duplicates + tally.unexpected, 0u) << testing::PrintToString(tally);
}

// A day file made as Kelvane makes one, whose write lock another program
// (the connection returned) holds until it rolls back; null when that failed.
sqlite3* HoldDayFile(const std::filesystem::path& path) {
  sqlite3* holder = nullptr;
  if (sqlite3_open(path.c_str(), &holder) == SQLITE_OK &&
      sqlite3_exec(holder,
                   "PRAGMA journal_mode=WAL;"
                   "create table drivingroute(devIDNO TEXT, gpstime DATETIME, Lat INTEGER, "
                   "Lng INTEGER, gnssvalid TINYINT, gps_data_struct BLOB);"
                   "CREATE INDEX index_gpstime_devidno ON drivingroute (devIDNO, gpstime);"
                   "CREATE INDEX index_area_search ON drivingroute (gpstime,Lat,Lng);"
                   "begin immediate",
                   nullptr, nullptr, nullptr) == SQLITE_OK)
    return holder;
  ADD_FAILURE() << path << ": " << sqlite3_errmsg(holder);
  sqlite3_close(holder);
  return nullptr;
}

// A batch item of a device at 08:<minute>:<second> of 2031-04-<day> as a gps
// cache record, and the row it gives.
char Bcd(int value) { return static_cast<char>((value / 10) << 4 | value % 10); }
std::string BatchItemRecord(const std::string& day, int second, int minute = 30,
                            const std::string& device = "13800138000") {
  std::string item = FromHex("00000000 00000003 0260D760 06F01F80 0032 0258 005A 3104" + day +
                             "0830000104000030393001 1F31010C");
  item[26] = Bcd(minute);
  item[27] = Bcd(second);
  return cachetest::RecordBytes(2, cachetest::Dev32(device), item);
}
StoredRow BatchItemRow(const std::string& day, int second, int minute = 30,
                       const std::string& device = "13800138000") {
  char time[32];
  std::snprintf(time, sizeof(time), "2031-04-%s 08:%02d:%02d", day.c_str(), minute, second);
  return {device, time, 39901024, 116400000, 1, 1};
}

void FaultsEndToEndTest::LaunchWithADayKept(const std::string& bytes,
                                            std::unique_ptr<ProgramProcess>& kelvane,
                                            sqlite3*& holder, const std::string& outcome) {
  std::filesystem::create_directories(CacheDir());
  std::filesystem::create_directories(TraceDir());
  std::ofstream(CacheDir() / "gps_1.cache", std::ios::binary) << bytes;
  holder = HoldDayFile(TraceDir() / "2031-04-02.dat");
  ASSERT_NE(holder, nullptr);
  kelvane = Launch("Kelvane");
  ASSERT_TRUE(WaitFor([&] { return KelvaneLog().find("day 310402, " + outcome) != std::string::npos; },
                      60s))
      << KelvaneLog();
}

// kill -9 of Kelvane in the middle of the replay of a gps cache file, and
// again after a replay while its write pass waits for a day file that
// another program holds: each next start replays the file again, and every
// record ends up in the day file (here exactly once, as no pass committed).
TEST_F(FaultsEndToEndTest, KillDuringAReplayOrBeforeItsPassReplaysTheFileAgain) {
  // One large file, written by Trossel at its stop.
  std::unique_ptr<ProgramProcess> trossel = Launch("Trossel", {}, 600000);
  ASSERT_TRUE(WaitForSubscribers(1)) << trossel->Output();
  StartLoad(1000);
  ASSERT_TRUE(WaitForRounds(3000));
  const std::vector<Round> rounds = StopLoad();
  ASSERT_GE(Terminate(*trossel), 0) << trossel->Output();
  ASSERT_EQ(CacheFiles(), std::vector<std::string>{"gps_1.cache"});
  const std::string replayed = " gps count is ";

  {
    std::unique_ptr<ProgramProcess> kelvane = Launch("Kelvane");
    ASSERT_TRUE(WaitFor([&] { return KelvaneLog().find("ProcBatchGpsData") != std::string::npos; }, 30s))
        << KelvaneLog();
    kelvane->Signal(SIGKILL);
    EXPECT_EQ(kelvane->WaitExit(10s), -SIGKILL);
    ASSERT_EQ(CountOccurrences(KelvaneLog(), replayed), 0u) << "killed after the replay had ended";
  }
  {
    // The day file exists and another program holds its write lock.
    sqlite3* holder = HoldDayFile(TraceDir() / "2019-10-10.dat");
    ASSERT_NE(holder, nullptr);
    std::unique_ptr<ProgramProcess> kelvane = Launch("Kelvane");
    ASSERT_TRUE(WaitFor([&] { return CountOccurrences(KelvaneLog(), replayed) == 1; }, 60s)) << KelvaneLog();
    kelvane->Signal(SIGKILL);
    EXPECT_EQ(kelvane->WaitExit(10s), -SIGKILL);
    sqlite3_close(holder);  // the transaction ends unwritten
  }
  EXPECT_TRUE(DayRows().empty());
  ASSERT_EQ(CacheFiles(), std::vector<std::string>{"gps_1.cache"});

  std::unique_ptr<ProgramProcess> kelvane = Launch("Kelvane");
  ASSERT_TRUE(WaitFor([&] { return CountOccurrences(KelvaneLog(), replayed) == 2; }, 60s)) << KelvaneLog();
  EXPECT_GE(Terminate(*kelvane), 0) << kelvane->Output();
  EXPECT_TRUE(CacheFiles().empty());
  const Tally tally = Compare(DayRows(), rounds, [](const Round& round) { return ReplayRows(round.time); },
                              [](const Round& round) { return round.receivers == 1; });
  EXPECT_EQ(tally.missing + tally.duplicates + tally.unexpected, 0u) << testing::PrintToString(tally);
  std::cout << rounds.size() << " rounds, " << rounds.size() * 14 << " records replayed three times\n";
}

// One cache file with five positions of 2031-04-02 and five of 2031-04-07;
// another program holds the write lock of the first day's file while Kelvane
// replays it and is stopped: the file stays with only that day's records,
// and the next start stores those, so that every position is stored once
// (the whole file replayed again stored the other day twice).
TEST_F(FaultsEndToEndTest, StopWhileADayIsKeptStoresEveryPositionOfTheFileOnce) {
  std::string file;
  std::vector<StoredRow> expected;
  for (int i = 0; i < 5; ++i) {
    for (const char* day : {"02", "07"}) {
      file += BatchItemRecord(day, i);
      expected.push_back(BatchItemRow(day, i));
    }
  }
  std::sort(expected.begin(), expected.end());
  sqlite3* holder = nullptr;
  {
    std::unique_ptr<ProgramProcess> kelvane;
    ASSERT_NO_FATAL_FAILURE(LaunchWithADayKept(file, kelvane, holder));
    const double stop = Terminate(*kelvane);
    EXPECT_GE(stop, 0) << kelvane->Output();
    std::cout << "stopped after " << stop << " s with a day kept\n";
  }
  EXPECT_EQ(CountOccurrences(KelvaneLog(), "cache file gps_1.cache keeps the 5 of its 10 records not "
                                           "stored before the stop"),
            1u)
      << KelvaneLog();
  const std::vector<cachetest::CacheRecord> left = cachetest::ReadCacheFile(CacheDir() / "gps_1.cache");
  ASSERT_EQ(left.size(), 5u);
  for (const cachetest::CacheRecord& record : left) EXPECT_EQ(record.data.substr(22, 3), FromHex("310402"));
  sqlite3_exec(holder, "rollback", nullptr, nullptr, nullptr);
  sqlite3_close(holder);

  std::unique_ptr<ProgramProcess> kelvane = Launch("Kelvane");
  ASSERT_TRUE(WaitFor([&] { return CacheFiles().empty(); }, 60s)) << KelvaneLog();
  EXPECT_GE(Terminate(*kelvane), 0) << kelvane->Output();
  EXPECT_EQ(DayRows(), expected) << "each position once";
}

// The replayed gps_1.cache waits for a day file that another program holds,
// and meanwhile another file takes its name (an operator restoring a backlog
// with rsync or mv, which rename over it): the file under the name is not
// the one replayed, and its records must be stored too, not deleted unread.
TEST_F(FaultsEndToEndTest, CacheFileReplacedWhileItsRecordsAreKeptIsReplayedToo) {
  std::string first;
  std::string second;
  std::vector<StoredRow> expected;
  for (int i = 0; i < 5; ++i) {
    first += BatchItemRecord("02", i);
    second += BatchItemRecord("09", i);
    expected.push_back(BatchItemRow("02", i));
    expected.push_back(BatchItemRow("09", i));
  }
  std::sort(expected.begin(), expected.end());
  std::unique_ptr<ProgramProcess> kelvane;
  sqlite3* holder = nullptr;
  ASSERT_NO_FATAL_FAILURE(LaunchWithADayKept(first, kelvane, holder));
  std::ofstream(CacheDir() / "gps_1.cache.new", std::ios::binary) << second;
  std::filesystem::rename(CacheDir() / "gps_1.cache.new", CacheDir() / "gps_1.cache");
  sqlite3_exec(holder, "rollback", nullptr, nullptr, nullptr);
  sqlite3_close(holder);

  ASSERT_TRUE(WaitFor([&] { return CacheFiles().empty(); }, 60s)) << KelvaneLog();
  EXPECT_GE(Terminate(*kelvane), 0) << kelvane->Output();
  EXPECT_EQ(DayRows(), expected) << "each position once\n" << KelvaneLog();
}

// A replayed file holds more records of one day than the writer keeps in
// memory (a minute of a busy gateway), and another program holds that day's
// file for a moment: the records are on the disk in the file, so the file
// must stay until they are stored, not be deleted with its records dropped.
TEST_F(FaultsEndToEndTest, CacheFileOfMoreRecordsThanAreKeptStaysWhileItsDayIsBusy) {
  const int records = static_cast<int>(SqliteManager::MAX_HELD_RECORDS) + 1;
  std::string file;
  std::vector<StoredRow> expected;
  for (int i = 0; i < records; ++i) {
    const std::string device = std::to_string(13800000000LL + i / 3600);
    file += BatchItemRecord("02", i % 60, i / 60 % 60, device);
    expected.push_back(BatchItemRow("02", i % 60, i / 60 % 60, device));
  }
  std::sort(expected.begin(), expected.end());
  std::unique_ptr<ProgramProcess> kelvane;
  sqlite3* holder = nullptr;
  ASSERT_NO_FATAL_FAILURE(LaunchWithADayKept(file, kelvane, holder, "day file busy, "));
  sqlite3_exec(holder, "rollback", nullptr, nullptr, nullptr);
  sqlite3_close(holder);

  ASSERT_TRUE(WaitFor([&] { return CacheFiles().empty(); }, 60s)) << KelvaneLog();
  EXPECT_GE(Terminate(*kelvane), 0) << kelvane->Output();
  const std::vector<StoredRow> stored = DayRows();
  EXPECT_EQ(stored.size(), expected.size());
  EXPECT_TRUE(stored == expected) << "each position once";
}

// Trossel was killed while it wrote its third file (its first two still
// waited for Kelvane, which kept a day), and Kelvane has replayed those
// since: the records of the temporary file left behind must reach the day
// files once Trossel runs again, not wait until Kelvane happens to be two
// files behind at one of Trossel's flushes, which brings its number back.
TEST_F(FaultsEndToEndTest, FileLeftUnfinishedByAKilledTrosselIsStoredOnceItRunsAgain) {
  std::string left;
  std::vector<StoredRow> expected;
  for (int i = 0; i < 5; ++i) {
    left += BatchItemRecord("03", i);
    expected.push_back(BatchItemRow("03", i));
  }
  std::filesystem::create_directories(CacheDir());
  std::ofstream(CacheDir() / "gps_3.cache.tmp", std::ios::binary) << left;
  // A light load: Kelvane replays each file long before the next comes.
  std::unique_ptr<ProgramProcess> kelvane = Launch("Kelvane");
  std::unique_ptr<ProgramProcess> trossel = Launch("Trossel", {}, 5000);
  ASSERT_TRUE(WaitForSubscribers(2)) << kelvane->Output() << trossel->Output();
  StartLoad(10);
  ASSERT_TRUE(WaitFor([&] { return CountOccurrences(KelvaneLog(), " gps count is ") >= 3; }, 60s))
      << KelvaneLog();
  StopLoad();
  StopAndStoreEverything(*kelvane, *trossel);
  std::vector<StoredRow> stored;
  for (const StoredRow& row : DayRows())
    if (row.gpstime.rfind("2031-04-03", 0) == 0) stored.push_back(row);
  EXPECT_EQ(stored, expected) << testing::PrintToString(CacheFiles());
}

// With every position stored in MongoDB (Trace 1), a MongoDB fault lasts
// 10 s under load, from begin(server) to end(server): every position that
// Kelvane took after the fault began is in "drivingroute" (through the retry
// list) once, none twice.
void FaultsEndToEndTest::MongoFaultUnderLoad(const std::function<void(MongoTestServer&)>& begin,
                                             const std::function<void(MongoTestServer&)>& end) {
  MongoTestServer mongo(kelvanetest::kDefaultUser, kelvanetest::kDefaultPassword);
  ASSERT_TRUE(mongo.Start());
  WriteDatabaseIni(1, mongo.Port());
  std::unique_ptr<ProgramProcess> kelvane = Launch("Kelvane");
  ASSERT_TRUE(WaitForSubscribers(1)) << kelvane->Output();
  StartLoad(50);
  ASSERT_TRUE(WaitForRounds(100));
  begin(mongo);
  const auto down = Clock::now();
  ASSERT_TRUE(WaitForRounds(500));  // 10 s
  end(mongo);
  ASSERT_TRUE(WaitForRounds(150));
  const std::vector<Round> rounds = StopLoad();
  // The stop writes what still waits in the retry list.
  EXPECT_GE(Terminate(*kelvane), 0) << kelvane->Output();
  // The rounds published once the fault began must all be there.
  ExpectRoundsStoredOnce(RouteDocuments(mongo.Uri()), rounds, down, 600);
}

// The server goes away and comes back empty.
TEST_F(FaultsEndToEndTest, MongoDBAwayUnderLoadLosesNoPositionThroughTheRetryList) {
  MongoFaultUnderLoad([](MongoTestServer& mongo) { mongo.Stop(); },
                      [](MongoTestServer& mongo) { ASSERT_TRUE(mongo.Start()); });
}

// The server answers inserts as during an election, then takes them again:
// by turns, the whole command refused (InterruptedDueToReplStateChange,
// labelled RetryableWriteError), and its first document refused as not
// written by a primary (NotWritablePrimary) while the others are written.
TEST_F(FaultsEndToEndTest, MongoDBElectionUnderLoadLosesNoPositionThroughTheRetryList) {
  std::string answers;
  for (int i = 0; i < 20000; ++i)
    answers += std::string(i > 0 ? ", " : "") +
               (i % 2 == 0
                    ? R"({"code": 11602, "codeName": "InterruptedDueToReplStateChange", )"
                      R"("errmsg": "operation was interrupted", "errorLabels": ["RetryableWriteError"]})"
                    : R"({"writeErrors": [{"index": 0, "code": 10107, "errmsg": "not primary"}]})");
  MongoFaultUnderLoad(
      [&](MongoTestServer& mongo) {
        kelvanetest::RunCommand(mongo.Uri(), "admin",
                                R"({"zorvTestControl": 1, "failInserts": [)" + answers + "]}");
      },
      [](MongoTestServer& mongo) {
        kelvanetest::RunCommand(mongo.Uri(), "admin", R"({"zorvTestControl": 1, "failInserts": []})");
      });
}

// Kelvane names every member of a replica set ([MongoDB] IP a member list,
// Port the last member's), and the primary steps down under load, with an
// election of 2 s: the driver follows the set to the new primary; what met
// the election waits in the retry list and among the held writes until the
// new primary takes it. Every position published before, during and after
// is stored once across the members, and the last position and the alarm
// of the last round are on the new primary.
void FaultsEndToEndTest::StepDownUnderLoad(MongoTestReplicaSet::StepDownMode mode) {
  MongoTestReplicaSet set(kelvanetest::kDefaultUser, kelvanetest::kDefaultPassword);
  ASSERT_TRUE(set.Start(3));
  WriteDatabaseIni(1, set.LastPort(), set.SeedList());
  std::unique_ptr<ProgramProcess> kelvane = Launch("Kelvane");
  ASSERT_TRUE(WaitForSubscribers(1)) << kelvane->Output();
  StartLoad(50);
  ASSERT_TRUE(WaitForRounds(100));
  ASSERT_TRUE(set.StepDown(2000, -1, mode));
  ASSERT_TRUE(set.WaitForPrimary(1));
  ASSERT_TRUE(WaitForRounds(400));
  // A round after the others: written on the new primary, after the election.
  const auto [rounds, last] = ExpectALaterRoundLast(set, 1);
  EXPECT_GE(Terminate(*kelvane), 0) << kelvane->Output();
  ExpectRoundsStoredOnce(RouteDocuments(set), rounds, Clock::time_point::min(), 500);
  EXPECT_EQ(LastPositionTime(set.MemberUri(1)), last) << "no older write after it at the stop";
  EXPECT_LT(LastPositionTime(set.MemberUri(0)), LastItemTime(rounds[rounds.size() - 300]));
  const std::string alarm =
      FindOne(set.MemberUri(1), "vehicle", "devalarm", R"({"devIdno": "50010001"})");
  EXPECT_NE(alarm.find(R"("alarms" : { "2_0" : { "alarmType" : { "$numberInt" : "2" })"),
            std::string::npos)
      << alarm;
  const std::string log = KelvaneLog();
  EXPECT_EQ(CountOccurrences(log, "refused"), 0u);
  EXPECT_EQ(CountOccurrences(log, "dropped"), 0u);
  EXPECT_EQ(CountOccurrences(log, "could not be"), 0u);
}

// The old primary closes its client connections, as before MongoDB 4.2.
TEST_F(FaultsEndToEndTest, ReplicaSetStepDownUnderLoadStoresEveryPositionOnceAcrossTheMembers) {
  StepDownUnderLoad(MongoTestReplicaSet::StepDownMode::kCloseConnections);
}

// The old primary keeps its client connections and answers the writes on
// them NotWritablePrimary, as from MongoDB 4.2 on.
TEST_F(FaultsEndToEndTest, ReplicaSetStepDownKeepingConnectionsStoresEveryPositionOnce) {
  StepDownUnderLoad(MongoTestReplicaSet::StepDownMode::kKeepConnections);
}

// Kelvane names one member alone, which the driver then takes as the whole
// server: once it steps down, every write meets NotWritablePrimary. The
// positions wait in the retry list and the other writes are held, the log
// says why at most every 10 s, and once that member is primary again
// everything is written there, once.
TEST_F(FaultsEndToEndTest, OneMemberNamedAloneKeepsEveryWriteWhileItIsSecondary) {
  MongoTestReplicaSet set(kelvanetest::kDefaultUser, kelvanetest::kDefaultPassword);
  ASSERT_TRUE(set.Start(3));
  WriteDatabaseIni(1, set.Ports()[0]);
  std::unique_ptr<ProgramProcess> kelvane = Launch("Kelvane");
  ASSERT_TRUE(WaitForSubscribers(1)) << kelvane->Output();
  StartLoad(50);
  ASSERT_TRUE(WaitForRounds(100));
  ASSERT_TRUE(set.StepDown(500, 1));
  ASSERT_TRUE(set.WaitForPrimary(1));
  ASSERT_TRUE(WaitForRounds(750));  // 15 s as a secondary
  ASSERT_TRUE(set.StepDown(500, 0));
  ASSERT_TRUE(set.WaitForPrimary(0));
  ASSERT_TRUE(WaitForRounds(150));
  const auto [rounds, last] = ExpectALaterRoundLast(set, 0);
  EXPECT_GE(Terminate(*kelvane), 0) << kelvane->Output();
  ExpectRoundsStoredOnce(RouteDocuments(set), rounds, Clock::time_point::min(), 900);
  EXPECT_TRUE(RouteDocuments(set.MemberUri(1)).empty());

  EXPECT_EQ(LastPositionTime(set.MemberUri(0)), last);
  EXPECT_EQ(LastPositionTime(set.MemberUri(1)), "");
  const std::string log = KelvaneLog();
  const size_t positions = CountOccurrences(log, "position documents wait in the retry list: 10107 ");
  const size_t writes = CountOccurrences(log, "writes wait to be sent again: 10107 ");
  std::cout << positions << " and " << writes << " lines on waiting positions and writes\n";
  // At once, then at most every 10 s through the 15 s and the catch-up.
  EXPECT_GE(positions, 1u);
  EXPECT_LE(positions, 4u) << log;
  EXPECT_GE(writes, 1u);
  EXPECT_LE(writes, 4u);
  // The positions kept coming at the gateway's pace: after a passing
  // failure they join the retry list unsent for a second instead of each
  // waiting for the driver to look at the server again.
  EXPECT_GE(MostWaiting(log), 1000u) << log;
  EXPECT_GE(CountOccurrences(log, "CVehiclePathData, the retry list is written: "), 1u);
  EXPECT_GE(CountOccurrences(log, "CMongoDocWriter, the held writes are sent: "), 1u);
  EXPECT_EQ(CountOccurrences(log, "refused"), 0u);
  EXPECT_EQ(CountOccurrences(log, "dropped"), 0u);
  EXPECT_EQ(CountOccurrences(log, "could not be"), 0u);
}

// SIGTERM to both programs, run as services, while the gateway publishes:
// both end within seconds, reporting STOP_PENDING to the service manager
// every second while they write what they took, and every round published
// before the signal is stored whole (the cache file that Trossel wrote at
// its stop is replayed by the next start of Kelvane).
TEST_F(FaultsEndToEndTest, SigtermUnderLoadStopsBothPromptlyAndLosesNothingAccepted) {
  NotifySocket kelvaneNotify(root.Native("kelvane.notify"));
  NotifySocket trosselNotify(root.Native("trossel.notify"));
  ASSERT_TRUE(kelvaneNotify.bound && trosselNotify.bound);
  std::unique_ptr<ProgramProcess> kelvane =
      Launch("Kelvane", {"NOTIFY_SOCKET=" + root.Native("kelvane.notify")});
  std::unique_ptr<ProgramProcess> trossel =
      Launch("Trossel", {"NOTIFY_SOCKET=" + root.Native("trossel.notify")});
  ASSERT_TRUE(WaitForSubscribers(2)) << kelvane->Output() << trossel->Output();

  StartLoad(200);
  ASSERT_TRUE(WaitForRounds(1000));
  const auto signalled = Clock::now();
  kelvane->Signal(SIGTERM);
  trossel->Signal(SIGTERM);
  const int kelvaneCode = kelvane->WaitExit(60s);
  const double kelvaneStop = Seconds(Clock::now() - signalled);
  const int trosselCode = trossel->WaitExit(60s);
  const double trosselStop = Seconds(Clock::now() - signalled);
  const std::vector<Round> rounds = StopLoad();
  std::cout << rounds.size() << " rounds published; stopped after " << kelvaneStop
            << " s (Kelvane) and " << trosselStop << " s (Trossel)\n";
  // A service ends with 1 after a clean run.
  EXPECT_EQ(kelvaneCode, 1) << kelvane->Output();
  EXPECT_EQ(trosselCode, 1) << trossel->Output();
  EXPECT_LT(kelvaneStop, 15);
  EXPECT_LT(trosselStop, 15);

  for (auto [notify, seconds] : {std::pair{&kelvaneNotify, kelvaneStop}, {&trosselNotify, trosselStop}}) {
    std::vector<NotifyReport> reports;
    NotifyReport report;
    while (notify->Next(&report, 100)) reports.push_back(report);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().state, "SERVICE_STOPPED");
    size_t pending = 0;
    for (const NotifyReport& r : reports) {
      if (r.state != "SERVICE_STOP_PENDING") continue;
      ++pending;
      EXPECT_NE(r.message.find("EXTEND_TIMEOUT_USEC=3000000"), std::string::npos) << r.message;
    }
    // One at once and one a second while the worker stops; the host's last
    // second after it has none, so each 3 s hint must reach the next report
    // or the end.
    EXPECT_GE(pending, 1 + static_cast<size_t>(seconds / 3)) << seconds << " s";
  }

  ReplayLeftFiles();
  const Tally tally = Compare(DayRows(), rounds, LiveAndReplayed, [&](const Round& round) {
    return round.receivers == 2 && round.published < signalled;
  });
  EXPECT_EQ(tally.missing + tally.duplicates + tally.unexpected, 0u) << testing::PrintToString(tally);
}

}  // namespace
