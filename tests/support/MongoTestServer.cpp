#include "tests/support/MongoTestServer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace {

// How long node may take to load the server and bind its port.
constexpr auto kStartTimeout = std::chrono::seconds(30);

void CloseFd(int& fd)
{
    if (fd >= 0) close(fd);
    fd = -1;
}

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

MongoTestServer::MongoTestServer() = default;

MongoTestServer::MongoTestServer(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password))
{
}

MongoTestServer::~MongoTestServer()
{
    Stop();
}

bool MongoTestServer::Start()
{
    if (IsRunning()) return true;

    const std::string script = std::string(ZORV_SOURCE_DIR) + "/tests/mongoserver/server.js";
    std::vector<std::string> args = {"node", script, "--port", std::to_string(port_)};
    if (!user_.empty()) {
        args.push_back("--user");
        args.push_back(user_ + ":" + password_);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Close-on-exec pipes, so that no other child of this process inherits
    // the write end of the server's stdin and keeps it alive.
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "MongoTestServer: pipe: " << std::strerror(errno);
        return false;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "MongoTestServer: pipe: " << std::strerror(errno);
        close(in[0]);
        close(in[1]);
        return false;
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
        ADD_FAILURE() << "MongoTestServer: cannot run node: " << std::strerror(rc);
        close(in[1]);
        close(out[0]);
        return false;
    }
    pid_ = pid;
    stdinFd_ = in[1];

    const std::string line = ReadFirstLine(out[0]);
    close(out[0]);
    const std::string prefix = "listening ";
    unsigned long port = 0;
    if (line.compare(0, prefix.size(), prefix) == 0) port = std::strtoul(line.c_str() + prefix.size(), nullptr, 10);
    if (port == 0 || port > 65535) {
        Stop();
        ADD_FAILURE() << "MongoTestServer: " << script << " did not start (its first line: \"" << line
                      << "\"); were its packages installed with `npm ci` in tests/mongoserver?";
        return false;
    }
    port_ = static_cast<uint16_t>(port);
    return true;
}

void MongoTestServer::Freeze()
{
    if (IsRunning()) kill(pid_, SIGSTOP);
}

void MongoTestServer::Thaw()
{
    if (IsRunning()) kill(pid_, SIGCONT);
}

void MongoTestServer::Stop()
{
    if (!IsRunning()) return;
    CloseFd(stdinFd_);
    Thaw();
    kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

std::string MongoTestServer::Uri() const
{
    const std::string host = "127.0.0.1:" + std::to_string(port_);
    if (user_.empty()) return "mongodb://" + host + "/";
    return "mongodb://" + user_ + ":" + password_ + "@" + host + "/?authSource=admin";
}
