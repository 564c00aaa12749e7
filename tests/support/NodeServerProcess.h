// NodeServerProcess: one of the project's test servers written for Node.js
// (node <script> <args>...) run as a child of the test program. The child's
// first line of output tells how it came up (the test servers print their
// ports there); its standard input is a pipe that only this object holds,
// so the child, which exits when that pipe closes, ends with this process.
// Not thread-safe: create, start and stop it from one thread.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

class NodeServerProcess {
public:
    NodeServerProcess() = default;
    ~NodeServerProcess();

    NodeServerProcess(const NodeServerProcess&) = delete;
    NodeServerProcess& operator=(const NodeServerProcess&) = delete;

    // Runs node with the script and arguments and returns the first line the
    // script printed, without its newline. An empty line when node could not
    // be run (a test failure tells why) or printed nothing in time; the child
    // is stopped then.
    std::string Start(const std::string& script, const std::vector<std::string>& args);

    // Ends the child and waits for it. Nothing when it does not run.
    void Stop();

    bool IsRunning() const { return pid_ > 0; }

    // SIGSTOP and SIGCONT: a frozen server accepts connections (the kernel
    // does) but answers nothing, as a hung server does. Stop() thaws it first.
    void Freeze();
    void Thaw();

private:
    pid_t pid_ = -1;
    int stdinFd_ = -1;  // write end of the child's standard input
};
