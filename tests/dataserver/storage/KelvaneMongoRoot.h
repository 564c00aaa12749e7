// What the data server's MongoDB tests share: the test program's MongoDB test
// server (started on first use with the default [MongoDB] user), a platform
// root whose "..\database.ini" points [MongoDB] at a server, the settings
// object read from it and, on request, the client manager; and helpers that
// read stored documents back as canonical extended JSON (BsonJson.h) and
// send a test server a command of its own.
// Header-only; used from one thread.
#pragma once

#include <bson/bson.h>
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <memory>
#include <string>
#include <vector>

#include "dataserver/core/CServerConfig.h"
#include "dataserver/storage/CMongoDBManager.h"
#include "tests/dataserver/storage/BsonJson.h"
#include "tests/support/ConsoleCapture.h"
#include "tests/dataserver/storage/InsertRecorder.h"
#include "tests/support/MongoTestServer.h"
#include "tests/support/TempPlatformRoot.h"

namespace kelvanetest {

// The [MongoDB] user and password that the data server uses by default.
constexpr char kDefaultUser[] = "qgarQwjaa";
constexpr char kDefaultPassword[] = "wfnparcel7z";

// The server shared by the tests of one program; started again when a test
// stopped it (it then comes back empty).
inline MongoTestServer& SharedServer() {
  static MongoTestServer server(kDefaultUser, kDefaultPassword);
  if (!server.IsRunning()) {
    EXPECT_TRUE(server.Start());
  }
  return server;
}

// The [MongoDB] section of "..\database.ini" for a server (or, with `ip`
// a member list, for a replica set whose last member listens on `port`).
inline std::string MongoIni(uint16_t port, const std::string& user = kDefaultUser,
                            const std::string& password = kDefaultPassword,
                            const std::string& ip = "127.0.0.1") {
  return "[MongoDB]\nIP=" + ip + "\nPort=" + std::to_string(port) + "\nUser=" + user +
         "\nPassword=" + password + "\n";
}

// One data server's configuration for one test.
class KelvaneMongoRoot {
 public:
  KelvaneMongoRoot(uint16_t port, const std::string& user = kDefaultUser,
                   const std::string& password = kDefaultPassword) {
    root_.WriteFile("database.ini", MongoIni(port, user, password));
    config_ = std::make_unique<CServerConfig>();
  }
  // Against the shared server with the default user.
  KelvaneMongoRoot() : KelvaneMongoRoot(SharedServer().Port()) {}

  // Constructs the client manager (URI, driver, the six indexes).
  CMongoDBManager& StartManager() {
    manager_ = std::make_unique<CMongoDBManager>();
    return *manager_;
  }
  void StopManager() { manager_.reset(); }
  CMongoDBManager& Manager() { return *manager_; }
  const TempPlatformRoot& Root() const { return root_; }

 private:
  TempPlatformRoot root_{"Kelvane"};
  std::unique_ptr<CServerConfig> config_;
  std::unique_ptr<CMongoDBManager> manager_;
};

// Runs body with a borrowed client's collection.
template <typename Body>
void WithCollection(CMongoDBManager& manager, const char* database, const char* collection,
                    Body body) {
  tagMongoc_Client_S* client = manager.GetAClient();
  ASSERT_NE(client, nullptr);
  mongoc_collection_t* coll = manager.GetCollection(client, database, collection);
  body(coll);
  mongoc_collection_destroy(coll);
  manager.FreeAClient(client);
}

// Drops the data server's three databases.
inline void DropDatabases(CMongoDBManager& manager) {
  tagMongoc_Client_S* client = manager.GetAClient();
  ASSERT_NE(client, nullptr);
  for (const char* name : {"vehicle", "statistic", "devicesetting"}) {
    mongoc_database_t* database = mongoc_client_get_database(client->client, name);
    bson_error_t error;
    EXPECT_TRUE(mongoc_database_drop(database, &error)) << error.message;
    mongoc_database_destroy(database);
  }
  manager.FreeAClient(client);
}

// The stored documents matching filter, without "_id", as canonical JSON.
inline std::vector<std::string> FindAll(CMongoDBManager& manager, const char* database,
                                        const char* collection, const std::string& filter = "{}") {
  std::vector<std::string> found;
  WithCollection(manager, database, collection, [&](mongoc_collection_t* coll) {
    bson_t* query = Doc(filter);
    bson_t* options = Doc("{\"projection\": {\"_id\": 0}}");
    mongoc_cursor_t* cursor = manager.FindWithOpts(coll, query, options, nullptr);
    const bson_t* document;
    while (mongoc_cursor_next(cursor, &document)) found.push_back(Json(document));
    bson_error_t error;
    EXPECT_FALSE(mongoc_cursor_error(cursor, &error)) << error.message;
    mongoc_cursor_destroy(cursor);
    bson_destroy(query);
    bson_destroy(options);
  });
  return found;
}

// Runs a command on a server through a client of its own, which connects
// for it; for a server's set-up ahead of the data server's clients, such as
// the test server's {"zorvTestControl": 1, ...}. The test fails when the
// server refuses it.
inline void RunCommand(const std::string& uri, const char* database, const std::string& json) {
  mongoc_init();  // once per process, however often called
  mongoc_client_t* client = mongoc_client_new(uri.c_str());
  ASSERT_NE(client, nullptr) << uri;
  bson_t* command = Doc(json);
  bson_error_t error;
  EXPECT_TRUE(mongoc_client_command_simple(client, database, command, nullptr, nullptr, &error))
      << json << ": " << error.message;
  bson_destroy(command);
  mongoc_client_destroy(client);
}

inline int64_t CountAll(CMongoDBManager& manager, const char* database, const char* collection) {
  int64_t count = -2;
  WithCollection(manager, database, collection, [&](mongoc_collection_t* coll) {
    bson_t* query = Doc("{}");
    bson_error_t error;
    count = manager.Count(coll, query, &error);
    EXPECT_GE(count, 0) << error.message;
    bson_destroy(query);
  });
  return count;
}

}  // namespace kelvanetest
