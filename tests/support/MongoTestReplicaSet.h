// MongoTestReplicaSet: the project's in-memory MongoDB test server run as a
// replica set (node tests/mongoserver/server.js --replset): one process, one
// loopback port per member, member 0 primary at the start. Members share no
// data, so a test reads each member to see where a write landed.
//
// StepDown() makes the primary step down as in an election: its client
// connections close (as before MongoDB 4.2) or stay open (as from 4.2 on),
// it answers writes with NotWritablePrimary, and after the election time
// another member becomes primary.
// Not thread-safe: create, start and stop it from one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/NodeServerProcess.h"

class MongoTestReplicaSet {
public:
    // The replica set's name, as its members report it (setName).
    static constexpr const char* kSetName = "zorvset";

    // No user: every client is trusted.
    MongoTestReplicaSet();
    // One user, known to every database of every member (SCRAM-SHA-256 or
    // SCRAM-SHA-1).
    MongoTestReplicaSet(std::string user, std::string password);
    ~MongoTestReplicaSet();

    MongoTestReplicaSet(const MongoTestReplicaSet&) = delete;
    MongoTestReplicaSet& operator=(const MongoTestReplicaSet&) = delete;

    // Starts a new set of `members` members on free ports and waits until
    // they listen. False (with a test failure telling why) when it could not
    // be started. Nothing when it already runs.
    bool Start(int members = 3);

    // Stops the set and waits for its process to end; its data is gone.
    void Stop();

    bool IsRunning() const { return process_.IsRunning(); }

    // The members' ports, in member order; empty before Start().
    const std::vector<uint16_t>& Ports() const { return ports_; }

    // The members as a [MongoDB] IP setting takes them: every member's
    // "127.0.0.1:<port>" but the last one's port, which goes to Port
    // (LastPort()): "127.0.0.1:p1,127.0.0.1:p2,127.0.0.1".
    std::string SeedList() const;
    uint16_t LastPort() const { return ports_.empty() ? 0 : ports_.back(); }

    // A URI with every member as a seed and the user, without a replicaSet
    // option: "mongodb://user:password@127.0.0.1:p1,...,127.0.0.1:pN/?authSource=admin".
    std::string Uri() const;

    // A direct connection to member i with the user, for reading that member
    // whatever its state: "mongodb://[user:password@]127.0.0.1:<port>/?directConnection=true[&authSource=admin]".
    std::string MemberUri(int i) const;

    // What a step-down does to the old primary's client connections.
    enum class StepDownMode {
        kCloseConnections,  // closed, as before MongoDB 4.2
        kKeepConnections,   // kept open, writes on them answered NotWritablePrimary (4.2 on)
    };

    // Steps the primary down through the server's control command; member
    // `next` (the one after the primary by default) becomes primary
    // electionMs later. True when the server took the command.
    bool StepDown(int electionMs, int next = -1, StepDownMode mode = StepDownMode::kCloseConnections);

    // The index of the member that is primary now, asked from the server;
    // -1 during an election (or when the server cannot be asked).
    int Primary() const;

    // Waits until member i is primary; false when it is not within limit.
    bool WaitForPrimary(int i, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    const std::string& User() const { return user_; }
    const std::string& Password() const { return password_; }

private:
    std::string user_;
    std::string password_;
    std::vector<uint16_t> ports_;
    NodeServerProcess process_;
};
