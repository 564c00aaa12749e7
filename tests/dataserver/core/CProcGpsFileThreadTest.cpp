// The gps cache file replay against cache files built byte by byte here:
// which names are finished files, the oldest replayed first, files that do
// not open skipped, the records read by offset up to the first short read or
// a length over 4096, every record type routed to its processor and into the
// day files, and the turns with the track writer on the named events (one
// file per pass, a file deleted only after the write pass that stored it, stops during the waits,
// the file replayed again after a stop that came first).
#include "dataserver/core/CProcGpsFileThread.h"

#include <bson/bson.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dataserver/core/CServerConfig.h"
#include "framework/StringHelpers.h"
#include "platform/Event.h"
#include "platform/NamedEvents.h"
#include "tests/cacheserver/GpsCacheFiles.h"
#include "tests/dataserver/core/GwPacketFixtures.h"
#include "tests/dataserver/core/PositionPayloads.h"
#include "tests/dataserver/core/PositionsRoot.h"
#include "tests/dataserver/storage/BsonJson.h"
#include "tests/dataserver/storage/FaultyVfs.h"
#include "tests/dataserver/storage/TaxiStoreRoot.h"
#include "tests/dataserver/storage/TrackFilesRoot.h"
#include "tests/support/ScopedNoFileAccessOverride.h"
#include "tests/support/SyscallErrors.h"
#include "tests/support/WaitFor.h"

namespace {

namespace fs = std::filesystem;
using cachetest::Dev32;
using cachetest::RecordBytes;
using daytest::DecodeBlob;
using daytest::Devices;
using daytest::Row;
using daytest::TrackFilesRoot;
using gwtest::LocationItem;
using namespace std::chrono_literals;

// What the replay handed on to the recording processor.
struct Replayed {
  uint32_t type;
  std::string devIDNO;
  std::string data;
  bool operator==(const Replayed& o) const {
    return type == o.type && devIDNO == o.devIDNO && data == o.data;
  }
};

std::mutex g_mutex;
std::vector<Replayed> g_replayed;

int RecordReplayed(uint32_t type, const char* devIDNO, const uint8_t* data, uint32_t length) {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_replayed.push_back({type, devIDNO, std::string(reinterpret_cast<const char*>(data), length)});
  return 1;
}

void ClearReplayed() {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_replayed.clear();
}

std::vector<Replayed> ReplayedSoFar() {
  std::lock_guard<std::mutex> guard(g_mutex);
  return g_replayed;
}

bool IsSet(platform::Event& event) { return event.Wait(0); }

// Sets the last-write time of a file to `seconds` after 1970.
void SetWriteTime(const fs::path& path, time_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Starts the thread as a user other than root would run it (without the
// power to open what the permission bits refuse) and stops it at the end of
// the scope.
class StartedAsAnyUser {
 public:
  explicit StartedAsAnyUser(CProcGpsFileThread& thread) : thread_(thread) {
    ScopedNoFileAccessOverride asAnyUser;  // the thread keeps it
    thread_.Start();
  }
  ~StartedAsAnyUser() {
    thread_.Stop();
    thread_.Wait(INFINITE);
  }
  StartedAsAnyUser(const StartedAsAnyUser&) = delete;
  StartedAsAnyUser& operator=(const StartedAsAnyUser&) = delete;

 private:
  CProcGpsFileThread& thread_;
};

// A text field of a document given as canonical JSON; empty when missing.
std::string TextField(const std::string& json, const char* key) {
  bson_t* document = kelvanetest::Doc(json);
  std::string text;
  bson_iter_t iter;
  if (document != nullptr && bson_iter_init_find(&iter, document, key) &&
      BSON_ITER_HOLDS_UTF8(&iter))
    text = bson_iter_utf8(&iter, nullptr);
  if (document != nullptr) bson_destroy(document);
  return text;
}

class CProcGpsFileThreadTest : public testing::Test {
 protected:
  void SetUp() override {
    // The events live as long as the process: every test starts from both reset.
    readFinish->Reset();
    writeFinish->Reset();
    ClearReplayed();
  }

  fs::path CacheDir() const { return files.Root().Native("drives/c/gZORVStore/CacheData"); }
  void WriteCacheFile(const std::string& name, const std::string& bytes) const {
    std::ofstream(CacheDir() / name, std::ios::binary) << bytes;
  }
  bool Exists(const std::string& name) const { return fs::exists(CacheDir() / name); }
  size_t Replays() const { return files.LogCount("gps count is"); }

  // A thread over the settings' CacheData directory that records what it replays.
  std::unique_ptr<CProcGpsFileThread> RecordingThread() const {
    return std::make_unique<CProcGpsFileThread>(
        WStringToString(GetServerConfig()->GetCacheDataDir()), RecordReplayed);
  }

  // The test plays the writer: hands the turn over and waits for the next
  // replay's; false when none came.
  bool Turn() {
    readFinish->Reset();
    writeFinish->Set();
    return WaitFor([&] { return IsSet(*readFinish); }, 10s);
  }
  std::vector<std::string> ReplayedDevices() const {
    std::vector<std::string> devices;
    for (const Replayed& r : ReplayedSoFar()) devices.push_back(r.devIDNO);
    return devices;
  }

  // Stops the thread and waits for it; false when it did not end in time.
  static bool StopWithin(CProcGpsFileThread& thread, std::chrono::milliseconds limit) {
    thread.Stop();
    const bool ended = WaitFor([&] { return thread.GetThreadId() == 0; }, limit);
    thread.Wait(INFINITE);
    return ended;
  }

  TrackFilesRoot files;
  std::shared_ptr<platform::Event> readFinish =
      platform::OpenNamedEvent(L"Read_Gps_Finish", true, false);
  std::shared_ptr<platform::Event> writeFinish =
      platform::OpenNamedEvent(L"Write_Gps_Finsih", true, false);
};

TEST_F(CProcGpsFileThreadTest, OnlyFinishedCacheFilesAreFound) {
  std::unique_ptr<CProcGpsFileThread> thread = RecordingThread();
  EXPECT_EQ(thread->GetCacheDataDir().back(), '\\');
  WriteCacheFile("gps_1.cache.tmp", RecordBytes(2, Dev32("a"), "x"));
  WriteCacheFile("notes.txt", "");
  fs::create_directory(CacheDir() / "old.cache");
  fs::create_directory_symlink(CacheDir() / "old.cache", CacheDir() / "linked.cache");
  // A name that is no UTF-8 would become another path; the listing leaves it out.
  WriteCacheFile("gps_\xff.cache", RecordBytes(2, Dev32("a"), "x"));
  EXPECT_EQ(thread->FindCacheFile(), "");

  WriteCacheFile("GPS_2.CACHE", "");  // the search matches letters in any case
  EXPECT_EQ(thread->FindCacheFile(), "GPS_2.CACHE");

  CProcGpsFileThread missing("C:\\gZORVStore\\Missing\\", RecordReplayed);
  EXPECT_EQ(missing.FindCacheFile(), "");
}

TEST_F(CProcGpsFileThreadTest, RecordsAreReadUpToAShortReadOrALengthOver4096) {
  const std::string dev31(31, '9');
  // The bytes after the NUL are carried as the header held them.
  const std::string devWithTail = std::string("13800138000") + '\0' + "tail-of-the-field!!!";
  const std::string item = LocationItem(1);
  const std::string full(4096, '\x5A');
  const std::string first = RecordBytes(2, devWithTail, item);
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<Replayed> replayed;
    int count;
    const char* logged;  // a further log line, or null
  };
  const Case cases[] = {
      {"whole records of every type, data up to 4096 bytes",
       first + RecordBytes(7, Dev32("dev-7"), "abc") + RecordBytes(1, dev31 + '\0', full),
       {{2, "13800138000", item}, {7, "dev-7", "abc"}, {1, dev31, full}},
       3,
       nullptr},
      {"a length of 5000 ends the file",
       first + LE32Bytes(2) + Dev32("big") + LE32Bytes(5000) + std::string(5000, 'b') +
           RecordBytes(2, Dev32("after"), item),
       {{2, "13800138000", item}},
       1,
       "cache file gps_1.cache: record at byte 80 announces 5000 bytes"},
      {"a cut header",
       first + RecordBytes(2, Dev32("cut"), item).substr(0, 20),
       {{2, "13800138000", item}},
       1,
       "cache file gps_1.cache ends in a cut record at byte 80"},
      {"cut data",
       first + RecordBytes(2, Dev32("cut"), item).substr(0, 50),
       {{2, "13800138000", item}},
       1,
       "cache file gps_1.cache ends in a cut record at byte 80"},
      {"a device number without its end is skipped",
       RecordBytes(2, std::string(32, 'n'), item) + first,
       {{2, "13800138000", item}},
       2,
       "record at byte 0 has a device number without end, skipped"},
      {"an empty file", "", {}, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClearReplayed();
    WriteCacheFile("gps_1.cache", c.bytes);
    std::unique_ptr<CProcGpsFileThread> thread = RecordingThread();
    const size_t logBefore = files.Log().size();
    ASSERT_EQ(thread->ProcCacheFile("gps_1.cache"), 1);
    EXPECT_EQ(ReplayedSoFar(), c.replayed);
    const std::string log = files.Log().substr(logBefore);
    EXPECT_EQ(CountOccurrences(
                  log, "] cache file gps_1.cache gps count is " + std::to_string(c.count) + "\r\n"),
              1u)
        << log;
    if (c.logged != nullptr) {
      EXPECT_EQ(CountOccurrences(log, c.logged), 1u) << log;
    }
    // Remembered, deleted only when asked.
    EXPECT_EQ(thread->GetReplayedFile(), thread->GetCacheDataDir() + "gps_1.cache");
    EXPECT_TRUE(Exists("gps_1.cache"));
    thread->DeleteCacheFile();
    EXPECT_FALSE(Exists("gps_1.cache"));
    EXPECT_EQ(thread->GetReplayedFile(), "");
  }

  std::unique_ptr<CProcGpsFileThread> thread = RecordingThread();
  EXPECT_EQ(thread->ProcCacheFile("gps_9.cache"), 0) << "a file that does not open";
  EXPECT_EQ(thread->GetReplayedFile(), "");
}

// With Trace 0 every type becomes a row of its kind in the day files (the
// last positions go to the MongoDB test server); other types are skipped.
TEST(CProcGpsFileThreadRoutingTest, EachRecordTypeReachesItsProcessor) {
  postest::PositionsRoot root(0);
  taxitest::Block taxi;
  taxi.status = 1;  // position valid
  std::ofstream(root.Files().Root().Native("drives/c/gZORVStore/CacheData/gps_1.cache"),
                std::ios::binary)
      << RecordBytes(0, Dev32("zorv-1"), postest::DevGpsPayload(postest::DevRecord{}))
      << RecordBytes(1, Dev32("13800138000"), postest::GatewayRecord{}.Bytes())
      << RecordBytes(2, Dev32("13900139000"), LocationItem(1))
      << RecordBytes(7, Dev32("13600136000"), LocationItem(2))
      << RecordBytes(3, Dev32("taxi-1"), taxi.Bytes())
      << RecordBytes(4, Dev32("taxi-2"), taxitest::SignIn(taxitest::DriverRecord{}, "07:30"))
      << RecordBytes(0xFFFFFFFF, Dev32("13600136000"), "?");
  CProcGpsFileThread thread;  // the settings' directory, records to ProcCacheRecord
  ASSERT_EQ(thread.ProcCacheFile("gps_1.cache"), 1);
  EXPECT_EQ(root.Files().LogCount("cache file gps_1.cache gps count is 7\r\n"), 1u);
  EXPECT_EQ(root.Files().LogCount("cache file gps_1.cache: 2 records skipped\r\n"), 1u);
  EXPECT_EQ(ProcCacheRecord(7, "13600136000", reinterpret_cast<const uint8_t*>("x"), 1), 0);

  using Stored = std::pair<std::string, uint16_t>;  // device, track record type
  std::vector<Stored> stored;
  for (const char* day : {"2019-10-10.dat", "2019-10-08.dat"}) {
    for (const Row& row : root.DayRows(day))
      stored.push_back({row.devIDNO, DecodeBlob(row.blob).type});
  }
  EXPECT_EQ(stored, (std::vector<Stored>{{"zorv-1", SDTYPE_DEVICE_GPS},
                                         {"13800138000", SDTYPE_JT808_GPS},
                                         {"13900139000", SDTYPE_JT808_GPS},
                                         {"taxi-1", SDTYPE_TAXI_GPS},
                                         {"taxi-2", SDTYPE_TAXI_SIGN_IN}}));
}

// Ten files of one device, one position each, whose age follows neither the
// listing nor the names: the day file's rows and the device's last position
// follow the age; two files of the same time go by the number in the name.
TEST(CProcGpsFileThreadOrderTest, FilesAreReplayedOldestFirst) {
  postest::PositionsRoot root(0);
  const fs::path dir = root.Files().Root().Native("drives/c/gZORVStore/CacheData");
  const auto position = [](int minute) {
    postest::GatewayRecord record;
    record.hour = 10;
    record.minute = static_cast<uint16_t>(minute);
    return RecordBytes(1, Dev32("13800138000"), record.Bytes());
  };
  for (int n = 1; n <= 8; ++n) std::ofstream(dir / ("gps_" + std::to_string(n) + ".cache"));
  std::vector<fs::path> listed;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir))
    listed.push_back(entry.path());
  ASSERT_EQ(listed.size(), 8u);
  // The listing's order reversed is the order of age.
  const time_t base = 1700000000;
  for (size_t k = 0; k < listed.size(); ++k) {
    const int minute = static_cast<int>(listed.size() - 1 - k);
    std::ofstream(listed[k], std::ios::binary) << position(minute);
    SetWriteTime(listed[k], base + minute);
  }
  std::ofstream(dir / "gps_10.cache", std::ios::binary) << position(9);
  std::ofstream(dir / "gps_9.cache", std::ios::binary) << position(8);
  SetWriteTime(dir / "gps_10.cache", base + 60);
  SetWriteTime(dir / "gps_9.cache", base + 60);

  // The replay's passes, the writer's turns left out.
  CProcGpsFileThread thread;  // the settings' directory, records to ProcCacheRecord
  for (int pass = 0; pass < 10; ++pass) {
    const std::string name = thread.FindCacheFile();
    ASSERT_EQ(thread.ProcCacheFile(name), 1) << name;
    thread.DeleteCacheFile();
  }
  EXPECT_EQ(thread.FindCacheFile(), "");
  std::vector<std::string> times;
  for (const Row& row : root.DayRows("2019-10-10.dat")) times.push_back(row.gpstime);
  std::vector<std::string> expected;
  for (int minute = 0; minute <= 9; ++minute)
    expected.push_back("2019-10-10 10:0" + std::to_string(minute) + ":05");
  EXPECT_EQ(times, expected);
  const std::vector<std::string> last = root.LastRoutes();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(TextField(last[0], "datetime"), "2019-10-10 10:09:05");
}

// A FIFO named like a finished file and a file that may not be read, both
// older than the good files: each is skipped with one log line (not one at
// every look), nothing waits on them, the files behind them are replayed, and
// the locked file is replayed once it can be read.
TEST_F(CProcGpsFileThreadTest, FilesThatDoNotOpenAreSkippedWithoutHoldingBackTheRest) {
  WriteCacheFile("gps_1.cache", RecordBytes(2, Dev32("dev-1"), LocationItem(1)));
  WriteCacheFile("gps_2.cache", RecordBytes(2, Dev32("dev-2"), LocationItem(2)));
  WriteCacheFile("gps_4.cache", RecordBytes(2, Dev32("dev-4"), LocationItem(4)));
  ASSERT_EQ(mkfifo((CacheDir() / "gps_3.cache").c_str(), 0644), 0);
  fs::permissions(CacheDir() / "gps_4.cache", fs::perms::none);
  const time_t base = 1700000000;
  SetWriteTime(CacheDir() / "gps_3.cache", base);
  SetWriteTime(CacheDir() / "gps_4.cache", base + 1);
  SetWriteTime(CacheDir() / "gps_1.cache", base + 2);
  SetWriteTime(CacheDir() / "gps_2.cache", base + 3);
  const std::string fifoLine = "cache file gps_3.cache is no regular file, skipped";
  const std::string lockedLine =
      "cache file gps_4.cache cannot be opened (Permission denied), skipped";

  std::unique_ptr<CProcGpsFileThread> thread = RecordingThread();
  StartedAsAnyUser started(*thread);
  ASSERT_TRUE(Turn()) << "the replay waits on the FIFO";
  ASSERT_TRUE(Turn());
  EXPECT_EQ(ReplayedDevices(), (std::vector<std::string>{"dev-1", "dev-2"}));
  EXPECT_EQ(files.LogCount(fifoLine), 1u) << files.Log();
  EXPECT_EQ(files.LogCount(lockedLine), 1u);

  fs::permissions(CacheDir() / "gps_4.cache", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(Turn());
  EXPECT_EQ(ReplayedDevices(), (std::vector<std::string>{"dev-1", "dev-2", "dev-4"}));
  EXPECT_EQ(files.LogCount(fifoLine), 1u) << "once, not at every look";
  EXPECT_EQ(files.LogCount(lockedLine), 1u);
  EXPECT_FALSE(Exists("gps_2.cache"));
  EXPECT_TRUE(Exists("gps_3.cache"));
}

// A replayed file that cannot be deleted (here the directory refuses it) is
// neither replayed again at every pass nor holds back the next file; it goes
// once it can.
TEST_F(CProcGpsFileThreadTest, FileThatCannotBeDeletedIsNotReplayedAgain) {
  WriteCacheFile("gps_1.cache", RecordBytes(2, Dev32("dev-1"), LocationItem(1)));
  WriteCacheFile("gps_2.cache", RecordBytes(2, Dev32("dev-2"), LocationItem(2)));
  SetWriteTime(CacheDir() / "gps_1.cache", 1700000000);
  SetWriteTime(CacheDir() / "gps_2.cache", 1700000001);
  const fs::perms writable = fs::status(CacheDir()).permissions();
  fs::permissions(CacheDir(), fs::perms::owner_write | fs::perms::group_write |
                                  fs::perms::others_write,
                  fs::perm_options::remove);
  std::unique_ptr<CProcGpsFileThread> thread = RecordingThread();
  StartedAsAnyUser started(*thread);
  const auto undeleted = [&](const char* name) {
    return files.LogCount("cache file " + std::string(name) +
                          " cannot be deleted (Permission denied), not replayed again while it "
                          "stays");
  };
  ASSERT_TRUE(Turn());
  ASSERT_TRUE(Turn());
  EXPECT_EQ(undeleted("gps_1.cache"), 1u) << files.Log();
  readFinish->Reset();
  writeFinish->Set();
  ASSERT_TRUE(WaitFor([&] { return undeleted("gps_2.cache") == 1; }, 10s));
  EXPECT_FALSE(WaitFor([&] { return IsSet(*readFinish); }, 300ms)) << "nothing new to replay";
  EXPECT_EQ(ReplayedDevices(), (std::vector<std::string>{"dev-1", "dev-2"}));
  EXPECT_EQ(undeleted("gps_1.cache"), 1u);

  fs::permissions(CacheDir(), writable);
  EXPECT_TRUE(WaitFor([&] { return !Exists("gps_1.cache") && !Exists("gps_2.cache"); }));
  EXPECT_EQ(ReplayedDevices(), (std::vector<std::string>{"dev-1", "dev-2"}));
}

TEST_F(CProcGpsFileThreadTest, OneFilePerPassEachDeletedAfterTheWritePassThatFollows) {
  WriteCacheFile("gps_1.cache", RecordBytes(2, Dev32("dev-1"), LocationItem(1)));
  WriteCacheFile("gps_2.cache", RecordBytes(2, Dev32("dev-2"), LocationItem(2)));
  std::unique_ptr<CProcGpsFileThread> thread = RecordingThread();
  thread->Start();
  // The test plays the writer: nothing is replayed before its first turn.
  EXPECT_FALSE(WaitFor([&] { return Replays() > 0; }, 300ms));

  writeFinish->Set();
  ASSERT_TRUE(WaitFor([&] { return IsSet(*readFinish); }));
  EXPECT_FALSE(IsSet(*writeFinish)) << "taken by the replay";
  ASSERT_EQ(ReplayedSoFar().size(), 1u);
  const std::string first = ReplayedSoFar()[0].devIDNO == "dev-1" ? "gps_1.cache" : "gps_2.cache";
  const std::string second = first == "gps_1.cache" ? "gps_2.cache" : "gps_1.cache";
  EXPECT_EQ(Replays(), 1u);
  EXPECT_TRUE(Exists(first)) << "kept until the write pass has finished";
  EXPECT_TRUE(Exists(second));

  // The pass: the writer resets "Read_Gps_Finish", writes, sets "Write_Gps_Finsih".
  readFinish->Reset();
  EXPECT_FALSE(WaitFor([&] { return !Exists(first); }, 300ms));
  writeFinish->Set();
  ASSERT_TRUE(WaitFor([&] { return IsSet(*readFinish); }, 10s));
  EXPECT_FALSE(Exists(first));
  EXPECT_TRUE(Exists(second));
  EXPECT_EQ(ReplayedSoFar().size(), 2u);

  readFinish->Reset();
  writeFinish->Set();
  ASSERT_TRUE(WaitFor([&] { return !Exists(second); }, 10s));
  // No file: the pass waits for one and hands nothing over.
  EXPECT_FALSE(WaitFor([&] { return IsSet(*readFinish); }, 300ms));
  EXPECT_TRUE(StopWithin(*thread, 2s)) << "the search for a file yields to the stop";
  EXPECT_EQ(ReplayedSoFar().size(), 2u);
}

TEST_F(CProcGpsFileThreadTest, StopDuringTheWaitLeavesTheReplayedFileForTheNextStart) {
  const std::string item = LocationItem(1);
  WriteCacheFile("gps_1.cache", RecordBytes(2, Dev32("dev-1"), item));
  std::unique_ptr<CProcGpsFileThread> thread = RecordingThread();
  thread->Start();
  writeFinish->Set();
  ASSERT_TRUE(WaitFor([&] { return IsSet(*readFinish); }));
  // The writer never finishes its pass (it has not run, or the process ends).
  ASSERT_TRUE(StopWithin(*thread, 2s)) << "the wait for the writer yields to the stop";
  thread->DeleteWrittenCacheFile();
  EXPECT_TRUE(Exists("gps_1.cache")) << "no pass stored its records";

  // The next start replays it again: duplicates, never loss.
  readFinish->Reset();
  thread = RecordingThread();
  thread->Start();
  writeFinish->Set();
  ASSERT_TRUE(WaitFor([&] { return IsSet(*readFinish); }));
  EXPECT_EQ(ReplayedSoFar(), (std::vector<Replayed>{{2, "dev-1", item}, {2, "dev-1", item}}));
  ASSERT_TRUE(StopWithin(*thread, 2s));
  // This time the writer's final pass ran and set the event.
  writeFinish->Set();
  thread->DeleteWrittenCacheFile();
  EXPECT_FALSE(Exists("gps_1.cache"));
}

// Another file renamed over the one replayed (an operator restoring a
// backlog) is not the one whose records were handed on: after the write pass
// it is replayed in its turn, never deleted unread; at a stop before any pass
// it stays as it is, and the records of the one replayed, which has lost its
// name, are kept under a name of their own with its age.
TEST_F(CProcGpsFileThreadTest, FileRenamedOverTheReplayedOneIsReplayedInItsTurn) {
  const std::string first = RecordBytes(2, Dev32("dev-1"), LocationItem(1)) +
                            RecordBytes(2, Dev32("dev-1"), LocationItem(2));
  const std::string second = RecordBytes(2, Dev32("dev-2"), LocationItem(3));
  for (const bool stopFirst : {false, true}) {
    SCOPED_TRACE(stopFirst ? "stop before the write pass" : "write pass");
    ClearReplayed();
    readFinish->Reset();
    writeFinish->Reset();
    WriteCacheFile("gps_1.cache", first);
    SetWriteTime(CacheDir() / "gps_1.cache", 1700000000);
    const fs::file_time_type age = fs::last_write_time(CacheDir() / "gps_1.cache");
    std::unique_ptr<CProcGpsFileThread> thread = RecordingThread();
    thread->Start();
    writeFinish->Set();
    ASSERT_TRUE(WaitFor([&] { return IsSet(*readFinish); }));
    WriteCacheFile("gps_1.cache.new", second);
    fs::rename(CacheDir() / "gps_1.cache.new", CacheDir() / "gps_1.cache");
    const size_t replacedLogs = files.LogCount("cache file gps_1.cache was replaced since its replay");

    if (!stopFirst) {
      ASSERT_TRUE(Turn());
      EXPECT_EQ(ReplayedDevices(), (std::vector<std::string>{"dev-1", "dev-1", "dev-2"}));
      EXPECT_TRUE(Exists("gps_1.cache")) << "kept until its own write pass has finished";
      readFinish->Reset();
      writeFinish->Set();
      EXPECT_TRUE(WaitFor([&] { return !Exists("gps_1.cache"); }, 10s));
      EXPECT_TRUE(StopWithin(*thread, 2s));
      EXPECT_TRUE(cachetest::FileNames(CacheDir()).empty());
    } else {
      ASSERT_TRUE(StopWithin(*thread, 2s));
      thread->DeleteWrittenCacheFile();
      EXPECT_EQ(cachetest::FileNames(CacheDir()),
                (std::vector<std::string>{"gps_1.cache", "gps_1.kept.cache"}));
      EXPECT_EQ(cachetest::ReadCacheFile(CacheDir() / "gps_1.cache"),
                cachetest::DecodeRecords(second));
      EXPECT_EQ(cachetest::ReadCacheFile(CacheDir() / "gps_1.kept.cache"),
                cachetest::DecodeRecords(first));
      EXPECT_EQ(fs::last_write_time(CacheDir() / "gps_1.kept.cache"), age);
      for (const std::string& name : cachetest::FileNames(CacheDir())) fs::remove(CacheDir() / name);
    }
    EXPECT_EQ(files.LogCount("cache file gps_1.cache was replaced since its replay"),
              replacedLogs + 1);
  }
}

TEST_F(CProcGpsFileThreadTest, WithTheTrackWriterRecordsAreStoredAndFilesGoAlsoAtTheStop) {
  WriteCacheFile("gps_1.cache", RecordBytes(2, Dev32("dev-1"), LocationItem(1)) +
                                    RecordBytes(2, Dev32("dev-1"), LocationItem(2)));
  CProcGpsFileThread thread;
  // The main thread's order: the replay, then the writer.
  thread.Start();
  files.Writer().Start();
  ASSERT_TRUE(WaitFor([&] { return !Exists("gps_1.cache"); }, 10s));
  EXPECT_EQ(files.RowsOf("2019-10-10.dat").size(), 2u);

  // A file replayed right before the stop is stored by the writer's last
  // pass and then deleted.
  WriteCacheFile("gps_2.cache", RecordBytes(2, Dev32("dev-2"), LocationItem(3)));
  ASSERT_TRUE(
      WaitFor([&] { return files.LogCount("cache file gps_2.cache gps count is 1") == 1; }, 10s));
  ASSERT_TRUE(StopWithin(thread, 2s));
  files.Writer().Stop();
  files.Writer().Wait(INFINITE);
  thread.DeleteWrittenCacheFile();
  EXPECT_FALSE(Exists("gps_2.cache"));
  EXPECT_EQ(Devices(files.RowsOf("2019-10-10.dat")),
            (std::vector<std::string>{"dev-1", "dev-1", "dev-2"}));
}

// A batch item of the day 2019-10-<day> at 08:30:<second>.
std::string ItemOfDay(int day, int second) {
  std::string item = LocationItem(static_cast<uint8_t>(second));
  item[24] = static_cast<char>(((day / 10) << 4) | (day % 10));  // BCD, as the time's other fields
  return item;
}

// "hh:mi:ss" of each row of a day file, in row order.
std::vector<std::string> TimesOf(const std::vector<Row>& rows) {
  std::vector<std::string> times;
  for (const Row& row : rows) times.push_back(row.gpstime.substr(11));
  return times;
}

// A day of the replayed file is kept when the service stops (its file busy,
// the disk full, a write failing): the file stays for the next start with
// only the records not stored, byte for byte and in their order, and keeps
// its age; the next start stores those, so that every position of the file
// is stored exactly once, where the whole file replayed again would store
// the other day's positions twice. Should another file have been renamed
// over it meanwhile, that one stays whole and those records are kept under
// a name of their own. Where the cut file cannot be written, the stored
// records are marked as such in the file, and the next start passes over them.
TEST_F(CProcGpsFileThreadTest, FileKeptAtTheStopHoldsOnlyTheRecordsNotStored) {
  struct Case {
    const char* what;
    int error;  // a write past the file's first bytes fails with it; 0: the file is busy
    bool replaced;  // another file is renamed over it while the day is kept
    bool cutFails;  // the cut file cannot be written (a directory stands in its place)
  };
  const Case cases[] = {{"busy", 0, false, false},
                        {"disk full", ENOSPC, false, false},
                        {"write error", EIO, false, false},
                        {"busy, the file replaced meanwhile", 0, true, false},
                        {"busy, the cut fails", 0, false, true}};
  const std::string replacement = RecordBytes(2, Dev32("dev-r"), ItemOfDay(28, 7));
  const std::string traceData = fs::canonical(fs::path(files.DayPath("x")).parent_path()).string();
  int kept = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int stored = kept + 1;
    const std::string keptName = "2019-10-" + std::to_string(kept) + ".dat";
    const std::string storedName = "2019-10-" + std::to_string(stored) + ".dat";
    std::vector<cachetest::CacheRecord> keptRecords;
    // The file as the failed cut leaves it: the stored records marked.
    std::vector<cachetest::CacheRecord> markedRecords;
    std::string bytes;
    for (int i = 0; i < 5; ++i) {
      for (const int day : {kept, stored}) {
        const std::string record =
            RecordBytes(2, Dev32("dev-" + std::to_string(i)), ItemOfDay(day, i));
        bytes += record;
        markedRecords.push_back(cachetest::DecodeRecords(record)[0]);
        if (day == kept) keptRecords.push_back(markedRecords.back());
        if (day == stored) markedRecords.back().type = 0xFFFFFFFFu;
      }
    }
    if (c.cutFails) fs::create_directory(CacheDir() / "gps_1.cache.kept");
    WriteCacheFile("gps_1.cache", bytes);
    SetWriteTime(CacheDir() / "gps_1.cache", 1700000000);
    const fs::file_time_type age = fs::last_write_time(CacheDir() / "gps_1.cache");

    // The kept day's file is busy, or may not grow.
    FaultyVfs vfs(traceData + "/" + keptName);
    ASSERT_TRUE(vfs.Registered());
    SQLiteWrapper* db = files.Days().GetSQLDb(191000 + kept);
    ASSERT_NE(db, nullptr);
    sqlite3* holder = nullptr;
    if (c.error == 0) {
      sqlite3_busy_handler(db->Handle(), [](void*, int) { return 0; }, nullptr);  // no wait
      ASSERT_EQ(sqlite3_open(files.DayPath(keptName).c_str(), &holder), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(holder, "begin immediate", nullptr, nullptr, nullptr), SQLITE_OK);
    } else {
      vfs.LimitFileSize(1, c.error);
    }
    const size_t logStart = files.Log().size();
    {
      SqliteManager writer;  // the process-wide one while it lives
      CProcGpsFileThread thread;
      thread.Start();
      writer.Start();
      ASSERT_TRUE(WaitFor([&] { return writer.GetUnstoredCount() == 5; }, 20s)) << files.Log();
      if (c.replaced) {
        WriteCacheFile("gps_1.cache.new", replacement);
        fs::rename(CacheDir() / "gps_1.cache.new", CacheDir() / "gps_1.cache");
      }
      ASSERT_TRUE(StopWithin(thread, 2s));
      writer.StopAndWait();
      thread.DeleteWrittenCacheFile();
    }
    const std::string log = files.Log().substr(logStart);
    const std::string keptFile = c.replaced ? "gps_1.kept.cache" : "gps_1.cache";
    const char* line =
        c.replaced ? "cache file gps_1.cache was replaced since its replay, its 5 of 10 records "
                     "not stored before the stop are kept in gps_1.kept.cache"
        : c.cutFails ? "cache file gps_1.cache could not be cut to the 5 of its 10 records not "
                       "stored before the stop (Is a directory), the others are marked as stored "
                       "in it"
                     : "cache file gps_1.cache keeps the 5 of its 10 records not stored before "
                       "the stop";
    EXPECT_EQ(CountOccurrences(log, line), 1u) << log;
    ASSERT_TRUE(Exists(keptFile));
    EXPECT_EQ(cachetest::ReadCacheFile(CacheDir() / keptFile),
              c.cutFails ? markedRecords : keptRecords);
    EXPECT_EQ(fs::last_write_time(CacheDir() / keptFile), age);
    if (c.replaced) {
      EXPECT_EQ(cachetest::FileNames(CacheDir()),
                (std::vector<std::string>{"gps_1.cache", "gps_1.kept.cache"}));
      EXPECT_EQ(cachetest::ReadCacheFile(CacheDir() / "gps_1.cache"),
                cachetest::DecodeRecords(replacement));
    } else if (c.cutFails) {
      EXPECT_EQ(cachetest::FileNames(CacheDir()),
                (std::vector<std::string>{"gps_1.cache", "gps_1.cache.kept"}));
      fs::remove(CacheDir() / "gps_1.cache.kept");
    } else {
      EXPECT_EQ(cachetest::FileNames(CacheDir()), std::vector<std::string>{"gps_1.cache"});
    }
    EXPECT_TRUE(files.RowsOf(keptName).empty());
    EXPECT_EQ(TimesOf(files.RowsOf(storedName)),
              (std::vector<std::string>{"08:30:00", "08:30:01", "08:30:02", "08:30:03",
                                        "08:30:04"}));

    // The fault is gone; the next start.
    if (holder != nullptr) {
      sqlite3_exec(holder, "rollback", nullptr, nullptr, nullptr);
      sqlite3_close(holder);
    }
    vfs.LimitFileSize(0, 0);
    files.Days().CloseAll();
    {
      SqliteManager writer;
      CProcGpsFileThread thread;
      thread.Start();
      writer.Start();
      EXPECT_TRUE(WaitFor([&] { return cachetest::FileNames(CacheDir()).empty(); }, 20s))
          << files.Log();
      ASSERT_TRUE(StopWithin(thread, 2s));
      writer.StopAndWait();
      thread.DeleteWrittenCacheFile();
    }
    for (const std::string& name : {keptName, storedName}) {
      SCOPED_TRACE(name);
      const std::vector<Row> rows = files.RowsOf(name);
      EXPECT_EQ(TimesOf(rows), (std::vector<std::string>{"08:30:00", "08:30:01", "08:30:02",
                                                         "08:30:03", "08:30:04"}))
          << "each position once";
      EXPECT_EQ(Devices(rows), (std::vector<std::string>{"dev-0", "dev-1", "dev-2", "dev-3",
                                                         "dev-4"}));
      for (const Row& row : rows) {
        EXPECT_EQ(row.gpstime.substr(0, 10), name.substr(0, 10));
        EXPECT_EQ(DecodeBlob(row.blob).type, SDTYPE_JT808_GPS);
      }
    }
    if (c.replaced) {
      EXPECT_EQ(TimesOf(files.RowsOf("2019-10-28.dat")), std::vector<std::string>{"08:30:07"});
    }
    files.Days().CloseAll();
    readFinish->Reset();
    writeFinish->Reset();
    kept += 2;
  }
}

// A cache file that cannot be read (EIO from a failing disk; here from a
// seccomp filter in a child process, on the descriptor the file gets) is not
// taken for an empty or short file and deleted: nothing of it is handed on,
// it stays with a log line, and it is replayed whole once it reads.
TEST_F(CProcGpsFileThreadTest, FileThatCannotBeReadIsKeptForALaterTry) {
  if (!syscallerrors::kSupported) GTEST_SKIP() << "the seccomp filter is written for x86-64";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string records = RecordBytes(2, Dev32("dev-1"), LocationItem(1)) +
                              RecordBytes(2, Dev32("dev-2"), LocationItem(2));
  WriteCacheFile("gps_1.cache", records);
  EXPECT_EXIT(
      {
        std::unique_ptr<CProcGpsFileThread> thread = RecordingThread();
        const int next = open("/dev/null", O_RDONLY);  // the descriptor the file will get
        close(next);
        if (!syscallerrors::FailReadsOfDescriptor(next, EIO)) std::_Exit(2);
        bool ok = thread->ProcCacheFile("gps_1.cache") == 0 && ReplayedSoFar().empty() &&
                  thread->GetReplayedFile().empty() &&
                  files.LogCount("cache file gps_1.cache cannot be read (Input/output error), "
                                 "kept for a later try") == 1 &&
                  files.LogCount("gps count is") == 0;
        thread->DeleteCacheFile();
        ok = ok && Exists("gps_1.cache");
        // The file reads again (it gets another descriptor).
        const int taken = open("/dev/null", O_RDONLY);
        ok = ok && taken == next && thread->ReplayOldestFile() == 1 &&
             (ReplayedDevices() == std::vector<std::string>{"dev-1", "dev-2"}) &&
             files.LogCount("cache file gps_1.cache gps count is 2") == 1;
        thread->DeleteCacheFile();
        ok = ok && !Exists("gps_1.cache");
        if (!ok) std::fputs(files.Log().c_str(), stderr);
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(CProcGpsFileThreadTest, WithMongoDBTraceTheFileGoesRightAfterItsReplay) {
  files.Root().WriteFile("database.ini", "[Trace]\nMongoDB=1\n");
  GetServerConfig()->LoadMongoDBConfig();
  ASSERT_EQ(GetServerConfig()->GetMongoTrace(), 1);
  WriteCacheFile("gps_1.cache", RecordBytes(2, Dev32("dev-1"), LocationItem(1)));
  std::unique_ptr<CProcGpsFileThread> thread = RecordingThread();
  thread->Start();
  ASSERT_TRUE(WaitFor([&] { return !Exists("gps_1.cache"); }));
  EXPECT_EQ(ReplayedSoFar().size(), 1u);
  ASSERT_TRUE(StopWithin(*thread, 2s));
  EXPECT_FALSE(IsSet(*readFinish)) << "no turns with the writer";
  EXPECT_FALSE(IsSet(*writeFinish));
}

}  // namespace
