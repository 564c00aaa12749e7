/*
 * Tests xFileLog under a fake local clock and a temporary root. Init opens a file named after the
 * start second in Log/<program>[_index] and writes a begin banner. Each line gets the time and
 * thread prefix and goes to both the file and the console, and the log's end writes an end banner.
 * The tests cover dropped lines before Init, length cuts, roll-over, reuse of an existing file,
 * the level from LOG.INI, the removal of files older than three days, the total size cap, and
 * whole lines under concurrent writers.
 */
#include "framework/xFileLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "FrameworkTestRoot.h"
#include "framework/StringHelpers.h"
#include "platform/BufferedOutput.h"
#include "platform/FileTimeMath.h"
#include "platform/WinCommandLine.h"
#include "platform/Files.h"
#include "platform/ThreadId.h"
#include "platform/WinTime.h"

namespace {

// The log with a small roll-over size, so that tests need not write 10 MB.
class TestLog : public xFileLog {
 public:
  using xFileLog::SetMaxFileSize;
};

// Every test runs at 2019-10-10 08:05:09.042 unless it calls SetTime. The clock hook reads now_ at
// each call, so a SetTime takes effect on the next line written.
class xFileLogTest : public ::testing::Test {
 protected:
  xFileLogTest() {
    SetTime(9, 42);
    platform::SetLocalTimeForTests([this](SYSTEMTIME* now) { *now = now_; });
  }

  // Both hooks are global, so they are restored here so that other tests see the real clock and
  // command line.
  ~xFileLogTest() override {
    platform::SetLocalTimeForTests(nullptr);
    platform::SetCommandLineForTests({});
  }

  // The local time is 2019-10-10 08:05:<second>.<milliseconds>.
  void SetTime(WORD second, WORD milliseconds) {
    // The third field is the day of week (4) and is not used by the prefix.
    now_ = SYSTEMTIME{2019, 10, 4, 10, 8, 5, second, milliseconds};
  }

  // Runs `actions` with the console captured and returns what they printed.
  // Assertions stay outside: a failure printed while capturing would be lost.
  template <typename Actions>
  static std::string Quietly(Actions actions) {
    testing::internal::CaptureStdout();
    actions();
    // Buffered console output is flushed before the capture ends, or lines still in the buffer
    // would be missing from the returned text.
    platform::FlushBufferedOutputs();
    return testing::internal::GetCapturedStdout();
  }

  // What a line starts with at the current test time, on this thread.
  std::string Prefix() const {
    // Must be called while now_ holds the time of the line it stands for, and on the thread that
    // wrote that line.
    return FormatStringA("[2019-10-10 08:05:%02u %03u][%05u] ", now_.wSecond, now_.wMilliseconds,
                         GetCurrentThreadId());
  }

  static std::string Banner(int level, int index) {
    return FormatStringA(
        "---------------Application [kelvane.txt] Begins [Level=%d][%d]----------------\r\n",
        level, index);
  }

  // A file's local last-write time `days` days before the test time.
  void AgeFile(const std::string& relative, int days) {
    // Day 10 minus at most 9 days stays within October, so only wDay needs to change.
    SYSTEMTIME local = now_;
    local.wDay = static_cast<WORD>(local.wDay - days);
    FILETIME localTime, probe{0, 0x01000000}, probeLocal;
    ASSERT_TRUE(SystemTimeToFileTime(&local, &localTime));
    // The offset between local and UTC file time is found by converting a probe time to local time
    // and subtracting. The local last-write time is then turned into the UTC time the file system
    // stores.
    ASSERT_TRUE(FileTimeToLocalFileTime(&probe, &probeLocal));
    const int64_t offset = static_cast<int64_t>(platform::FileTimeToUint64(probeLocal)) -
                           static_cast<int64_t>(platform::FileTimeToUint64(probe));
    const FILETIME utc = platform::FileTimeFromUint64(
        static_cast<uint64_t>(static_cast<int64_t>(platform::FileTimeToUint64(localTime)) - offset));
    ASSERT_TRUE(platform::SetFileWriteTime(root_.Win(relative), utc));
  }

  FrameworkTestRoot root_;
  SYSTEMTIME now_{};
};

// The first file of the log, named after the fixture's start second 08:05:09 under the default Log
// directory.
const char kFirstFile[] = "Kelvane/Log/Kelvane/kelvane_2019-10-10_08_05_09.txt";

TEST_F(xFileLogTest, LinesBeforeInitAreDropped) {
  // Without Init, Write and WriteW print nothing and create no directory.
  const std::string console = Quietly([] {
    TestLog log;
    log.Write("lost %d", 1);
    log.WriteW(L"lost %d", 2);
  });
  EXPECT_EQ(console, "");
  EXPECT_FALSE(root_.Exists("Kelvane/Log"));
}

TEST_F(xFileLogTest, LinesCarryTimeAndThreadIdAndEndWithTheBanner) {
  std::string expected;
  const std::string console = Quietly([&] {
    TestLog log;
    log.Init(L"", L"kelvane.txt");
    // Init writes the begin banner with level 1 and instance index 0 when no LOG.INI or index is
    // given.
    expected += Prefix() + Banner(1, 0);
    log.Write("value %d", 7);
    expected += Prefix() + "value 7\r\n";
    SetTime(10, 5);
    log.WriteW(L"plate %ls %d", L"\u4EAC" L"A12345", 8);
    // The wide text reaches the file and the console as UTF-8.
    expected += Prefix() + "plate \xE4\xBA\xAC" "A12345 8\r\n";
  });
  // The log is destroyed inside Quietly, after SetTime(10, 5), so the end banner carries that same
  // later time.
  expected += Prefix() + "---------------Application [kelvane.txt] Ends----------------\r\n";
  EXPECT_EQ(root_.ReadFile(kFirstFile), expected);
  EXPECT_EQ(console, expected);
}

// WriteW used to write its text in GBK while every Write line of the same
// file is UTF-8; a reader then saw the plate of one line as mojibake.
TEST_F(xFileLogTest, WriteAndWriteWShareOneEncoding) {
  TestLog log;
  Quietly([&] {
    log.Init(L"", L"kelvane.txt");
    log.Write("plate %s", "\xE4\xBA\xAC" "A12345");
    log.WriteW(L"plate %ls", L"\x4EAC" L"A12345");
  });
  // The two lines must be byte for byte the same, one after the other, with the plate in UTF-8.
  const std::string line = Prefix() + "plate \xE4\xBA\xAC" "A12345\r\n";
  const std::string file = root_.ReadFile(kFirstFile);
  EXPECT_NE(file.find(line + line), std::string::npos) << file;
}

TEST_F(xFileLogTest, LongTextsAreCutTo10240Characters) {
  TestLog log;
  std::string expected = Prefix() + Banner(1, 0);
  Quietly([&] {
    log.Init(L"", L"kelvane.txt");
    for (size_t length : {10239, 10240, 10241, 20000}) {
      log.Write("%s", std::string(length, 'a').c_str());
      log.WriteW(L"%ls", std::wstring(length, L'w').c_str());
      // Both narrow and wide texts are cut to 10240 characters, while the prefix and the line
      // break are added outside that limit.
      const size_t kept = length < 10240 ? length : 10240;
      expected += Prefix() + std::string(kept, 'a') + "\r\n";
      expected += Prefix() + std::string(kept, 'w') + "\r\n";
    }
  });
  EXPECT_EQ(root_.ReadFile(kFirstFile), expected);
}

TEST_F(xFileLogTest, PercentSignsAreShownUnchanged) {
  TestLog log;
  const std::string console = Quietly([&] {
    log.Init(L"", L"kelvane.txt");
    log.Write("done %d%%, %s", 100, "50% left %d");
    log.WriteW(L"%ls", L"5%s");
  });
  // The formatted text is written as it is, so "%" and "%d" inside an argument, or "%s" in a wide
  // argument, are not formatted a second time.
  const std::string lines = Prefix() + "done 100%, 50% left %d\r\n" + Prefix() + "5%s\r\n";
  const std::string file = root_.ReadFile(kFirstFile);
  ASSERT_GE(file.size(), lines.size());
  EXPECT_EQ(file.substr(file.size() - lines.size()), lines);
  ASSERT_GE(console.size(), lines.size());
  EXPECT_EQ(console.substr(console.size() - lines.size()), lines);
}

TEST_F(xFileLogTest, RollOverContinuesInNewFilesWithoutTruncating) {
  // "/instanceindex=2" moves the files to Log/Kelvane_2 and puts index 2 in the banner.
  platform::SetCommandLineForTests({L"Kelvane", L"/instanceindex=2"});
  TestLog log;
  log.SetMaxFileSize(1000);
  std::string first = Prefix() + Banner(1, 2);
  first += Prefix() + "A" + std::string(100, 'a') + "\r\n";
  Quietly([&] {
    log.Init(L"", L"kelvane.txt");
    log.Write("A%s", std::string(100, 'a').c_str());
    SetTime(10, 0);
    // A line that passes the 1000-byte limit is still written whole to the current file. The next
    // line then opens a new file named after the current second.
    log.Write("B%s", std::string(900, 'b').c_str());  // passes the limit: stays here
    log.Write("C");
    // A second roll-over within the same second adds "_1" to the name rather than reusing or
    // truncating the earlier file.
    log.Write("D%s", std::string(1000, 'd').c_str());  // passes it again in the same second
    log.Write("E");
  });
  first += Prefix() + "B" + std::string(900, 'b') + "\r\n";
  const std::string second = Prefix() + "C\r\n" + Prefix() + "D" + std::string(1000, 'd') + "\r\n";
  const std::string third = Prefix() + "E\r\n";

  const std::string dir = "Kelvane/Log/Kelvane_2/";
  EXPECT_EQ(root_.ReadFile(dir + "kelvane_2019-10-10_08_05_09.txt"), first);
  EXPECT_EQ(root_.ReadFile(dir + "kelvane_2019-10-10_08_05_10.txt"), second);
  EXPECT_EQ(root_.ReadFile(dir + "kelvane_2019-10-10_08_05_10_1.txt"), third);
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root_.Native(dir))) {
    (void)entry;
    ++files;
  }
  // Only the three rolled files exist, and the default directory without an index is never
  // created.
  EXPECT_EQ(files, 3u);
  EXPECT_FALSE(root_.Exists("Kelvane/Log/Kelvane"));
}

TEST_F(xFileLogTest, InitKeepsAnExistingFile) {
  struct Case {
    std::string existing;
    bool appended;  // else a new file beside it
  };
  // A file of up to the 1000-byte limit is appended to, while 1001 bytes makes Init start "_1"
  // beside it and leave the old file untouched.
  const Case cases[] = {{"earlier\r\n", true},
                        {std::string(1000, 'o'), true},
                        {std::string(1001, 'o'), false}};
  for (const Case& c : cases) {
    std::filesystem::remove_all(root_.Native("Kelvane/Log"));
    root_.WriteFile(kFirstFile, c.existing);
    TestLog log;
    log.SetMaxFileSize(1000);
    Quietly([&] { log.Init(L"", L"kelvane.txt"); });
    const std::string banner = Prefix() + Banner(1, 0);
    const std::string next = "Kelvane/Log/Kelvane/kelvane_2019-10-10_08_05_09_1.txt";
    if (c.appended) {
      EXPECT_EQ(root_.ReadFile(kFirstFile), c.existing + banner);
      // The comparison with an empty text passes whether or not the "_1" file exists.
      EXPECT_EQ(root_.ReadFile(next), "");  // at most the empty file of a roll-over
    } else {
      EXPECT_EQ(root_.ReadFile(kFirstFile), c.existing);
      EXPECT_EQ(root_.ReadFile(next), banner);
    }
  }
}

TEST_F(xFileLogTest, BannerShowsTheLevelOfLogIni) {
  struct Case {
    const char* logIni;
    int level;
  };
  // The banner shows LEVEL from the [LOG] section, 1 when there is no LOG.INI, and also 1 when
  // only DUMP_LEVEL is set. A line is written at every one of these levels.
  const Case cases[] = {{nullptr, 1}, {"[LOG]\r\nLEVEL=5\r\n", 5}, {"[LOG]\r\nDUMP_LEVEL=3\r\n", 1}};
  for (const Case& c : cases) {
    std::filesystem::remove_all(root_.Native("Kelvane/Log"));
    std::filesystem::remove(root_.Native("Kelvane/LOG.INI"));
    if (c.logIni != nullptr) root_.WriteFile("Kelvane/LOG.INI", c.logIni);
    TestLog log;
    Quietly([&] {
      log.Init(L"", L"kelvane.txt");
      log.Write("still written");
    });
    EXPECT_EQ(root_.ReadFile(kFirstFile),
              Prefix() + Banner(c.level, 0) + Prefix() + "still written\r\n");
  }
}

TEST_F(xFileLogTest, GivenDirectoryIsCreatedAndUsed) {
  struct Case {
    std::string directory;  // below the root
    std::wstring name;
    std::string file;
  };
  // The given directory is created, with the program name below it. A name without ".txt" still
  // gets it, and the dot in "my.logs" is not taken as an extension.
  const Case cases[] = {
      {"custom/logs", L"kelvane.txt", "custom/logs/Kelvane/kelvane_2019-10-10_08_05_09.txt"},
      {"my.logs", L"kelvane", "my.logs/Kelvane/kelvane_2019-10-10_08_05_09.txt"},
  };
  for (const Case& c : cases) {
    TestLog log;
    Quietly([&] {
      log.Init(root_.Win(c.directory), c.name);
      log.Write("here");
    });
    const std::string text = root_.ReadFile(c.file);
    EXPECT_NE(text.find("here\r\n"), std::string::npos) << c.file;
  }
}

TEST_F(xFileLogTest, InitRemovesThisLogsFilesOlderThanThreeDays) {
  const std::string old = "Kelvane/Log/Kelvane/kelvane_2019-10-06_08_00_00.txt";
  const std::string oldSecond = "Kelvane/Log/Kelvane/kelvane_2019-10-06_08_00_00_12.txt";
  const std::string oldOfIndex = "Kelvane/Log/Kelvane_2/kelvane_2019-10-05_08_00_00.txt";
  const std::string recent = "Kelvane/Log/Kelvane/kelvane_2019-10-07_09_00_00.txt";
  // Old files that are not this log's, though their names hold its name.
  const std::vector<std::string> foreign = {
      "Kelvane/Log/Kelvane/notes.txt",
      "Kelvane/Log/Kelvane/kelvane_notes.txt",
      "Kelvane/Log/Kelvane/old-kelvane_2019-10-05_08_00_00.txt",
      "Kelvane/Log/Kelvane/kelvane_2019-10-05_08_00_00.txt.txt",
      "Kelvane/Log/Kelvane/kelvane_2019-10-05_08_00_00_.txt",
      "Kelvane/Log/Kelvane/kelvane_2019-10-05_08_00_00_x.txt",
      "Kelvane/Log/Kelvane/kelvane_2019-10-05_08_00.txt",
      "Kelvane/Log/Kelvane/Kelvane_2019-10-05_08_00_00.txt",
      "Kelvane/Log/Brindox/Brindox_2019-10-05_08_00_00.txt",
  };
  // A file is removed only when it is older than three days and its name is exactly the log name,
  // then "_YYYY-MM-DD_HH_MM_SS", an optional numeric suffix and ".txt". This holds in another
  // instance's directory too, and the name match is case sensitive. A file that is exactly three
  // days old stays.
  for (const std::string& file : {old, oldSecond, oldOfIndex, recent}) root_.WriteFile(file, "x");
  for (const std::string& file : foreign) root_.WriteFile(file, "x");
  AgeFile(old, 4);
  AgeFile(oldSecond, 4);
  AgeFile(oldOfIndex, 5);
  AgeFile(recent, 3);
  for (const std::string& file : foreign) AgeFile(file, 9);
  TestLog log;
  Quietly([&] { log.Init(L"", L"kelvane.txt"); });
  EXPECT_FALSE(root_.Exists(old));
  EXPECT_FALSE(root_.Exists(oldSecond));
  EXPECT_FALSE(root_.Exists(oldOfIndex));
  EXPECT_TRUE(root_.Exists(recent));
  for (const std::string& file : foreign) EXPECT_TRUE(root_.Exists(file)) << file;
  EXPECT_TRUE(root_.Exists(kFirstFile));
}

// While the log runs, its files (this log's, in the directory it writes to)
// are kept within the total that LOG.INI sets: the oldest go first, the
// file being written never; other files of that directory and the files of
// another instance stay, and what is kept is the newest lines, none missing.
TEST_F(xFileLogTest, RunningLogKeepsItsFilesWithinTheTotal) {
  const std::string dir = "Kelvane/Log/Kelvane/";
  const std::string earlier = dir + "kelvane_2019-10-09_08_00_00.txt";
  const std::string foreign = dir + "notes.txt";
  const std::string otherInstance = "Kelvane/Log/Kelvane_2/kelvane_2019-10-09_08_00_00.txt";
  root_.WriteFile(earlier, std::string(300000, 'e'));
  // One day old, so Init's three-day clean-up leaves it, and only the total cap can remove it.
  AgeFile(earlier, 1);  // young enough for the start's clean-up
  root_.WriteFile(foreign, std::string(2000000, 'n'));
  root_.WriteFile(otherInstance, std::string(2000000, 'o'));
  // Not this log's files, though their names hold its name and a "_".
  const std::vector<std::string> alike = {dir + "old-kelvane_2019-10-09_07_00_00.txt",
                                          dir + "kelvane_notes.txt"};
  for (const std::string& file : alike) {
    root_.WriteFile(file, std::string(300000, 'a'));
    AgeFile(file, 1);
  }
  // MAX_TOTAL_MB=1 caps this log's files at 1048576 bytes. 3000 lines of about 1040 bytes, split
  // into files of about 100000 bytes, come to roughly three times that.
  root_.WriteFile("Kelvane/LOG.INI", "[LOG]\r\nLEVEL=1\r\nMAX_TOTAL_MB=1\r\n");
  constexpr int kLines = 3000;
  {
    TestLog log;
    log.SetMaxFileSize(100000);
    Quietly([&] {
      log.Init(L"", L"kelvane.txt");
      for (int i = 0; i < kLines; ++i) log.Write("line %04d %s", i, std::string(990, 'x').c_str());
    });
  }
  EXPECT_FALSE(root_.Exists(earlier));
  EXPECT_TRUE(root_.Exists(foreign));
  EXPECT_TRUE(root_.Exists(otherInstance));
  for (const std::string& file : alike) EXPECT_TRUE(root_.Exists(file)) << file;
  uint64_t total = 0;
  std::vector<int> kept;
  for (const auto& entry : std::filesystem::directory_iterator(root_.Native(dir))) {
    const std::string name = entry.path().filename().string();
    // Only this log's own files count toward the total. "kelvane_notes.txt" shares the prefix but
    // is another file.
    if (name.rfind("kelvane_", 0) != 0 || name == "kelvane_notes.txt") continue;
    total += entry.file_size();
    std::vector<std::wstring> lines;
    SplitString(StringToWString(root_.ReadFile(dir + name)), L"\r\n", lines);
    for (const std::wstring& line : lines) {
      const size_t at = line.find(L"] line ");
      // The four digits after "] line " are the line number, so the sorted numbers must run
      // without a gap up to the last line.
      if (at != std::wstring::npos) kept.push_back(std::stoi(line.substr(at + 7, 4)));
    }
  }
  EXPECT_LE(total, 1048576u);
  std::sort(kept.begin(), kept.end());
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.back(), kLines - 1);
  EXPECT_GT(kept.size(), 500u);  // the bound is met by the oldest files, not by more
  for (size_t i = 1; i < kept.size(); ++i)
    ASSERT_EQ(kept[i], kept[i - 1] + 1) << "a line is missing";
}

TEST_F(xFileLogTest, LinesOfManyThreadsNeverInterleave) {
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  TestLog log;
  Quietly([&] {
    log.Init(L"", L"kelvane.txt");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < kLines; ++i) log.Write("thread %d line %03d %s", t, i, "payload");
      });
    }
    for (std::thread& thread : threads) thread.join();
  });
  const std::string text = root_.ReadFile(kFirstFile);
  std::vector<std::wstring> lines;
  SplitString(StringToWString(text), L"\r\n", lines);
  // The log is still alive here, so there is no end banner. The text is the begin banner, 800
  // lines and the empty piece after the last "\r\n".
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines + 2));  // banner, empty rest
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    const std::string line = WStringToString(lines[i]);
    // 26 is the length of "[2019-10-10 08:05:09 042][", so the thread id's digits start there and
    // run up to "] ".
    const size_t idEnd = line.find("] ", 26);
    ASSERT_NE(idEnd, std::string::npos) << line;
    EXPECT_EQ(line.substr(0, 26), "[2019-10-10 08:05:09 042][") << line;
    EXPECT_EQ(line.find_first_not_of("0123456789", 26), idEnd) << line;
    const std::string text = line.substr(idEnd + 2);
    // "thread N line NNN payload" is 25 characters, and "thread " plus the text from position 18
    // must read "thread payload" in any whole line.
    EXPECT_EQ(text.size(), 25u) << line;
    EXPECT_EQ(text.substr(0, 7) + text.substr(18), "thread payload") << line;
  }
}

}  // namespace
