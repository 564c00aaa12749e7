// The whole road of a position, with the built programs and their real
// intervals: a Redis with a password, Trossel and Kelvane started from a
// laid-out platform root in their console mode (Kelvane's last positions
// going to the MongoDB test server), and the sample traffic tool
// publishing JT/T 808 single reports and batch uploads (whole and split into
// sub-packages), own-protocol positions and alarms, taxi positions and taxi
// driver records on "GW_NOTIFY_". The day file is read back with SQLite
// itself, row by row and field by field (blob type decoded by offset here).
//
// Three rounds of traffic, each stamped with its own GNSS time:
//   A  both programs run: the items of the batch uploads are stored live and
//      again from the gps cache file that Trossel writes after its minute;
//   B  published, then Trossel is stopped: its last file is written at the
//      stop and Kelvane replays it;
//   C  only Kelvane runs: the batch items are stored live, by the track
//      writer's last pass when Kelvane is stopped.
// Every cache file is gone at the end, and both programs stop promptly.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/dataserver/storage/KelvaneMongoRoot.h"
#include "tests/support/BuildOutput.h"
#include "tests/support/ProgramProcess.h"
#include "tests/support/RedisServer.h"
#include "tests/support/TempPlatformRoot.h"
#include "tests/support/TestFiles.h"
#include "tests/support/WaitFor.h"
#include "tests/tools/SampleTrafficRows.h"

namespace {

namespace fs = std::filesystem;
using namespace traffictest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The rows of one round, its GNSS time being "<minute>:00": the batch items
// once (live) or twice (live and replayed), and the round's other records
// once, when its cache file is replayed.
std::vector<StoredRow> RoundRows(const std::string& minute, bool replayed) {
  SampleTime time;
  EXPECT_TRUE(ParseSampleTime(minute + ":00", &time)) << minute;
  return replayed ? Join({LiveRows(time), ReplayRows(time)}) : LiveRows(time);
}

class SampleTrafficEndToEndTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(redis.Start());
    ProgramProcess::Install(root, "Kelvane");
    ProgramProcess::Install(root, "Trossel");
    // The last positions and alarms go to the MongoDB test server.
    root.WriteFile("database.ini", "[Redis]\nIP=127.0.0.1\nPort=" + std::to_string(redis.Port()) +
                                       "\nPwd=" + redis.Password() +
                                       "\nDB=0\n[Trace]\nMongoDB=0\n" +
                                       kelvanetest::MongoIni(kelvanetest::SharedServer().Port()));
    root.WriteFile("Hobrant.ini", "[Settings]\nGPSStore=C:\\gZORVStore\\\n");
  }

  // The sample traffic tool, one round at the given GNSS time.
  void Publish(const std::string& gnssTime) {
    const fs::path tool =
        DistDir("Kelvane").parent_path().parent_path() / "tools" / "zorv-sample-traffic";
    const std::string command = "VARNO_PASSWORD='" + redis.Password() + "' '" + tool.string() +
                                "' 127.0.0.1 " + std::to_string(redis.Port()) +
                                " --rounds 1 --start '" + gnssTime + "' > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  fs::path CacheDir() const { return root.Native("drives/c/gZORVStore/CacheData"); }
  fs::path DayPath() const { return root.Native("drives/c/gZORVStore/TraceData/2019-10-10.dat"); }

  // The names in the CacheData directory (finished and unfinished files).
  std::vector<std::string> CacheFiles() const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(CacheDir(), error))
      names.push_back(entry.path().filename().string());
    return names;
  }

  std::vector<StoredRow> Rows() const {
    // Not before Kelvane has set the new file up: a reader's lock at that
    // moment would make it give up the file for the pass.
    if (KelvaneLog().find("SQLiteWrapper::Open dbfile=C:\\gZORVStore\\TraceData\\2019-10-10.dat") ==
        std::string::npos)
      return {};
    // The table comes next.
    if (daytest::DayFile(DayPath().string()).Schema("table").empty()) return {};
    return ReadStoredRows(DayPath());
  }

  std::string KelvaneLog() const { return ReadFilesBelow(root.Native("Kelvane/Log")); }
  std::string TrosselLog() const { return ReadFilesBelow(root.Native("Trossel/Log")); }
  size_t BatchItemsSeen() const {
    return CountOccurrences(KelvaneLog(), "CRedisDevStatusCmd::ProcBatchGpsData, devIDNO=");
  }
  // Cache files written with one round's 14 positions.
  size_t RoundFilesWritten() const {
    return CountOccurrences(TrosselLog(), "write gps count is 14\r\n");
  }

  // Stops the program with SIGTERM; the seconds it took, or -1 when it did
  // not end cleanly within 30 s.
  static double Terminate(ProgramProcess& program) {
    const auto start = Clock::now();
    program.Signal(SIGTERM);
    if (program.WaitExit(30s) != 0) return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  RedisServer redis{"e2e-Pwd_4747"};
  TempPlatformRoot root{"Kelvane"};
};

TEST_F(SampleTrafficEndToEndTest, PositionsTravelFromTheChannelThroughTheCacheFilesToTheDayFile) {
  const std::vector<std::string> environment = {"ZORV_MUTEX_SCOPE=e2e-" + std::to_string(getpid()) +
                                                "/"};
  ProgramProcess kelvane(root, "Kelvane", {"-debug"}, environment, false);
  ProgramProcess trossel(root, "Trossel", {"-debug"}, environment, false);
  ASSERT_TRUE(WaitFor(
      [&] {
        return redis.Command({"PUBSUB", "NUMSUB", "GW_NOTIFY_"}) == "GW_NOTIFY_\n2";
      },
      30s))
      << kelvane.Output() << trossel.Output();

  // A: the rows appear after Trossel's first flush, about a minute after its
  // start, and the file is deleted after the write pass that followed.
  const auto published = Clock::now();
  Publish("2019-10-10 08:30:00");
  const std::vector<StoredRow> roundA = RoundRows("2019-10-10 08:30", true);
  ASSERT_TRUE(WaitFor(
      [&] {
        return Rows().size() >= roundA.size() && RoundFilesWritten() == 1 && CacheFiles().empty();
      },
      150s))
      << Rows().size() << " rows\n"
      << TrosselLog() << KelvaneLog();
  std::cout << "rows of the first round stored after "
            << std::chrono::duration<double>(Clock::now() - published).count() << " s\n";
  EXPECT_EQ(Rows(), Join({roundA}));

  // B: Trossel's stop writes what it kept since its last file.
  Publish("2019-10-10 09:00:00");
  ASSERT_TRUE(WaitFor([&] { return BatchItemsSeen() == 24; }, 20s)) << "8 live items of round B";
  // Trossel drains the same messages in parallel and gives no sign of it; its
  // workers look at the queue every second.
  std::this_thread::sleep_for(1500ms);
  const double trosselStop = Terminate(trossel);
  EXPECT_GE(trosselStop, 0) << trossel.Output();
  EXPECT_LT(trosselStop, 10);
  EXPECT_EQ(RoundFilesWritten(), 2u) << TrosselLog();
  const std::vector<StoredRow> roundB = RoundRows("2019-10-10 09:00", true);
  ASSERT_TRUE(WaitFor(
      [&] { return Rows().size() >= roundA.size() + roundB.size() && CacheFiles().empty(); }, 30s))
      << KelvaneLog();

  // C: only Kelvane hears it; its stop writes what it took.
  Publish("2019-10-10 09:30:00");
  ASSERT_TRUE(WaitFor([&] { return BatchItemsSeen() == 40; }, 20s)) << KelvaneLog();
  const double kelvaneStop = Terminate(kelvane);
  EXPECT_GE(kelvaneStop, 0) << kelvane.Output();
  EXPECT_LT(kelvaneStop, 10);
  std::cout << "stopped in " << trosselStop << " s (Trossel) and " << kelvaneStop
            << " s (Kelvane)\n";

  EXPECT_EQ(Rows(), Join({roundA, roundB, RoundRows("2019-10-10 09:30", false)}));
  EXPECT_TRUE(CacheFiles().empty());
  EXPECT_NE(KelvaneLog().find("xDataServerThread::Execute leave"), std::string::npos);
  EXPECT_NE(TrosselLog().find("Application [Brindox.txt] Ends"), std::string::npos);
}

}  // namespace
