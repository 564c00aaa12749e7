#include "tests/support/MongoTestServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>
#include <vector>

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
    std::vector<std::string> args = {"--port", std::to_string(port_)};
    if (!user_.empty()) {
        args.push_back("--user");
        args.push_back(user_ + ":" + password_);
    }
    const std::string line = process_.Start(script, args);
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

void MongoTestServer::Stop()
{
    process_.Stop();
}

std::string MongoTestServer::Uri() const
{
    const std::string host = "127.0.0.1:" + std::to_string(port_);
    if (user_.empty()) return "mongodb://" + host + "/";
    return "mongodb://" + user_ + ":" + password_ + "@" + host + "/?authSource=admin";
}
