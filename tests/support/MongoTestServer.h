// MongoTestServer: runs the project's in-memory MongoDB wire-protocol server
// (node tests/mongoserver/server.js) on a loopback port for one test program,
// with or without a user. The server keeps its data only while it runs, so a
// Stop() and Start() gives an empty server on the same port.
//
// The server exits by itself when this process dies, because it watches the
// pipe to its standard input, which only this object holds.
// Not thread-safe: create, start and stop it from one thread.
#pragma once

#include <cstdint>
#include <string>

#include "tests/support/NodeServerProcess.h"

class MongoTestServer {
public:
    // No user: every client is trusted.
    MongoTestServer();
    // One user, known to every database; clients authenticate with
    // SCRAM-SHA-256 or SCRAM-SHA-1.
    MongoTestServer(std::string user, std::string password);
    ~MongoTestServer();

    MongoTestServer(const MongoTestServer&) = delete;
    MongoTestServer& operator=(const MongoTestServer&) = delete;

    // Starts the server and waits until it listens: on a free port the first
    // time, on the same port after Stop(). True when it listens; false (with
    // a test failure telling why) when it could not be started. True at once
    // when it already runs.
    bool Start();

    // Stops the server and waits for its process to end. Nothing when it
    // does not run.
    void Stop();

    bool IsRunning() const { return process_.IsRunning(); }

    // Stops the server's process (SIGSTOP) and lets it go on (SIGCONT): a
    // frozen server accepts connections (the kernel does) but answers
    // nothing, as a hung server does. Stop() thaws it first.
    void Freeze() { process_.Freeze(); }
    void Thaw() { process_.Thaw(); }

    // The port, 0 before the first successful Start().
    uint16_t Port() const { return port_; }

    // "mongodb://user:password@127.0.0.1:<port>/?authSource=admin", or
    // "mongodb://127.0.0.1:<port>/" without a user.
    std::string Uri() const;

    const std::string& User() const { return user_; }
    const std::string& Password() const { return password_; }

private:
    std::string user_;
    std::string password_;
    uint16_t port_ = 0;
    NodeServerProcess process_;
};
