// The Kelvane program itself, run from a temporary platform root: the console
// debug mode, the other switches, installation, the service status sequence
// under a stand-in for systemd's notify socket, the watchdog calls, and the
// HTTP listener that only a configured port opens.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "KelvaneProcess.h"
#include "tests/dataserver/httpcmds/HttpTestClients.h"
#include "tests/dataserver/storage/KelvaneMongoRoot.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/MongoTestServer.h"
#include "tests/support/NotifySocket.h"
#include "tests/support/TempPlatformRoot.h"
#include "tests/support/TestFiles.h"
#include "tests/support/WaitFor.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char kPrompt[] = "type 'quit' or 'exit' to exit debugging.\n";
const char kParameterMessage[] = "You need a parameter to run this service app.\n";

class KelvaneProgramTest : public testing::Test {
 protected:
  void SetUp() override { KelvaneProcess::Install(root); }

  // The program's log files, concatenated.
  std::string Log() const { return ReadFilesBelow(root.ProgramDir() + "/Log/Kelvane"); }

  // The main thread ran its start and stop sequences in order, and the
  // program ended normally (the log's end banner).
  void ExpectCleanRun() const {
    const std::string log = Log();
    const size_t enters = log.find("xDataServerThread::Execute enters");
    const size_t stop = log.find("xDataServerThread::Execute stop 1");
    const size_t leave = log.find("xDataServerThread::Execute leave");
    ASSERT_NE(enters, std::string::npos) << log;
    ASSERT_NE(stop, std::string::npos) << log;
    ASSERT_NE(leave, std::string::npos) << log;
    EXPECT_LT(enters, stop);
    EXPECT_LT(stop, leave);
    EXPECT_NE(log.find("Application [kelvane.txt] Ends", leave), std::string::npos) << log;
  }

  bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }

  TempPlatformRoot root;
};

TEST_F(KelvaneProgramTest, DebugModeEndsOnQuitOrExitInAnyCase) {
  for (const char* word : {"quit", "QUIT", "Exit"}) {
    SCOPED_TRACE(word);
    fs::remove_all(root.ProgramDir() + "/Log");
    KelvaneProcess kelvane(root, {"-debug"}, {}, true);
    ASSERT_TRUE(kelvane.Started());
    ASSERT_TRUE(WaitFor([&] { return CountOccurrences(kelvane.Output(), kPrompt) == 1; }, 10s));
    // Any other word repeats the prompt.
    kelvane.Write("hello\n");
    ASSERT_TRUE(WaitFor([&] { return CountOccurrences(kelvane.Output(), kPrompt) == 2; }, 10s));
    EXPECT_TRUE(kelvane.Running());
    kelvane.Write(std::string(word) + "\n");
    EXPECT_EQ(kelvane.WaitExit(20s), 0) << kelvane.Output();
    ExpectCleanRun();
    // The console's writer thread wrote out the last echo before the exit.
    EXPECT_NE(kelvane.Output().find("Application [kelvane.txt] Ends"), std::string::npos)
        << kelvane.Output();
  }
}

TEST_F(KelvaneProgramTest, DebugModeWithClosedInputRunsUntilSignalled) {
  for (int signalNumber : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signalNumber);
    fs::remove_all(root.ProgramDir() + "/Log");
    KelvaneProcess kelvane(root, {"-debug"}, {}, false);
    // The main thread's first log line and the console's first prompt come
    // from two threads, in either order.
    ASSERT_TRUE(WaitFor([&] { return LogHas("xDataServerThread::Execute enters") &&
                                     CountOccurrences(kelvane.Output(), kPrompt) == 1; },
                        10s));
    EXPECT_TRUE(kelvane.Running());
    kelvane.Signal(signalNumber);
    EXPECT_EQ(kelvane.WaitExit(20s), 0) << kelvane.Output();
    ExpectCleanRun();
    // The end of input is not read again and again.
    EXPECT_EQ(CountOccurrences(kelvane.Output(), kPrompt), 1u);
  }
}

TEST_F(KelvaneProgramTest, DebugModeStopsOnASignalWhileALineIsEmptyOrHalfTyped) {
  for (const char* typed : {"\n", " \t\n", "qu"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(typed)));
    fs::remove_all(root.ProgramDir() + "/Log");
    KelvaneProcess kelvane(root, {"-debug"}, {}, true);
    ASSERT_TRUE(WaitFor([&] { return CountOccurrences(kelvane.Output(), kPrompt) == 1; }, 10s));
    kelvane.Write(typed);
    // The program has taken what was typed and waits for the rest of a word.
    ASSERT_TRUE(WaitFor([&] { return kelvane.PendingInput() == 0; }, 10s));
    kelvane.Signal(SIGTERM);
    EXPECT_EQ(kelvane.WaitExit(20s), 0) << kelvane.Output();
    ExpectCleanRun();
  }
}

TEST_F(KelvaneProgramTest, OverlongWordDoesNotOverrunTheBuffer) {
  KelvaneProcess kelvane(root, {"/DEBUG"}, {}, true);
  ASSERT_TRUE(WaitFor([&] { return CountOccurrences(kelvane.Output(), kPrompt) == 1; }, 10s));
  kelvane.Write(std::string(250, 'q') + "\n");
  // Read in pieces of at most 99 characters, each one an unknown word.
  ASSERT_TRUE(WaitFor([&] { return CountOccurrences(kelvane.Output(), kPrompt) == 4; }, 10s));
  kelvane.Write("exit\n");
  EXPECT_EQ(kelvane.WaitExit(20s), 0) << kelvane.Output();
  ExpectCleanRun();
}

TEST_F(KelvaneProgramTest, UnknownSwitchAsksForAParameterAndWaitsForOneCharacter) {
  for (const char* argument : {"-status", "/instanceindex=2"}) {
    SCOPED_TRACE(argument);
    KelvaneProcess kelvane(root, {argument}, {}, true);
    ASSERT_TRUE(WaitFor([&] { return kelvane.Output().find(kParameterMessage) != std::string::npos; },
                        10s));
    EXPECT_TRUE(kelvane.Running());
    kelvane.Write("x");
    EXPECT_EQ(kelvane.WaitExit(20s), 0) << kelvane.Output();
    EXPECT_FALSE(LogHas("xDataServerThread::Execute enters"));
  }
}

TEST_F(KelvaneProgramTest, InstallWithoutDashGoesToTheDispatcherWhichFails) {
  const std::string units = root.Native("units");
  fs::create_directories(units);
  KelvaneProcess kelvane(root, {"install"}, {"ZORV_UNIT_DIR=" + units}, false);
  EXPECT_EQ(kelvane.WaitExit(20s), 0) << kelvane.Output();
  EXPECT_TRUE(fs::is_empty(units));
  EXPECT_FALSE(LogHas("xDataServerThread::Execute enters"));
}

TEST_F(KelvaneProgramTest, InstallAndRemoveTheServiceUnit) {
  const std::string units = root.Native("units");
  fs::create_directories(units);
  const std::string unit = units + "/Kelvane.service";
  for (const char* install : {"-install", "/INSTALL", "-Install"}) {
    SCOPED_TRACE(install);
    KelvaneProcess installer(root, {install}, {"ZORV_UNIT_DIR=" + units}, false);
    EXPECT_EQ(installer.WaitExit(20s), 0) << installer.Output();
    const std::string content = ReadFileText(unit);
    EXPECT_NE(content.find("Description=Process request to database."), std::string::npos)
        << content;
    EXPECT_NE(content.find("ExecStart=" + root.ProgramDir() + "/Kelvane"), std::string::npos)
        << content;
    // Nothing is printed besides the log's own lines.
    for (const std::string& line : SplitLines(installer.Output())) EXPECT_EQ(line[0], '[') << line;

    KelvaneProcess remover(root, {"/Remove"}, {"ZORV_UNIT_DIR=" + units}, false);
    EXPECT_EQ(remover.WaitExit(20s), 0) << remover.Output();
    EXPECT_FALSE(fs::exists(unit));
  }
}

// A failed install or remove is printed and ends with a non-zero status, so
// that an operator or a script sees it.
TEST_F(KelvaneProgramTest, FailedInstallOrRemoveIsPrintedAndExitsNonZero) {
  const std::string missing = root.Native("no-such-dir");
  KelvaneProcess installer(root, {"-install"}, {"ZORV_UNIT_DIR=" + missing}, false);
  EXPECT_EQ(installer.WaitExit(20s), 1) << installer.Output();
  EXPECT_NE(installer.Output().find("Failed to install the service Kelvane: the unit directory " +
                                    missing + " does not exist\n"),
            std::string::npos)
      << installer.Output();
  EXPECT_FALSE(fs::exists(missing));

  const std::string units = root.Native("units");
  fs::create_directories(units);
  KelvaneProcess remover(root, {"-remove"}, {"ZORV_UNIT_DIR=" + units}, false);
  EXPECT_EQ(remover.WaitExit(20s), 1) << remover.Output();
  EXPECT_NE(remover.Output().find("Failed to remove the service Kelvane: no unit file"),
            std::string::npos)
      << remover.Output();
}

TEST_F(KelvaneProgramTest, ServiceReportsItsStatesAndStopsOnSigterm) {
  NotifySocket notify(root.Native("notify.sock"));
  KelvaneProcess kelvane(root, {}, {"NOTIFY_SOCKET=" + root.Native("notify.sock")}, false);
  std::vector<std::string> statuses;
  NotifyReport report;
  while (notify.Next(&report, 20000)) {
    for (const std::string& line : SplitLines(report.message)) {
      if (line.rfind("STATUS=", 0) == 0) statuses.push_back(line);
    }
    if (report.state == "SERVICE_RUNNING") kelvane.Signal(SIGTERM);
    if (report.state == "SERVICE_STOPPED") break;
  }
  std::vector<std::string> expected = {
      "STATUS=SERVICE_START_PENDING checkpoint=1 waithint=3000 exitcode=0",
      "STATUS=SERVICE_RUNNING checkpoint=0 waithint=3000 exitcode=0"};
  // STOP_PENDING once, and again every second while the stop lasts.
  for (size_t checkpoint = 2; expected.size() + 1 < statuses.size(); ++checkpoint)
    expected.push_back("STATUS=SERVICE_STOP_PENDING checkpoint=" + std::to_string(checkpoint) +
                       " waithint=3000 exitcode=0");
  expected.push_back("STATUS=SERVICE_STOPPED checkpoint=0 waithint=0 exitcode=0");
  EXPECT_EQ(statuses, expected);
  EXPECT_GE(statuses.size(), 4u);
  EXPECT_EQ(kelvane.WaitExit(20s), 1) << "the dispatcher ran";
  ExpectCleanRun();
}

TEST_F(KelvaneProgramTest, WatchdogSeesRegistrationStepsAndALastFeed) {
  const std::string record = root.Native("watchdog.txt");
  KelvaneProcess kelvane(root, {"-debug"}, {"HESTREL_RECORD=" + record}, true);
  // Quit once the first loop pass has begun its 10-second sleep.
  ASSERT_TRUE(WaitFor([&] { return ReadFileText(record).find("WATCHDOG_FeedThrdDog") != std::string::npos; },
                      10s));
  kelvane.Write("quit\n");
  EXPECT_EQ(kelvane.WaitExit(20s), 0) << kelvane.Output();

  const std::vector<std::string> calls = SplitLines(ReadFileText(record));
  ASSERT_GE(calls.size(), 4u);
  const std::string prefix = "WATCHDOG_AddThrdDogEx ";
  ASSERT_EQ(calls[3].rfind(prefix, 0), 0u) << calls[3];
  const std::string id = calls[3].substr(prefix.size(), calls[3].find(' ', prefix.size()) - prefix.size());
  EXPECT_NE(id, "0");
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "WATCHDOG_Initialize",
                       "WATCHDOG_OpenFeedDog Kelvane_AAF149BE-5DCA-4E0D-AE19-BD8177534DEF 0 0 0 0 0 0",
                       "WATCHDOG_SetRunInfo 2",
                       prefix + id + " xDataServerThread 692",
                       "WATCHDOG_SetThrdDogStep " + id + " 10000001",
                       "WATCHDOG_SetThrdDogStep " + id + " 10000003",
                       "WATCHDOG_FeedThrdDog " + id,
                       "WATCHDOG_SetThrdDogStep " + id + " 10000004",
                       "WATCHDOG_FeedThrdDog " + id,
                       "WATCHDOG_SetThrdDogStep " + id + " 10000007",
                       "WATCHDOG_FeedThrdDog " + id}));
  ExpectCleanRun();
}

TEST_F(KelvaneProgramTest, ServesDayFilesOverHttpOnlyWhenAPortIsConfigured) {
  root.WriteFile("drives/c/gZORVStore/GPSData/2024-05-01/DEV1-a.dat", std::string(72, 'r'));
  for (const std::string setting : {"0", "70000", "free"}) {
    SCOPED_TRACE(setting);
    // Taken right before the start: a port found free long before may be
    // another test's by then.
    const std::string port = std::to_string(FreeLoopbackPort());
    const std::string url = "http://127.0.0.1:" + port + "/gps/2024-05-01/DEV1-a.dat";
    const bool listens = setting == "free";
    fs::remove_all(root.ProgramDir() + "/Log");
    root.WriteFile("database.ini", "[HTTP]\nPort=" + (listens ? port : setting) + "\n");
    // The main loop feeds the watchdog once everything has started.
    const std::string record = root.Native("watchdog.txt");
    fs::remove(record);
    KelvaneProcess kelvane(root, {"-debug"}, {"HESTREL_RECORD=" + record}, false);
    ASSERT_TRUE(WaitFor([&] { return ReadFileText(record).find("WATCHDOG_FeedThrdDog") != std::string::npos; },
                        10s));
    const httptest::CurlReply reply = httptest::Curl(url);
    if (listens) {
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.body, std::string(72, 'r'));
    } else {
      EXPECT_EQ(reply.exitCode, 7) << "connection refused";
    }
    kelvane.Signal(SIGTERM);
    EXPECT_EQ(kelvane.WaitExit(20s), 0) << kelvane.Output();
    ExpectCleanRun();
    // The log is whole after a clean exit.
    EXPECT_EQ(LogHas("CHttpTransport::Start, listening on 127.0.0.1:" + port), listens);
    EXPECT_EQ(LogHas("CHttpTransport::Stop, stopped"), listens);
    EXPECT_EQ(LogHas("[HTTP] Port 70000 is no port"), setting == "70000");
  }
}

// SIGTERM ends the program within seconds whatever HTTP clients hold: slow
// senders, websockets, a reply nobody reads and a FIFO named like a day file.
TEST_F(KelvaneProgramTest, StopsPromptlyWhateverHttpClientsHold) {
  root.WriteFile("drives/c/gZORVStore/GPSData/2024-05-01/DEV1-a.dat", std::string(72, 'r'));
  root.WriteFile("drives/c/gZORVStore/GPSData/2024-05-01/DEV2-big.dat",
                 std::string(200000 * 72, 'b'));  // more than the socket buffers hold
  ASSERT_EQ(::mkfifo(root.Native("drives/c/gZORVStore/GPSData/2024-05-01/DEV3-fifo.dat").c_str(), 0644), 0);
  const uint16_t port = FreeLoopbackPort();
  root.WriteFile("database.ini", "[HTTP]\nPort=" + std::to_string(port) + "\n");
  KelvaneProcess kelvane(root, {"-debug"}, {}, false);
  ASSERT_TRUE(WaitFor([&] { return LogHas("CHttpTransport::Start, listening"); }, 10s));

  std::vector<std::unique_ptr<httptest::RawClient>> clients;
  const auto open = [&](const std::string& bytes) {
    clients.push_back(std::make_unique<httptest::RawClient>(port));
    clients.back()->Send(bytes);
  };
  for (int i = 0; i < 500; ++i) open("GET /gps/2024-05-01/DEV1-a.dat HTTP/1.1\r\nHo");
  for (int i = 0; i < 20; ++i)
    open("GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: a2V5\r\n\r\n");
  open("GET /gps/2024-05-01/DEV2-big.dat HTTP/1.1\r\nHost: k\r\n\r\n");
  open("GET /gps/2024-05-01/DEV3-fifo.dat HTTP/1.1\r\nHost: k\r\n\r\n");
  EXPECT_EQ(httptest::Curl("http://127.0.0.1:" + std::to_string(port) + "/gps/2024-05-01/DEV1-a.dat",
                           {"--max-time", "5"})
                .body,
            std::string(72, 'r'));

  kelvane.Signal(SIGTERM);
  EXPECT_EQ(kelvane.WaitExit(10s), 0) << kelvane.Output();
  ExpectCleanRun();
}

// Rebuilds held by a MongoDB server that answers nothing are cut short by
// the stop: the program exits promptly and cleanly, and when the server
// answers again during the exit, nothing the program has freed is used (the
// sanitizer builds would report it and fail the exit).
TEST_F(KelvaneProgramTest, StopsCleanlyWithRebuildsHeldByAFrozenMongoDB) {
  MongoTestServer mongo(kelvanetest::kDefaultUser, kelvanetest::kDefaultPassword);
  ASSERT_TRUE(mongo.Start());
  const uint16_t port = FreeLoopbackPort();
  root.WriteFile("database.ini",
                 kelvanetest::MongoIni(mongo.Port()) + "[HTTP]\nPort=" + std::to_string(port) + "\n");
  KelvaneProcess kelvane(root, {"-debug"}, {}, false);
  ASSERT_TRUE(WaitFor([&] { return LogHas("CHttpTransport::Start, listening"); }, 10s));

  mongo.Freeze();
  std::vector<std::unique_ptr<httptest::RawClient>> rebuilds;
  for (int i = 0; i < 6; ++i) {  // more than there are rebuild threads
    rebuilds.push_back(std::make_unique<httptest::RawClient>(port));
    rebuilds.back()->Send("GET /gps/2024-06-01/DEV1-x.json HTTP/1.1\r\nHost: k\r\n\r\n");
  }
  ASSERT_TRUE(WaitFor([&] { return CountOccurrences(Log(), "QueryAlarm, DevNo:DEV1") >= 4; }, 10s));
  const auto stopping = std::chrono::steady_clock::now();
  kelvane.Signal(SIGTERM);
  // The server answers again while the program ends: its main thread has
  // stopped everything, the global objects go next.
  ASSERT_TRUE(WaitFor([&] { return LogHas("xDataServerThread::Execute leave"); }, 10s));
  mongo.Thaw();
  EXPECT_EQ(kelvane.WaitExit(10s), 0) << kelvane.Output();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 8s);
  ExpectCleanRun();
  // No rebuild was left running past the listener's stop.
  EXPECT_FALSE(LogHas("rebuilds still waiting for MongoDB are given up")) << Log();
}

}  // namespace
