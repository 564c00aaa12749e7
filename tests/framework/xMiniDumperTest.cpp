#include "framework/xMiniDumper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/TempPlatformRoot.h"
#include "tests/support/TestFiles.h"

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

// Runs the crash program from the temporary platform root, its standard
// output into `output` when one is given; returns the signal that ended it,
// or -1 (its exit status in `exitStatus`).
int RunCrashChild(const TempPlatformRoot& root, const std::vector<std::string>& args,
                  const std::string& output = "", int* exitStatus = nullptr) {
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
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!output.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  if (exitStatus != nullptr) *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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

// The process log and the console hand their lines to writer threads; a
// crash must not lose what they still hold.
TEST(xMiniDumperTest, CrashWritesOutTheBufferedLogAndConsoleLines) {
  std::string expected = "before the crash\r\n";
  for (int i = 0; i < 100; ++i) {
    expected += "buffered line " + std::string(i < 10 ? "00" : "0") + std::to_string(i) + "\r\n";
  }
  // The child runs again (a few times at most) when its writers happened to
  // write everything before it crashed.
  for (int attempt = 0; attempt < 5; ++attempt) {
    TempPlatformRoot root("Kelvane");
    const std::string console = root.Native("console.txt");
    int exitStatus = -1;
    const int signal = RunCrashChild(root, {"log"}, console, &exitStatus);
    if (signal == -1 && exitStatus == 3) continue;
    ASSERT_EQ(signal, SIGSEGV) << "exit status " << exitStatus;

    // Each line: "[yyyy-mm-dd hh:mi:ss ms][thread] text\r\n"; the texts in order.
    for (const std::string& text :
         {ReadFilesBelow(root.Native("Kelvane/Log/Kelvane")), ReadFileText(console)}) {
      std::string texts;
      for (const std::string& line : SplitLines(text)) {
        if (line.find("Application [kelvane.txt]") != std::string::npos) continue;
        const size_t start = line.find("] ", 26);
        ASSERT_NE(start, std::string::npos) << line;
        texts += line.substr(start + 2) + "\n";
      }
      EXPECT_EQ(texts, expected);
    }
    EXPECT_EQ(fs::directory_iterator(root.Native("Kelvane/Mdump")) != fs::directory_iterator(),
              true)
        << "the report is written too";
    return;
  }
  GTEST_SKIP() << "the writers never held a line at the crash";
}

}  // namespace
