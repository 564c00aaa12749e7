#include "framework/xService.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "framework/xThread.h"
#include "tests/support/NotifySocket.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempPlatformRoot.h"
#include "tests/support/TestFiles.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(xServiceTest, RunOutsideTheServiceManagerFails) {
  ScopedEnv notify("NOTIFY_SOCKET", nullptr);
  xService service;
  service.SetServiceName(L"ZorvTest");
  service.SetDisplayName(L"ZorvTest");
  EXPECT_FALSE(service.Run());
  EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
}

TEST(xServiceTest, InstallWritesUnitAndRemoveDeletesIt) {
  struct Case {
    DWORD startType;
    bool enabled;
  };
  const Case cases[] = {{SERVICE_DEMAND_START, false}, {SERVICE_AUTO_START, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.startType);
    TempPlatformRoot root("Kelvane");
    const std::string units = root.Native("units");
    fs::create_directories(units);
    ScopedEnv unitDir("ZORV_UNIT_DIR", units.c_str());
    const std::string unitPath = units + "/Kelvane.service";
    const std::string wantsLink = units + "/multi-user.target.wants/Kelvane.service";

    xService service;
    service.SetServiceName(L"Kelvane");
    service.SetDisplayName(L"Kelvane");
    service.SetDescription(L"Process request to database.");
    ASSERT_TRUE(service.Install(c.startType));
    const std::string unit = ReadFileText(unitPath);
    EXPECT_NE(unit.find("\nType=notify\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nDescription=Process request to database.\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nExecStart=" + root.ProgramDir() + "/Kelvane\n"), std::string::npos)
        << unit;
    // The programs end with 1 after a clean run of the dispatcher.
    EXPECT_NE(unit.find("\nSuccessExitStatus=1\n"), std::string::npos) << unit;
    EXPECT_EQ(fs::is_symlink(wantsLink), c.enabled);
    if (c.enabled) {
      EXPECT_EQ(fs::read_symlink(wantsLink), unitPath);
    }

    EXPECT_FALSE(service.Install(c.startType));  // already there

    // Nothing runs it here, so it is deleted at once.
    EXPECT_TRUE(service.Remove());
    EXPECT_FALSE(fs::exists(unitPath));
    EXPECT_FALSE(fs::is_symlink(wantsLink));
    EXPECT_FALSE(service.Remove());
  }
}

TEST(xServiceTest, InstallFailsWithoutUnitDirectory) {
  TempPlatformRoot root("Kelvane");
  const std::string missing = root.Native("no-such-dir");
  ScopedEnv unitDir("ZORV_UNIT_DIR", missing.c_str());
  xService service;
  service.SetServiceName(L"Kelvane");
  EXPECT_FALSE(service.Install(SERVICE_DEMAND_START));
  EXPECT_FALSE(service.Remove());
}

// systemd starts the service once the network is up, in the program's
// directory (so that relative directories such as "GPSData\" resolve there),
// and restarts it after a crash but not after its designed exit status 1.
TEST(xServiceTest, UnitWaitsForTheNetworkRestartsAfterACrashAndRunsInItsDirectory) {
  TempPlatformRoot root("Kelvane");
  const std::string units = root.Native("units");
  fs::create_directories(units);
  ScopedEnv unitDir("ZORV_UNIT_DIR", units.c_str());
  xService service;
  service.SetServiceName(L"Kelvane");
  service.SetDisplayName(L"Kelvane");
  ASSERT_TRUE(service.Install(SERVICE_DEMAND_START));
  const std::string unit = ReadFileText(units + "/Kelvane.service");
  for (const std::string& line : std::vector<std::string>{
           "Wants=network-online.target", "After=network-online.target", "Restart=on-failure",
        "SuccessExitStatus=1", "WorkingDirectory=" + root.ProgramDir(), "Description=Kelvane"}) {
    EXPECT_NE(unit.find("\n" + line + "\n"), std::string::npos) << line << "\n" << unit;
  }
  EXPECT_TRUE(service.Remove());
}

// A failed install or remove used to be silent: nothing printed, exit status
// 0, and the event log line went to a syslog that a minimal machine may lack.
TEST(xServiceTest, FailedInstallAndRemoveArePrintedOnTheConsole) {
  TempPlatformRoot root("Kelvane");
  const std::string missing = root.Native("no-such-dir");
  ScopedEnv unitDir("ZORV_UNIT_DIR", missing.c_str());
  xService service;
  service.SetServiceName(L"Kelvane");
  testing::internal::CaptureStderr();
  const bool installed = service.Install(SERVICE_DEMAND_START);
  const bool removed = service.Remove();
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(installed);
  EXPECT_FALSE(removed);
  EXPECT_NE(printed.find("Failed to install the service Kelvane: the unit directory " + missing +
                         " does not exist\n"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("Failed to remove the service Kelvane: no unit file " + missing +
                         "/Kelvane.service\n"),
            std::string::npos)
      << printed;
}

// A worker that runs until it is stopped, or returns by itself when told to;
// once stopped it may take a while to end, as a final write pass does.
class Worker : public xThread {
 public:
  Worker(bool endsByItself, int stopMs) : m_endsByItself(endsByItself), m_stopMs(stopMs) {}
  void Execute() override {
    while (!m_endsByItself && !IsStopping()) SleepMs(20);
    std::this_thread::sleep_for(std::chrono::milliseconds(m_stopMs));
  }

 private:
  bool m_endsByItself;
  int m_stopMs;
};

TEST(xServiceTest, ServiceReportsItsStatesThroughTheNotifySocket) {
  struct Case {
    bool stopBySignal;
    int stopMs;  // how long the worker takes to end once stopped
    std::vector<std::string> states;
  };
  const Case cases[] = {
      {true, 0,
       {"SERVICE_START_PENDING", "SERVICE_RUNNING", "SERVICE_STOP_PENDING", "SERVICE_STOPPED"}},
      {false, 0, {"SERVICE_START_PENDING", "SERVICE_RUNNING", "SERVICE_STOPPED"}},
      // A long stop is reported every second, so systemd extends its time-out.
      {true, 2500,
       {"SERVICE_START_PENDING", "SERVICE_RUNNING", "SERVICE_STOP_PENDING", "SERVICE_STOP_PENDING",
        "SERVICE_STOP_PENDING", "SERVICE_STOPPED"}},
  };
  TempPlatformRoot root("Kelvane");
  const std::string socketPath = root.Native("notify");
  NotifySocket notify(socketPath);
  ASSERT_TRUE(notify.bound);
  ScopedEnv notifyEnv("NOTIFY_SOCKET", socketPath.c_str());

  for (const Case& c : cases) {
    SCOPED_TRACE(c.stopBySignal);
    SCOPED_TRACE(c.stopMs);
    Worker worker(!c.stopBySignal, c.stopMs);
    xService service;
    service.SetServiceName(L"ZorvTest");
    service.SetDisplayName(L"ZorvTest");
    service.SetWorkerThread(&worker);
    std::atomic<int> result{-1};
    std::thread dispatcher([&] { result = service.Run() ? 1 : 0; });

    std::vector<NotifyReport> reports;
    NotifyReport report;
    while (notify.Next(&report)) {
      reports.push_back(report);
      // SIGTERM is the stop control; the dispatcher waits for it on its thread.
      if (c.stopBySignal && report.state == "SERVICE_RUNNING") {
        pthread_kill(dispatcher.native_handle(), SIGTERM);
      }
      if (report.state == "SERVICE_STOPPED") break;
    }
    dispatcher.join();
    EXPECT_EQ(result, 1);
    ASSERT_EQ(reports.size(), c.states.size());
    for (size_t i = 0; i < reports.size(); ++i) EXPECT_EQ(reports[i].state, c.states[i]) << i;

    // Pending reports count on from the process's first, with a 3000 ms hint.
    const NotifyReport& start = reports.front();
    EXPECT_GE(start.checkPoint, 1u);
    EXPECT_EQ(start.waitHint, 3000u);
    EXPECT_NE(start.message.find("EXTEND_TIMEOUT_USEC=3000000"), std::string::npos);
    EXPECT_NE(reports[1].message.find("READY=1"), std::string::npos);
    EXPECT_EQ(reports[1].checkPoint, 0u);
    for (size_t i = 2; c.stopBySignal && i + 1 < reports.size(); ++i) {
      EXPECT_EQ(reports[i].checkPoint, start.checkPoint + i - 1) << i;
      EXPECT_EQ(reports[i].waitHint, 3000u) << i;
      EXPECT_NE(reports[i].message.find("STOPPING=1"), std::string::npos) << i;
      EXPECT_NE(reports[i].message.find("EXTEND_TIMEOUT_USEC=3000000"), std::string::npos) << i;
    }
    EXPECT_EQ(reports.back().checkPoint, 0u);
    EXPECT_EQ(reports.back().waitHint, 0u);
    EXPECT_TRUE(worker.IsStopping());
  }
}

}  // namespace
