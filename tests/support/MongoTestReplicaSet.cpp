#include "tests/support/MongoTestReplicaSet.h"

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <cstdlib>
#include <sstream>
#include <utility>

#include "tests/support/WaitFor.h"

namespace {

// Runs one command on the member a direct URI names; false (with the
// driver's error in `message`) when it fails. The reply goes to `reply`,
// which the caller destroys.
bool MemberCommand(const std::string& uri, const char* json, bson_t* reply, std::string& message)
{
    bson_error_t error;
    bson_t* command = bson_new_from_json(reinterpret_cast<const uint8_t*>(json), -1, &error);
    mongoc_client_t* client = command ? mongoc_client_new(uri.c_str()) : nullptr;
    const bool ok = client && mongoc_client_command_simple(client, "admin", command, nullptr, reply, &error);
    if (!client) bson_init(reply);
    if (!ok) message = client ? error.message : "bad command or URI";
    if (client) mongoc_client_destroy(client);
    if (command) bson_destroy(command);
    return ok;
}

}  // namespace

MongoTestReplicaSet::MongoTestReplicaSet()
{
    mongoc_init();
}

MongoTestReplicaSet::MongoTestReplicaSet(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password))
{
    mongoc_init();
}

MongoTestReplicaSet::~MongoTestReplicaSet()
{
    Stop();
}

bool MongoTestReplicaSet::Start(int members)
{
    if (IsRunning()) return true;

    const std::string script = std::string(ZORV_SOURCE_DIR) + "/tests/mongoserver/server.js";
    std::vector<std::string> args = {"--replset", kSetName, "--members", std::to_string(members)};
    if (!user_.empty()) {
        args.push_back("--user");
        args.push_back(user_ + ":" + password_);
    }
    const std::string line = process_.Start(script, args);
    std::istringstream words(line);
    std::string word;
    words >> word;
    ports_.clear();
    unsigned long port = 0;
    while (word == "listening" && words >> port && port > 0 && port <= 65535) ports_.push_back(static_cast<uint16_t>(port));
    if (static_cast<int>(ports_.size()) != members) {
        Stop();
        ADD_FAILURE() << "MongoTestReplicaSet: " << script << " did not start " << members
                      << " members (its first line: \"" << line
                      << "\"); were its packages installed with `npm ci` in tests/mongoserver?";
        return false;
    }
    return true;
}

void MongoTestReplicaSet::Stop()
{
    process_.Stop();
}

std::string MongoTestReplicaSet::SeedList() const
{
    std::string list;
    for (size_t i = 0; i < ports_.size(); ++i) {
        if (i) list += ",";
        list += "127.0.0.1";
        if (i + 1 < ports_.size()) list += ":" + std::to_string(ports_[i]);
    }
    return list;
}

std::string MongoTestReplicaSet::Uri() const
{
    const std::string login = user_.empty() ? "" : user_ + ":" + password_ + "@";
    return "mongodb://" + login + SeedList() + ":" + std::to_string(LastPort()) + "/" +
           (user_.empty() ? "" : "?authSource=admin");
}

std::string MongoTestReplicaSet::MemberUri(int i) const
{
    const std::string host = "127.0.0.1:" + std::to_string(ports_.at(static_cast<size_t>(i)));
    if (user_.empty()) return "mongodb://" + host + "/?directConnection=true";
    return "mongodb://" + user_ + ":" + password_ + "@" + host + "/?directConnection=true&authSource=admin";
}

bool MongoTestReplicaSet::StepDown(int electionMs, int next, StepDownMode mode)
{
    std::string command = "{\"zorvTestControl\": 1, \"stepDown\": true, \"electionMs\": " + std::to_string(electionMs);
    if (next >= 0) command += ", \"next\": " + std::to_string(next);
    if (mode == StepDownMode::kKeepConnections) command += ", \"keepConnections\": true";
    command += "}";
    // Sent to a member that stays, so that its connection is not one the
    // step-down closes.
    const int primary = Primary();
    const int via = primary < 0 ? 0 : (primary + 1) % static_cast<int>(ports_.size());
    bson_t reply;
    std::string message = "the set does not run";
    const bool ok = IsRunning() && MemberCommand(MemberUri(via), command.c_str(), &reply, message);
    if (IsRunning()) bson_destroy(&reply);
    if (!ok) ADD_FAILURE() << "MongoTestReplicaSet: step-down refused: " << message;
    return ok;
}

int MongoTestReplicaSet::Primary() const
{
    if (!IsRunning()) return -1;
    // hello needs no login; member 0 tells which member is primary.
    bson_t reply;
    std::string message;
    int primary = -1;
    const std::string uri = "mongodb://127.0.0.1:" + std::to_string(ports_[0]) + "/?directConnection=true";
    bson_iter_t it;
    if (MemberCommand(uri, R"({"hello": 1})", &reply, message) && bson_iter_init_find(&it, &reply, "primary") &&
        BSON_ITER_HOLDS_UTF8(&it)) {
        const std::string host = bson_iter_utf8(&it, nullptr);
        for (size_t i = 0; i < ports_.size(); ++i) {
            if (host == "127.0.0.1:" + std::to_string(ports_[i])) primary = static_cast<int>(i);
        }
    }
    bson_destroy(&reply);
    return primary;
}

bool MongoTestReplicaSet::WaitForPrimary(int i, std::chrono::milliseconds limit) const
{
    return WaitFor([&] { return Primary() == i; }, limit);
}
