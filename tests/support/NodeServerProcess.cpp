#include "tests/support/NodeServerProcess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// How long node may take to load a server and bind its ports.
constexpr auto kStartTimeout = std::chrono::seconds(30);

// Reads the child's stdout until its first line is complete, the child
// closes it, or the deadline passes.
std::string ReadFirstLine(int fd)
{
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (text.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char buf[256];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    return text.substr(0, text.find('\n'));
}

}  // namespace

NodeServerProcess::~NodeServerProcess()
{
    Stop();
}

std::string NodeServerProcess::Start(const std::string& script, const std::vector<std::string>& args)
{
    Stop();
    std::vector<std::string> words = {"node", script};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    // Close-on-exec pipes, so that no other child of this process inherits
    // the write end of the server's stdin and keeps it alive.
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "NodeServerProcess: pipe: " << std::strerror(errno);
        return "";
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "NodeServerProcess: pipe: " << std::strerror(errno);
        close(in[0]);
        close(in[1]);
        return "";
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
        ADD_FAILURE() << "NodeServerProcess: cannot run node: " << std::strerror(rc);
        close(in[1]);
        close(out[0]);
        return "";
    }
    pid_ = pid;
    stdinFd_ = in[1];

    const std::string line = ReadFirstLine(out[0]);
    close(out[0]);
    if (line.empty()) Stop();
    return line;
}

void NodeServerProcess::Freeze()
{
    if (IsRunning()) kill(pid_, SIGSTOP);
}

void NodeServerProcess::Thaw()
{
    if (IsRunning()) kill(pid_, SIGCONT);
}

void NodeServerProcess::Stop()
{
    if (!IsRunning()) return;
    if (stdinFd_ >= 0) close(stdinFd_);
    stdinFd_ = -1;
    Thaw();
    kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}
