// One of the programs (Kelvane, Trossel) run as a child process from a
// temporary platform root: the built program and its libraries are copied
// into <root>/<program>/, the child starts there with the test's environment
// (ZORV_DRIVES of the root) plus the given variables, without NOTIFY_SOCKET
// unless given and without the MongoDB driver's shared-memory counters, its output goes to a file of its own below the root, and its
// standard input is a pipe or /dev/null. A child still running at
// destruction is killed. Header only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/BuildOutput.h"
#include "tests/support/TempPlatformRoot.h"
#include "tests/support/TestFiles.h"
#include "tests/support/WaitFor.h"

extern char** environ;

class ProgramProcess {
 public:
  // Copies build/dist/<program>/* into <root>/<program>/.
  static void Install(const TempPlatformRoot& root, const std::string& program) {
    const std::filesystem::path dir = root.Native(program);
    std::filesystem::create_directories(dir);
    for (const auto& entry : std::filesystem::directory_iterator(DistDir(program))) {
      std::filesystem::copy(entry.path(), dir / entry.path().filename(),
                            std::filesystem::copy_options::overwrite_existing);
    }
  }

  ProgramProcess(const TempPlatformRoot& root, const std::string& name,
                 const std::vector<std::string>& args,
                 const std::vector<std::string>& extraEnvironment, bool pipeInput)
      : output_(root.Native(name + "-output-" + std::to_string(NextNumber()) + ".txt")) {
    signal(SIGPIPE, SIG_IGN);  // writing to a child that has ended fails instead
    const std::string dir = root.Native(name);
    const std::string program = dir + "/" + name;
    std::vector<std::string> argStore{program};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<std::string> envStore;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0) envStore.push_back(*e);
    }
    // The MongoDB driver's shared-memory counters off: a child killed with -9
    // leaves its /dev/shm file behind, and a later child given the same pid
    // would print a warning among the console lines that tests read.
    envStore.push_back("MONGOC_DISABLE_SHM=1");
    envStore.insert(envStore.end(), extraEnvironment.begin(), extraEnvironment.end());
    std::vector<char*> argv = Pointers(argStore);
    std::vector<char*> envp = Pointers(envStore);

    int input[2] = {-1, -1};
    if (pipeInput && pipe2(input, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      const int in = pipeInput ? input[0] : open("/dev/null", O_RDONLY);
      const int out = open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || out < 0 || chdir(dir.c_str()) != 0) _exit(126);
      dup2(in, 0);
      dup2(out, 1);
      dup2(out, 2);
      execve(program.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    if (pipeInput) {
      close(input[0]);
      input_ = input[1];
    }
  }

  ~ProgramProcess() {
    CloseInput();
    if (Running()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  bool Started() const { return pid_ > 0; }

  void Write(const std::string& text) {
    if (input_ >= 0 && write(input_, text.data(), text.size()) < 0) CloseInput();
  }
  // Bytes written to the child's input that it has not read yet.
  int PendingInput() const {
    int pending = 0;
    if (input_ < 0 || ioctl(input_, FIONREAD, &pending) != 0) return -1;
    return pending;
  }
  void CloseInput() {
    if (input_ >= 0) close(input_);
    input_ = -1;
  }
  void Signal(int signalNumber) {
    if (Running()) kill(pid_, signalNumber);
  }

  // True while the child has not ended (reaps it when it has).
  bool Running() {
    if (pid_ <= 0 || exited_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    exited_ = true;
    status_ = status;
    return false;
  }

  // The exit code once the child has ended within `limit`; -1000 when it did
  // not end, -<signal> when a signal ended it.
  int WaitExit(std::chrono::milliseconds limit) {
    if (!WaitFor([&] { return !Running(); }, limit)) return -1000;
    if (WIFSIGNALED(status_)) return -WTERMSIG(status_);
    return WEXITSTATUS(status_);
  }

  // What the child printed so far.
  std::string Output() const { return ReadFileText(output_); }
  // The file that takes the child's output.
  const std::string& OutputPath() const { return output_; }
  pid_t Pid() const { return pid_; }

 private:
  static int NextNumber() {
    static int number = 0;
    return ++number;
  }

  static std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) pointers.push_back(&text[0]);
    pointers.push_back(nullptr);
    return pointers;
  }

  std::string output_;
  pid_t pid_ = -1;
  int input_ = -1;
  bool exited_ = false;
  int status_ = 0;
};
