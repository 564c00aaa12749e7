// The gps cache file writer: what a flush writes and when, the file numbers,
// leftover temporary files, and what happens to items when a file cannot be
// opened or written, or the writer stops. Files are read back by offset.
#include "cacheserver/CCacheDataThread.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "framework/xFileLog.h"
#include "platform/StdioFile.h"
#include "platform/WinPath.h"
#include "platform/WinTime.h"
#include "tests/cacheserver/GpsCacheFiles.h"
#include "tests/support/TempPlatformRoot.h"
#include "tests/support/TestFiles.h"
#include "tests/support/WaitFor.h"

namespace {

namespace fs = std::filesystem;
using namespace cachetest;
using namespace std::chrono_literals;

constexpr char kDir[] = "C:\\gZORVStore\\CacheData\\";

// A device-number field as a header holds it: the number, its NUL, and
// whatever the gateway left behind it.
const std::string kDevA = std::string("13800138000\0", 12) + std::string(20, 'x');
const std::string kDevB = Dev32("0123456789012345678901234567890");  // 31 characters

class CacheWriterTest : public testing::Test {
 protected:
  void SetUp() override {
    platform::SetMonotonicClockForTests([this] { return now_.load(); });
    log_.Init(L"", L"Brindox.txt");
    fs::create_directories(Dir());
  }
  void TearDown() override { platform::SetMonotonicClockForTests(nullptr); }

  fs::path Dir() const { return root_.Native("drives/c/gZORVStore/CacheData"); }
  fs::path File(const std::string& name) const { return Dir() / name; }
  // A file of the cache directory with the given bytes.
  void Put(const std::string& name, const std::string& bytes) const {
    root_.WriteFile("drives/c/gZORVStore/CacheData/" + name, bytes);
  }
  std::string LogText() const { return ReadFilesBelow(root_.ProgramDir() + "/Log"); }
  size_t LogCount(const std::string& text) const { return CountOccurrences(LogText(), text); }

  static void Add(CCacheDataThread& writer, const CacheRecord& record) {
    ASSERT_EQ(1, writer.Add(record.type, record.devIDNO.data(), record.data.data(),
                            static_cast<uint32_t>(record.data.size())));
  }
  // Items of the given count with distinct data.
  static std::vector<CacheRecord> Items(size_t count, size_t length = 10, uint32_t type = 2) {
    std::vector<CacheRecord> items;
    for (size_t i = 0; i < count; ++i) {
      std::string data(length, static_cast<char>('a' + i % 26));
      data[0] = static_cast<char>(i);
      items.push_back({type, i % 2 == 0 ? kDevA : kDevB, data});
    }
    return items;
  }

  TempPlatformRoot root_{"Trossel"};
  xFileLog log_;
  std::atomic<uint64_t> now_{5000000};
};

TEST_F(CacheWriterTest, TenItemsMakeOneFileInOrderOfArrival) {
  CCacheDataThread writer(kDir);
  std::vector<CacheRecord> items;
  for (uint32_t i = 0; i < 10; ++i) {
    items.push_back({i % 5, i % 2 == 0 ? kDevA : kDevB, std::string(1 + i * 300, static_cast<char>('0' + i))});
    Add(writer, items.back());
  }
  now_ += 60001;
  writer.FlushWhenDue();

  EXPECT_EQ(FileNames(Dir()), (std::vector<std::string>{"gps_1.cache"}));
  size_t rest = 1;
  EXPECT_EQ(ReadCacheFile(File("gps_1.cache"), &rest), items);
  EXPECT_EQ(rest, 0u);
  EXPECT_EQ(LogCount("file C:\\gZORVStore\\CacheData\\gps_1.cache write gps count is 10"), 1u)
      << LogText();
  EXPECT_EQ(writer.GetKeptCount(), 0u);
}

TEST_F(CacheWriterTest, AddKeepsLengthsFromOneTo4096) {
  CCacheDataThread writer(kDir);
  const std::string data(5000, 'd');
  const struct {
    uint32_t length;
    int result;
  } cases[] = {{0, 0}, {1, 1}, {4096, 1}, {4097, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(writer.Add(kJT808Position, kDevA.data(), data.data(), c.length), c.result) << c.length;
  }
  EXPECT_EQ(writer.GetKeptCount(), 2u);
  writer.Flush();
  EXPECT_EQ(ReadCacheFile(File("gps_1.cache")),
            (std::vector<CacheRecord>{{1, kDevA, "d"}, {1, kDevA, data.substr(0, 4096)}}));
}

TEST_F(CacheWriterTest, FlushesOnlyMoreThanAMinuteAfterTheLastFlush) {
  CCacheDataThread writer(kDir);
  Add(writer, {1, kDevA, "first"});
  now_ += 60000;
  writer.FlushWhenDue();
  EXPECT_FALSE(fs::exists(File("gps_1.cache"))) << "exactly a minute is not enough";
  now_ += 1;
  writer.FlushWhenDue();
  EXPECT_TRUE(fs::exists(File("gps_1.cache")));

  // The minute counts from the flush that wrote the file.
  Add(writer, {1, kDevA, "second"});
  now_ += 60000;
  writer.FlushWhenDue();
  EXPECT_FALSE(fs::exists(File("gps_2.cache")));
  now_ += 1;
  writer.FlushWhenDue();
  EXPECT_EQ(ReadCacheFile(File("gps_2.cache")), (std::vector<CacheRecord>{{1, kDevA, "second"}}));

  // A quiet spell: the empty flushes leave the last-flush time as it was, so
  // the next report is written at the next check.
  for (int hour = 0; hour < 3; ++hour) {
    now_ += 3600000;
    writer.FlushWhenDue();
  }
  EXPECT_FALSE(fs::exists(File("gps_3.cache")));
  Add(writer, {1, kDevB, "after hours"});
  writer.FlushWhenDue();
  EXPECT_EQ(ReadCacheFile(File("gps_3.cache")), (std::vector<CacheRecord>{{1, kDevB, "after hours"}}));
}

TEST_F(CacheWriterTest, RunningWriterWritesAReportAfterAQuietSpellAtTheNextCheck) {
  CCacheDataThread writer(kDir);
  writer.Start();
  now_ += 2 * 3600000;  // hours without traffic; the writer keeps checking
  ASSERT_TRUE(WaitFor([&] { return writer.GetHeartbeat() == now_.load(); }, 10s));
  Add(writer, {3, kDevA, "taxi"});
  now_ += CCacheDataThread::CHECK_INTERVAL_MS;  // its ten-second sleep ends at the latest
  EXPECT_TRUE(WaitFor([&] { return fs::exists(File("gps_1.cache")); }, 10s));
  writer.StopAndWait();
  EXPECT_EQ(ReadCacheFile(File("gps_1.cache")), (std::vector<CacheRecord>{{3, kDevA, "taxi"}}));
}

TEST_F(CacheWriterTest, StopWritesWhatIsKept) {
  CCacheDataThread writer(kDir);
  writer.Start();
  const std::vector<CacheRecord> items = Items(3);
  for (const CacheRecord& item : items) Add(writer, item);
  writer.StopAndWait();
  EXPECT_EQ(ReadCacheFile(File("gps_1.cache")), items);
  EXPECT_EQ(FileNames(Dir()), (std::vector<std::string>{"gps_1.cache"}));
  EXPECT_EQ(LogCount("gps_1.cache write gps count is 3"), 1u) << LogText();
}

TEST_F(CacheWriterTest, TakesTheFirstNumberWhoseFileIsNotWaiting) {
  CCacheDataThread writer(kDir);
  const std::string waiting = RecordBytes(1, kDevA, "waiting");
  for (const char* name : {"gps_1.cache", "gps_2.cache"}) Put(name, waiting);
  fs::create_directories(File("gps_4.cache"));  // a directory of that name is no file

  Add(writer, {1, kDevA, "third"});
  writer.Flush();
  EXPECT_EQ(ReadCacheFile(File("gps_3.cache")), (std::vector<CacheRecord>{{1, kDevA, "third"}}));
  EXPECT_EQ(ReadFileText(File("gps_1.cache")), waiting);

  // The data server replayed and deleted gps_1.cache: its number is free again.
  fs::remove(File("gps_1.cache"));
  Add(writer, {1, kDevA, "again"});
  writer.Flush();
  EXPECT_EQ(ReadCacheFile(File("gps_1.cache")), (std::vector<CacheRecord>{{1, kDevA, "again"}}));

  EXPECT_EQ(CCacheDataThread::RemoveExtension("C:\\a\\gps_7.cache.tmp"), "C:\\a\\gps_7.cache");
  EXPECT_EQ(CCacheDataThread::RemoveExtension("gps"), "gps");
}

struct LeftoverCase {
  const char* name;
  std::string leftover;  // bytes of gps_1.cache.tmp before the flush
  size_t wholeRecords;   // records of it that stay
  bool cut;              // it ends in a cut record
};

void PrintTo(const LeftoverCase& c, std::ostream* os) { *os << c.name; }

class LeftoverTempFileTest : public CacheWriterTest,
                             public testing::WithParamInterface<LeftoverCase> {};

TEST_P(LeftoverTempFileTest, IsContinuedFromItsLastWholeRecord) {
  const LeftoverCase& c = GetParam();
  Put("gps_1.cache.tmp", c.leftover);
  CCacheDataThread writer(kDir);
  Add(writer, {4, kDevB, "new"});
  writer.Flush();

  EXPECT_EQ(FileNames(Dir()), (std::vector<std::string>{"gps_1.cache"}));
  std::vector<CacheRecord> expected = DecodeRecords(c.leftover);
  expected.resize(c.wholeRecords);
  expected.push_back({4, kDevB, "new"});
  size_t rest = 1;
  EXPECT_EQ(ReadCacheFile(File("gps_1.cache"), &rest), expected);
  EXPECT_EQ(rest, 0u);
  EXPECT_EQ(LogCount("gps_1.cache.tmp ended in a cut record: cut back to"), c.cut ? 1u : 0u)
      << LogText();
}

const std::string kOld = RecordBytes(1, kDevA, "old");

INSTANTIATE_TEST_SUITE_P(
    Leftovers, LeftoverTempFileTest,
    testing::Values(
        LeftoverCase{"WholeRecords", kOld + kOld, 2, false},
        LeftoverCase{"CutInTheHeader", kOld + kOld.substr(0, 20), 1, true},
        LeftoverCase{"CutInTheData", kOld + kOld.substr(0, 41), 1, true},
        // A reader stops at such a length: nothing behind it would be read.
        LeftoverCase{"LengthOver4096", kOld + RecordBytes(1, kDevA, std::string(5000, 'x')), 1, true}),
    [](const testing::TestParamInfo<LeftoverCase>& info) { return std::string(info.param.name); });

// At its start the writer finishes the temporary files that a killed run
// left: each takes its own final name when free, else the first free one,
// cut to its whole records and with its modification time, so that the data
// server replays it (first, being older) instead of it waiting until its
// number is the lowest free one at a flush. An empty one goes; one that a
// running Trossel holds locked, and other names, stay as they are.
TEST_F(CacheWriterTest, StartFinishesTheTemporaryFilesAnEarlierRunLeft) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> before;  // name, bytes
    const char* locked;                                       // held by another writer
    std::vector<std::pair<std::string, std::string>> after;   // name, bytes
  };
  const std::string a = RecordBytes(2, kDevA, "left a");
  const std::string b = RecordBytes(2, kDevB, "left b");
  const std::string waiting = RecordBytes(1, kDevA, "waiting");
  const Case cases[] = {
      {"its own name free", {{"gps_3.cache.tmp", a + b}}, nullptr, {{"gps_3.cache", a + b}}},
      {"its own name taken",
       {{"gps_1.cache", waiting}, {"gps_1.cache.tmp", a}, {"gps_2.cache.tmp", b}},
       nullptr,
       {{"gps_1.cache", waiting}, {"gps_2.cache", b}, {"gps_3.cache", a}}},
      {"a cut record", {{"gps_2.cache.tmp", a + b.substr(0, 30)}}, nullptr, {{"gps_2.cache", a}}},
      {"empty", {{"gps_1.cache.tmp", ""}, {"gps_4.cache.tmp", a.substr(0, 20)}}, nullptr, {}},
      {"held by a running writer", {{"gps_1.cache.tmp", a}}, "gps_1.cache.tmp",
       {{"gps_1.cache.tmp", a}}},
      {"other names",
       {{"gps_x.cache.tmp", a}, {"gps_1.cache.tmp.tmp", a}, {"gps_.cache.tmp", a}},
       nullptr,
       {{"gps_.cache.tmp", a}, {"gps_1.cache.tmp.tmp", a}, {"gps_x.cache.tmp", a}}},
  };
  // Whole seconds, which every time format holds.
  const auto old = std::chrono::time_point_cast<std::chrono::seconds>(
      fs::file_time_type::clock::now() - std::chrono::hours(1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(Dir());
    fs::create_directories(Dir());
    for (const auto& file : c.before) {
      Put(file.first, file.second);
      fs::last_write_time(File(file.first), old);
    }
    FILE* holder = nullptr;
    if (c.locked != nullptr) {
      holder = std::fopen(File(c.locked).c_str(), "ab");
      ASSERT_TRUE(platform::LockFileAtPath(
          holder, platform::ToWindowsPath(File(c.locked).string()), false));
    }
    CCacheDataThread writer(kDir);
    writer.FinishLeftFiles();
    if (holder != nullptr) std::fclose(holder);
    std::vector<std::string> names;
    for (const auto& file : c.after) {
      names.push_back(file.first);
      EXPECT_EQ(ReadFileText(File(file.first)), file.second) << file.first;
      EXPECT_EQ(fs::last_write_time(File(file.first)), old) << file.first;
    }
    EXPECT_EQ(FileNames(Dir()), names);
  }
  EXPECT_EQ(LogCount("file C:\\gZORVStore\\CacheData\\gps_1.cache.tmp left by an earlier run is "
                     "C:\\gZORVStore\\CacheData\\gps_3.cache now, gps count is 1"),
            1u)
      << LogText();
  EXPECT_EQ(LogCount("gps_1.cache.tmp was left empty by an earlier run, deleted"), 1u);
}

TEST_F(CacheWriterTest, ItemsOfAFileThatDidNotOpenAreWrittenByTheNextFlush) {
  CCacheDataThread writer(kDir);
  const std::vector<CacheRecord> items = Items(4);
  for (size_t i = 0; i < 3; ++i) Add(writer, items[i]);
  fs::remove_all(Dir());
  writer.Flush();
  EXPECT_EQ(LogCount("file C:\\gZORVStore\\CacheData\\gps_1.cache.tmp could not be opened, 3 gps "
                     "items kept for the next flush"),
            1u)
      << LogText();

  // The next attempt comes a minute later, with the items added meanwhile behind.
  fs::create_directories(Dir());
  Add(writer, items[3]);
  now_ += 60000;
  writer.FlushWhenDue();
  EXPECT_FALSE(fs::exists(File("gps_1.cache")));
  now_ += 1;
  writer.FlushWhenDue();
  EXPECT_EQ(ReadCacheFile(File("gps_1.cache")), items);
  EXPECT_EQ(LogCount("gps_1.cache write gps count is 4"), 1u) << LogText();
}

TEST_F(CacheWriterTest, HeldItemsBeyondTheBoundLoseTheOldest) {
  CCacheDataThread writer(kDir);
  const std::vector<CacheRecord> items = Items(5);  // records of 50 bytes
  writer.SetMaxHeldBytes(3 * 50);
  fs::remove_all(Dir());
  for (size_t i = 0; i < 3; ++i) Add(writer, items[i]);
  writer.Flush();
  EXPECT_EQ(LogCount("oldest gps items dropped"), 0u);
  for (size_t i = 3; i < 5; ++i) Add(writer, items[i]);
  writer.Flush();
  EXPECT_EQ(LogCount("2 oldest gps items dropped, more than 150 bytes were waiting"), 1u) << LogText();

  fs::create_directories(Dir());
  writer.Flush();
  EXPECT_EQ(ReadCacheFile(File("gps_1.cache")),
            (std::vector<CacheRecord>{items[2], items[3], items[4]}));
}

// Files of this process may not grow past a limit while the object lives;
// a write beyond it fails (EFBIG) instead of ending the process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    previousSignal_ = signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limit = previous_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &previous_);
    signal(SIGXFSZ, previousSignal_);
  }

 private:
  rlimit previous_{};
  sighandler_t previousSignal_;
};

TEST_F(CacheWriterTest, AFileThatCannotBeWrittenIsCutBackAndItsItemsWrittenOnce) {
  const std::string leftover = RecordBytes(1, kDevA, "before the crash");
  Put("gps_1.cache.tmp", leftover);
  CCacheDataThread writer(kDir);
  const std::vector<CacheRecord> items = Items(100, 1000);
  for (const CacheRecord& item : items) Add(writer, item);
  {
    FileSizeLimit limit(64 * 1024);
    writer.Flush();
  }
  EXPECT_EQ(ReadFileText(File("gps_1.cache.tmp")), leftover) << "cut back to what it held";
  EXPECT_FALSE(fs::exists(File("gps_1.cache")));
  EXPECT_EQ(LogCount("gps_1.cache.tmp could not be written, 100 gps items kept for the next flush"),
            1u)
      << LogText();

  writer.Flush();
  std::vector<CacheRecord> expected = DecodeRecords(leftover);
  expected.insert(expected.end(), items.begin(), items.end());
  EXPECT_EQ(ReadCacheFile(File("gps_1.cache")), expected);
}

}  // namespace
