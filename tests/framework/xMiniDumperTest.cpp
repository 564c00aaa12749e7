#include "framework/xMiniDumper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/TempPlatformRoot.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

TEST(xMiniDumperTest, ParseInstanceIndex) {
  struct Case {
    std::vector<std::wstring> args;
    int index;
  };
  const Case cases[] = {
      {{L"Kelvane", L"/instanceindex=3"}, 3},
      {{L"Kelvane", L"/instanceindex=-2"}, 0},
      {{L"Kelvane", L"-debug"}, 0},
      {{L"Kelvane", L"x/instanceindex=3"}, 0},
      {{L"Kelvane", L"x/instanceindex=3", L"/instanceindex=4"}, 0},  // the first one counts
      {{L"/instanceindex=5"}, 0},                                     // one argument only
  };
  for (const Case& c : cases) {
    EXPECT_EQ(xMiniDumper::ParseInstanceIndex(c.args), c.index) << c.args.back().size();
  }
}

// True when `name` is `base` followed by "_yyyy_mm_dd hh-mi-ss.dmp".
bool IsDumpName(const std::string& name, const std::string& base) {
  const std::string shape = "_####_##_## ##-##-##.dmp";  // '#' stands for a digit
  if (name.size() != base.size() + shape.size() || name.compare(0, base.size(), base) != 0) {
    return false;
  }
  for (size_t i = 0; i < shape.size(); ++i) {
    const char c = name[base.size() + i];
    if (shape[i] == '#' ? (c < '0' || c > '9') : c != shape[i]) return false;
  }
  return true;
}

// Runs the crash program from the temporary platform root; returns the
// signal that ended it, or -1.
int RunCrashChild(const TempPlatformRoot& root, const std::vector<std::string>& args) {
  std::vector<std::string> words = {ZORV_CRASH_CHILD};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  std::vector<std::string> environment = {"ZORV_CRASH_MODULE_PATH=" + root.ProgramDir() +
                                          "/Kelvane"};
  for (char** entry = environ; *entry != nullptr; ++entry) environment.push_back(*entry);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(&entry[0]);
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

TEST(xMiniDumperTest, CrashWritesOneReportUnderMdump) {
  struct Case {
    std::vector<std::string> args;
    const char* logIni;  // content of LOG.INI, or null for none
    int signal;
    const char* baseName;
    const char* levelLine;
  };
  const Case cases[] = {
      {{"segv"}, nullptr, SIGSEGV, "Kelvane", "Dump level: 2\n"},
      {{"segv", "/instanceindex=2"}, "[LOG]\nDUMP_LEVEL=0\n", SIGSEGV, "Kelvane_2",
       "Dump level: 0\n"},
      {{"abort"}, "[LOG]\nLEVEL=1\n", SIGABRT, "Kelvane", "Dump level: 2\n"},
      // Worker threads have a stack of their own for the handler.
      {{"overflow"}, nullptr, SIGSEGV, "Kelvane", "Dump level: 2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    TempPlatformRoot root("Kelvane");
    if (c.logIni != nullptr) root.WriteFile("Kelvane/LOG.INI", c.logIni);
    ASSERT_EQ(RunCrashChild(root, c.args), c.signal);

    std::vector<fs::path> dumps;
    for (const auto& entry : fs::directory_iterator(root.Native("Kelvane/Mdump"))) {
      dumps.push_back(entry.path());
    }
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_TRUE(IsDumpName(dumps[0].filename().string(), c.baseName)) << dumps[0];
    const std::string report = root.ReadFile("Kelvane/Mdump/" + dumps[0].filename().string());
    const std::string signalName = c.signal == SIGSEGV ? "(SIGSEGV)" : "(SIGABRT)";
    const std::string signalLine = "Signal: " + std::to_string(c.signal) + " " + signalName;
    EXPECT_NE(report.find(signalLine), std::string::npos) << report.substr(0, 400);
    EXPECT_NE(report.find(c.levelLine), std::string::npos) << report.substr(0, 400);
    EXPECT_NE(report.find("Backtrace:\n"), std::string::npos);
    EXPECT_NE(report.find("Memory map:\n"), std::string::npos);
  }
}

}  // namespace
