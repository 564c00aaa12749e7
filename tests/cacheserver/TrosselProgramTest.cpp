// The Trossel program itself, run from a temporary platform root: gateway
// messages published on "GW_NOTIFY_" of a real Redis end up in gps cache
// files, one console instance at a time, the switches, the service unit and
// the watchdog calls. The flush interval is shortened through the program's
// test variable; the rest runs as an operator would run it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/cacheserver/GpsCacheFiles.h"
#include "tests/dataserver/core/GwPacketFixtures.h"
#include "tests/support/ProgramProcess.h"
#include "tests/support/RedisServer.h"
#include "tests/support/TempPlatformRoot.h"
#include "tests/support/TestFiles.h"
#include "tests/support/WaitFor.h"

namespace {

namespace fs = std::filesystem;
using namespace cachetest;
using namespace std::chrono_literals;
using gwtest::BatchBody;
using gwtest::LocationItem;
using gwtest::MakePacket;
using gwtest::SplitUpload;

// A console instance (-debug or /invoke) prints this once it is ready. The tests wait for exactly
// one occurrence before they write a command.
const char kPrompt[] = "type 'quit' or 'exit' to exit debugging.\n";
// Printed for -status. The program then keeps running until input arrives, which is why the test
// writes "x" before waiting for it to exit.
const char kParameterMessage[] = "You need a parameter to run this service app.\n";
// Shows that the Redis intake has started. The publishing test waits for it before checking the
// subscription.
const char kStarted[] = "CRedisSubscribeChannel::Execute, Websocket Cmd Receiver started.\n";

// "[yyyy-mm-dd hh:mi:ss][ttttt] " (local time, thread id of at least five
// digits) followed by text.
bool IsConsoleLine(const std::string& line, const std::string& text) {
  // A 'd' stands for any digit and every other character must match exactly.
  const std::string shape = "[dddd-dd-dd dd:dd:dd][";
  // Output shorter than the fixed prefix cannot match, and this check also keeps the indexed loop
  // below in range.
  if (line.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i])
      return false;
  }
  size_t at = shape.size();
  while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]))) ++at;
  // The thread id needs five or more digits, so an id of 1234 fails. Comparing through npos means
  // `text` must end the string, so the whole output has to be exactly this one line.
  return at - shape.size() >= 5 && line.compare(at, std::string::npos, "] " + text) == 0;
}

class TrosselProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    // Puts the Trossel program into the temporary root so that ProgramProcess can start it there.
    ProgramProcess::Install(root, "Trossel");
    // Nothing listens on port 1: the intake reports that and waits for the stop.
    UseRedisPort(1);
  }

  void UseRedisPort(int port) {
    root.WriteFile("database.ini",
                   "[Redis]\nIP=127.0.0.1\nPort=" + std::to_string(port) + "\nPwd=\nDB=0\n");
  }

  // The test's own name space for the single-instance mutex, plus `extra`.
  std::vector<std::string> Environment(std::vector<std::string> extra = {}) const {
    // The pid makes the mutex name different for each test process, so runs side by side do not
    // see each other's instance.
    extra.push_back("ZORV_MUTEX_SCOPE=trossel-test-" + std::to_string(getpid()) + "/");
    return extra;
  }

  // Reads every file under the program's Log/Trossel directory as one string.
  std::string Log() const { return ReadFilesBelow(root.ProgramDir() + "/Log/Trossel"); }
  fs::path CacheDir() const { return root.Native("drives/c/gZORVStore/CacheData"); }

  // Every record of the finished cache files.
  std::vector<CacheRecord> CachedRecords() const {
    std::vector<CacheRecord> all;
    for (const std::string& name : FileNames(CacheDir())) {
      // Only names ending in ".cache" are read; .tmp leftovers are checked separately.
      if (name.size() < 6 || name.substr(name.size() - 6) != ".cache") continue;
      const std::vector<CacheRecord> records = ReadCacheFile(CacheDir() / name);
      all.insert(all.end(), records.begin(), records.end());
    }
    return all;
  }

  TempPlatformRoot root{"Trossel"};
};

TEST_F(TrosselProgramTest, PublishedPositionsReachTheCacheFiles) {
  RedisServer& redis = RedisServer::Shared();
  ASSERT_TRUE(redis.IsRunning());
  UseRedisPort(redis.Port());
  root.WriteFile("Hobrant.ini", "[Settings]\nGPSStore=C:\\\n");
  // The test variable shortens the flush interval to 300 ms, so records reach the files while the
  // test waits.
  ProgramProcess trossel(root, "Trossel", {"-debug"},
                         Environment({"ZORV_TEST_CACHE_FLUSH_MS=300"}), true);
  ASSERT_TRUE(WaitFor([&] { return trossel.Output().find(kStarted) != std::string::npos; }, 20s))
      << trossel.Output();
  // A Redis PUBLISH sent before the subscription exists is lost, so the test waits until
  // GW_NOTIFY_ reports exactly one subscriber.
  ASSERT_TRUE(WaitFor([&] { return redis.Command({"PUBSUB", "NUMSUB", "GW_NOTIFY_"}) == "GW_NOTIFY_\n1"; }, 20s));

  const std::string report = FromHex("00000000 00000003 0260D760 06F01F80 0032 0258 005A 191010083000");
  const std::string own(200, 'o');
  const std::string taxi(150, 't');
  // 960 bytes is above the 953-byte driver-operation minimum, so this record is kept.
  const std::string driver(960, 'd');
  std::vector<std::string> messages = {
      MakePacket(GW_KIND_JT808, JT808_MSG_LOCATION, report, "13800138000").Bytes(),
      MakePacket(GW_KIND_JT808, JT808_MSG_BATCH_LOCATION,
                 BatchBody({LocationItem(1), LocationItem(2)}), "13900139000")
          .Bytes(),
      // Own-protocol position, taxi report, driver operation and an alarm
      // that only the data server takes, in one message.
      MakePacket(0x07000000, GW_CMD_DEV_GPS, own, "zorv-1").Bytes() +
          MakePacket(GW_KIND_TAXI, JT808_MSG_LOCATION, taxi, "taxi-1").Bytes() +
          MakePacket(0x07000000, GW_CMD_DRIVER_OPERATION, driver, "taxi-1").Bytes() +
          MakePacket(0x07000000, GW_CMD_DEV_ALARM, own, "zorv-1").Bytes()};
  // Each package of the split upload is published as a message of its own.
  for (const std::string& package :
       SplitUpload(BatchBody({LocationItem(3), LocationItem(4), LocationItem(5)}), {50, 100},
                   "13700137000"))
    messages.push_back(package);
  // PUBLISH replies with the number of receivers, and "1" means the program's subscription got the
  // message.
  for (const std::string& message : messages) ASSERT_EQ(redis.Command({"PUBLISH", "GW_NOTIFY_", message}), "1");

  std::vector<CacheRecord> expected = {
      {kJT808Position, Dev32("13800138000"), report},
      {kJT808BatchItem, Dev32("13900139000"), LocationItem(1)},
      {kJT808BatchItem, Dev32("13900139000"), LocationItem(2)},
      {kOwnProtocolPosition, Dev32("zorv-1"), own},
      {kTaxiPosition, Dev32("taxi-1"), taxi},
      {kDriverOperation, Dev32("taxi-1"), driver},
      {kJT808BatchItem, Dev32("13700137000"), LocationItem(3)},
      {kJT808BatchItem, Dev32("13700137000"), LocationItem(4)},
      {kJT808BatchItem, Dev32("13700137000"), LocationItem(5)}};
  // Waits until enough records have been written, then stops the program with SIGTERM and expects
  // exit status 0.
  EXPECT_TRUE(WaitFor([&] { return CachedRecords().size() >= expected.size(); }, 20s));
  trossel.Signal(SIGTERM);
  EXPECT_EQ(trossel.WaitExit(20s), 0) << trossel.Output();

  // Messages are drained by 21 threads: the order holds within a message only.
  std::vector<CacheRecord> cached = CachedRecords();
  // Both lists are sorted through CacheRecord::operator<, because the order across messages is not
  // fixed.
  std::sort(cached.begin(), cached.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(cached, expected);
  for (const std::string& name : FileNames(CacheDir())) {
    // After a clean stop no file may still carry .tmp in its name.
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  }
  const std::string log = Log();
  // The writer logs the file's Windows-style path together with its count.
  EXPECT_NE(log.find("C:\\gZORVStore\\CacheData\\gps_1.cache write gps count is "), std::string::npos)
      << log;
  EXPECT_NE(log.find("Application [Brindox.txt] Ends"), std::string::npos) << log;
}

TEST_F(TrosselProgramTest, ASecondConsoleInstanceEndsAtOnce) {
  // The first instance takes the mutex, and the test waits for its prompt before starting others.
  ProgramProcess first(root, "Trossel", {"-debug"}, Environment(), true);
  ASSERT_TRUE(WaitFor([&] { return CountOccurrences(first.Output(), kPrompt) == 1; }, 20s));

  for (const char* argument : {"-debug", "/INVOKE"}) {
    SCOPED_TRACE(argument);
    ProgramProcess second(root, "Trossel", {argument}, Environment(), true);
    // The second instance ends with status 0 under both switches, while the first one keeps
    // running.
    EXPECT_EQ(second.WaitExit(20s), 0);
    const std::string output = second.Output();
    // IsConsoleLine requires this line to be the second instance's whole output.
    EXPECT_TRUE(IsConsoleLine(output, "An instance is running, exit now.\n")) << output;
    EXPECT_TRUE(first.Running());
  }

  // After "quit" the first instance exits, and a third one can then reach its own prompt.
  first.Write("quit\n");
  EXPECT_EQ(first.WaitExit(20s), 0) << first.Output();
  // The name is free again.
  ProgramProcess third(root, "Trossel", {"-debug"}, Environment(), true);
  ASSERT_TRUE(WaitFor([&] { return CountOccurrences(third.Output(), kPrompt) == 1; }, 20s)) << third.Output();
  third.Write("exit\n");
  EXPECT_EQ(third.WaitExit(20s), 0);
}

TEST_F(TrosselProgramTest, SwitchesAndTheirTexts) {
  // Switches and the "Quit" command are accepted in any letter case.
  for (const char* argument : {"-DEBUG", "/invoke"}) {
    SCOPED_TRACE(argument);
    ProgramProcess trossel(root, "Trossel", {argument}, Environment(), true);
    ASSERT_TRUE(WaitFor([&] { return CountOccurrences(trossel.Output(), kPrompt) == 1; }, 20s));
    trossel.Write("Quit\n");
    EXPECT_EQ(trossel.WaitExit(20s), 0) << trossel.Output();
  }
  EXPECT_NE(Log().find("Application [Brindox.txt] Ends"), std::string::npos);

  {
    ProgramProcess trossel(root, "Trossel", {"-status"}, Environment(), true);
    // The output must equal the message exactly, with nothing printed before or after it.
    ASSERT_TRUE(WaitFor([&] { return trossel.Output() == kParameterMessage; }, 20s));
    EXPECT_TRUE(trossel.Running());
    trossel.Write("x");
    EXPECT_EQ(trossel.WaitExit(20s), 0);
  }
  {
    // Without "-" or "/" the word goes to the dispatcher, which fails
    // outside systemd.
    fs::remove_all(root.ProgramDir() + "/Log");
    // Log is removed beforehand, so an empty Log() shows that this run wrote none.
    ProgramProcess trossel(root, "Trossel", {"debug"}, Environment(), false);
    EXPECT_EQ(trossel.WaitExit(20s), 0);
    EXPECT_EQ(trossel.Output().find(kPrompt), std::string::npos);
    EXPECT_TRUE(Log().empty()) << "the main thread never ran";
  }
}

// Installing twice or removing twice fails the second time; the failure is
// printed and ends with status 1, so that an operator or a script sees it.
TEST_F(TrosselProgramTest, InstallsForAutomaticStartAndReportsFailedSwitches) {
  const std::string units = root.Native("units");
  fs::create_directories(units);
  const std::string unit = units + "/Trossel.service";
  const std::vector<std::string> environment = Environment({"ZORV_UNIT_DIR=" + units});
  {
    // ZORV_UNIT_DIR sends the unit file and the wants link into the test's own directory.
    ProgramProcess installer(root, "Trossel", {"-install"}, environment, false);
    EXPECT_EQ(installer.WaitExit(20s), 0) << installer.Output();
  }
  const std::string content = ReadFileText(unit);
  EXPECT_NE(content.find("Description=Process cache data."), std::string::npos) << content;
  EXPECT_NE(content.find("ExecStart=" + root.ProgramDir() + "/Trossel"), std::string::npos) << content;
  // An empty CacheData directory means the working directory: the program's own.
  EXPECT_NE(content.find("WorkingDirectory=" + root.ProgramDir() + "\n"), std::string::npos)
      << content;
  // The link under multi-user.target.wants is what makes the unit start automatically.
  EXPECT_TRUE(fs::is_symlink(units + "/multi-user.target.wants/Trossel.service"));
  {
    ProgramProcess installer(root, "Trossel", {"/INSTALL"}, environment, false);
    // A second install exits with 1, names the unit path and leaves the unit file unchanged.
    EXPECT_EQ(installer.WaitExit(20s), 1) << installer.Output();
    EXPECT_NE(installer.Output().find("Failed to install the service Trossel: the unit file " +
                                      unit + " exists already\n"),
              std::string::npos)
        << installer.Output();
    EXPECT_EQ(ReadFileText(unit), content);
  }

  // The first removal exits with 0 and the second with 1, printing the failure. The unit and its
  // link are gone both times.
  for (const int expected : {0, 1}) {
    ProgramProcess remover(root, "Trossel", {"/remove"}, environment, false);
    EXPECT_EQ(remover.WaitExit(20s), expected) << remover.Output();
    EXPECT_EQ(remover.Output().find("Failed to remove the service Trossel: no unit file ") !=
                  std::string::npos,
              expected == 1)
        << remover.Output();
    EXPECT_FALSE(fs::exists(unit));
    EXPECT_FALSE(fs::exists(units + "/multi-user.target.wants/Trossel.service"));
  }
}

TEST_F(TrosselProgramTest, WatchdogRegistersFeedsEverySecondAndUnregisters) {
  const std::string record = root.Native("watchdog.txt");
  ProgramProcess trossel(root, "Trossel", {"-debug"}, Environment({"HESTREL_RECORD=" + record}), true);
  // Waiting for two feeds shows the feeding loop has run more than once before the test quits.
  ASSERT_TRUE(WaitFor([&] { return CountOccurrences(ReadFileText(record), "WATCHDOG_FeedThrdDog") >= 2; }, 20s));
  trossel.Write("quit\n");
  EXPECT_EQ(trossel.WaitExit(20s), 0) << trossel.Output();

  std::vector<std::string> calls = SplitLines(ReadFileText(record));
  // Four setup calls, at least two feeds and four teardown calls add up to at least 10 lines.
  ASSERT_GE(calls.size(), 10u);
  const std::string prefix = "WATCHDOG_AddThrdDogEx ";
  ASSERT_EQ(calls[3].rfind(prefix, 0), 0u) << calls[3];
  // The id is the word between the prefix and the next space, and every later call must use the
  // same id.
  const std::string id = calls[3].substr(prefix.size(), calls[3].find(' ', prefix.size()) - prefix.size());
  EXPECT_NE(id, "0");
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 4),
            (std::vector<std::string>{
                "WATCHDOG_Initialize",
                "WATCHDOG_OpenFeedDog Trossel_BBDC23E8-39A3-4B9F-AC9A-0BA5D62BF829 0 0 0 0 0 0",
                "WATCHDOG_SetRunInfo 2", prefix + id + " MainThread 71"}));
  // Every call between the first four and the last four must be a feed of that id.
  const std::vector<std::string> feeds(calls.begin() + 4, calls.end() - 4);
  for (const std::string& call : feeds) EXPECT_EQ(call, "WATCHDOG_FeedThrdDog " + id);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 4, calls.end()),
            (std::vector<std::string>{"WATCHDOG_DelThrdDog " + id, "WATCHDOG_SetRunInfo 8",
                                      "WATCHDOG_CloseFeedDog", "WATCHDOG_UnInitialize"}));
}

}  // namespace
