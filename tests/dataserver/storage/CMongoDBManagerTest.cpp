// The MongoDB client manager and its indexes, through the real driver against
// the MongoDB test server: the URI and its masked console line, the six
// indexes at every start, the unique last-route index, the client cache and
// its cap, the wrappers' null-argument rule, the second attempt of a write
// that failed on the network, a stop with the server frozen (idle clients
// closed, calls that it holds cut short), and what each write error of an
// insert makes of its document, in commands that fit the server's message
// size.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "dataserver/storage/CMongoDBManager.h"
#include "dataserver/storage/CMongoDocWriter.h"
#include "dataserver/storage/MongoIndexes.h"
#include "dataserver/storage/tagPathBatch.h"
#include "tests/dataserver/storage/KelvaneMongoRoot.h"
#include "tests/support/TcpSockets.h"
#include "tests/support/WaitFor.h"

namespace {

using namespace kelvanetest;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// "db.collection name keys [unique]" of every index but the _id one, in the
// order of the six collections.
std::vector<std::string> ListIndexes(CMongoDBManager& manager) {
  static const char* const kCollections[][2] = {
      {"vehicle", "drivingroute"},      {"vehicle", "drivinglastroute"},
      {"statistic", "taxistatistic"},   {"statistic", "taxilaststatistic"},
      {"vehicle", "devalarm"},          {"devicesetting", "parammeterset"}};
  std::vector<std::string> indexes;
  for (const auto& names : kCollections) {
    WithCollection(manager, names[0], names[1], [&](mongoc_collection_t* coll) {
      mongoc_cursor_t* cursor = mongoc_collection_find_indexes_with_opts(coll, nullptr);
      const bson_t* index;
      while (mongoc_cursor_next(cursor, &index)) {
        bson_iter_t iter;
        std::string name = bson_iter_init_find(&iter, index, "name") ? bson_iter_utf8(&iter, nullptr) : "";
        if (name == "_id_") continue;
        bson_t keys;
        uint32_t length = 0;
        const uint8_t* data = nullptr;
        if (bson_iter_init_find(&iter, index, "key")) bson_iter_document(&iter, &length, &data);
        std::string text = std::string(names[0]) + "." + names[1] + " " + name + " ";
        if (data != nullptr && bson_init_static(&keys, data, length)) text += Json(&keys);
        if (bson_iter_init_find(&iter, index, "unique") && bson_iter_as_bool(&iter)) text += " unique";
        indexes.push_back(text);
      }
      mongoc_cursor_destroy(cursor);
    });
  }
  return indexes;
}

std::string Index(const char* ns, const char* name, const char* keys, bool unique) {
  bson_t* document = Doc(keys);
  std::string text = std::string(ns) + " " + name + " " + Json(document) + (unique ? " unique" : "");
  bson_destroy(document);
  return text;
}

TEST(MongoIndexes, TheSixIndexesExistAfterEveryStart) {
  KelvaneMongoRoot root;
  DropDatabases(root.StartManager());
  root.StopManager();
  const std::vector<std::string> expected = {
      Index("vehicle.drivingroute", "devIDNO_1_datetime_-1_loc.lng_1_loc.lat_1",
            R"({"devIDNO": 1, "datetime": -1, "loc.lng": 1, "loc.lat": 1})", false),
      Index("vehicle.drivinglastroute", "devIDNO_1_date_-1", R"({"devIDNO": 1, "date": -1})", true),
      Index("statistic.taxistatistic", "date_-1", R"({"date": -1})", false),
      Index("statistic.taxilaststatistic", "date_-1", R"({"date": -1})", true),
      Index("vehicle.devalarm", "devIdno_1_date_-1", R"({"devIdno": 1, "date": -1})", true),
      Index("devicesetting.parammeterset", "devIdno_1", R"({"devIdno": 1})", true)};
  for (int start = 1; start <= 2; ++start) {
    ConsoleCapture console;
    CMongoDBManager& manager = root.StartManager();
    EXPECT_THAT(console.Containing("DoCommand Failed"), IsEmpty()) << "start " << start;
    EXPECT_THAT(ListIndexes(manager), ElementsAreArray(expected)) << "start " << start;
    root.StopManager();
  }
}

TEST(MongoIndexes, LastRouteKeepsOneDocumentPerDeviceAndDay) {
  KelvaneMongoRoot root;
  CMongoDBManager& manager = root.StartManager();
  DropDatabases(manager);
  CreateMongoIndexes();
  ConsoleCapture console;

  WithCollection(manager, "vehicle", "drivinglastroute", [&](mongoc_collection_t* coll) {
    bson_t* first = Doc(R"({"devIDNO": "13800000001", "date": "2026-12-12", "online": 1})");
    bson_t* second = Doc(R"({"devIDNO": "13800000001", "date": "2026-12-12", "online": 2})");
    EXPECT_TRUE(manager.InsertCollection(coll, first));
    EXPECT_TRUE(manager.InsertCollection(coll, second)) << "a stored key counts as inserted";
    bson_destroy(first);
    bson_destroy(second);
  });
  EXPECT_THAT(console.Containing("CMongoDBManager::InsertCollection Error = "),
              ElementsAre(HasSubstr("duplicate key error")));

  // An upsert whose selector misses the stored document would add a second
  // one for the same device and day: refused.
  tagMongoUpdate clash = {Doc(R"({"devIDNO": "13800000001", "date": "2026-12-12", "online": 5})"),
                          Doc(R"({"$set": {"speed": 3}})"), Doc(R"({"upsert": true})")};
  EXPECT_FALSE(CMongoDocWriter().UpdateOne("vehicle", "drivinglastroute", &clash));
  EXPECT_THAT(console.Containing("ReplaceCollection Error = "),
              ElementsAre(HasSubstr("duplicate key error")));
  // Selecting by device and day updates the stored document.
  tagMongoUpdate update = {Doc(R"({"devIDNO": "13800000001", "date": "2026-12-12"})"),
                           Doc(R"({"$set": {"online": 0}})"), Doc(R"({"upsert": true})")};
  EXPECT_TRUE(CMongoDocWriter().UpdateOne("vehicle", "drivinglastroute", &update));

  bson_t* expected = Doc(R"({"devIDNO": "13800000001", "date": "2026-12-12", "online": 0})");
  EXPECT_THAT(FindAll(manager, "vehicle", "drivinglastroute"), ElementsAre(Json(expected)));
  bson_destroy(expected);
}

TEST(MongoDBManagerUri, CredentialsArePercentEncodedAndThePasswordIsMasked) {
  struct Case {
    const char* user;
    const char* password;
    const char* uri;
    const char* shown;
  };
  // Nothing listens on port 1: every index creation fails and start-up goes on.
  const Case cases[] = {
      {"", "secret", "mongodb://127.0.0.1:1/?appname=kelvane",
       "mongodb://127.0.0.1:1/?appname=kelvane"},
      {"u", "", "mongodb://u:@127.0.0.1:1/?appname=kelvane",
       "mongodb://u:****@127.0.0.1:1/?appname=kelvane"},
      {"us er@x", "p@ss:w/rd%", "mongodb://us%20er%40x:p%40ss%3Aw%2Frd%25@127.0.0.1:1/?appname=kelvane",
       "mongodb://us%20er%40x:****@127.0.0.1:1/?appname=kelvane"},
      // Escapes already in the settings stand; a "%" that starts none is encoded.
      {"u%2bx", "p%40ss%zz%4", "mongodb://u%2bx:p%40ss%25zz%254@127.0.0.1:1/?appname=kelvane",
       "mongodb://u%2bx:****@127.0.0.1:1/?appname=kelvane"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    ConsoleCapture console;
    KelvaneMongoRoot root(1, c.user, c.password);
    CMongoDBManager& manager = root.StartManager();
    EXPECT_EQ(c.uri, manager.GetUri());
    EXPECT_THAT(console.Containing("CMongoDBManager::init, "),
                ElementsAre(HasSubstr(std::string("CMongoDBManager::init, ") + c.shown + "\n")));
    EXPECT_EQ(6u, console.Containing("CMongoDBManager DoCommand Failed: ").size());
    if (*c.password != '\0') {
      EXPECT_THAT(console.Lines(), Each(Not(HasSubstr(c.password))));
    }
  }
}

TEST(MongoDBManagerUri, PasswordWithReservedCharactersConnects) {
  struct Case {
    const char* password;  // the server's
    const char* setting;   // [MongoDB] Password
  };
  const Case cases[] = {{"p@ss:w/rd%", "p@ss:w/rd%"}, {"p@ss/1", "p%40ss%2F1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    MongoTestServer server("kelvane", c.password);
    ASSERT_TRUE(server.Start());
    ConsoleCapture console;
    KelvaneMongoRoot root(server.Port(), "kelvane", c.setting);
    CMongoDBManager& manager = root.StartManager();
    EXPECT_THAT(console.Containing("DoCommand Failed"), IsEmpty());
    EXPECT_THAT(console.Lines(), Each(Not(HasSubstr("p@ss"))));
    EXPECT_THAT(console.Lines(), Each(Not(HasSubstr(c.setting))));
    WithCollection(manager, "vehicle", "devalarm", [&](mongoc_collection_t* coll) {
      bson_t* alarm = Doc(R"({"devIdno": "A1", "date": "2026-12-12"})");
      EXPECT_TRUE(manager.InsertCollection(coll, alarm));
      bson_destroy(alarm);
    });
    EXPECT_EQ(1, CountAll(manager, "vehicle", "devalarm"));
  }
}

TEST(MongoClientCache, TwentyConcurrentBorrowersCreateTwentyClientsThenReuseThem) {
  KelvaneMongoRoot root;
  CMongoDBManager& manager = root.StartManager();
  ASSERT_EQ(1, manager.GetLiveCount()) << "the index creation's client stays cached";
  ConsoleCapture console;

  // Twenty threads that each hold a client until all twenty hold one.
  auto borrowTogether = [&manager] {
    std::mutex lock;
    std::condition_variable allBorrowed;
    int borrowed = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 20; ++i) {
      threads.emplace_back([&] {
        tagMongoc_Client_S* client = manager.GetAClient();
        EXPECT_NE(client, nullptr);
        std::unique_lock<std::mutex> guard(lock);
        ++borrowed;
        allBorrowed.notify_all();
        EXPECT_TRUE(allBorrowed.wait_for(guard, std::chrono::seconds(30),
                                         [&] { return borrowed == 20; }));
        guard.unlock();
        manager.FreeAClient(client);
      });
    }
    for (std::thread& thread : threads) thread.join();
  };

  borrowTogether();
  EXPECT_EQ(20, manager.GetLiveCount());
  std::vector<std::string> counts;
  for (const std::string& line : console.Containing("CMongoDBManager::GetAClient, mongo used num = "))
    counts.push_back(line.substr(line.find("num = ") + 6));
  std::sort(counts.begin(), counts.end(), [](const std::string& a, const std::string& b) {
    return std::stoi(a) < std::stoi(b);
  });
  std::vector<std::string> expected;
  for (int n = 2; n <= 20; ++n) expected.push_back(std::to_string(n) + "\n");
  EXPECT_THAT(counts, ElementsAreArray(expected));

  console.Clear();
  borrowTogether();
  EXPECT_EQ(20, manager.GetLiveCount());
  EXPECT_THAT(console.Lines(), IsEmpty()) << "cached clients are lent out silently";
}

TEST(MongoClientCache, LastClientGivenBackIsLentOutFirst) {
  KelvaneMongoRoot root;
  CMongoDBManager& manager = root.StartManager();
  tagMongoc_Client_S* first = manager.GetAClient();
  tagMongoc_Client_S* second = manager.GetAClient();
  ASSERT_NE(first, second);
  ASSERT_EQ(2, manager.GetLiveCount());
  manager.FreeAClient(first);
  manager.FreeAClient(second);
  ConsoleCapture console;
  EXPECT_EQ(second, manager.GetAClient());
  EXPECT_EQ(first, manager.GetAClient());
  EXPECT_EQ(2, manager.GetLiveCount());
  EXPECT_THAT(console.Lines(), IsEmpty());
  manager.FreeAClient(first);
  manager.FreeAClient(second);
}

TEST(MongoClientCache, ClientGivenBackWithTwoHundredAliveIsDestroyed) {
  KelvaneMongoRoot root;
  CMongoDBManager& manager = root.StartManager();
  std::vector<tagMongoc_Client_S*> clients;
  for (int i = 0; i < 200; ++i) clients.push_back(manager.GetAClient());
  ASSERT_EQ(200, manager.GetLiveCount());

  ConsoleCapture console;
  manager.FreeAClient(clients.back());
  clients.pop_back();
  EXPECT_EQ(199, manager.GetLiveCount());
  EXPECT_THAT(console.Lines(),
              ElementsAre(HasSubstr("CMongoDBManager::FreeAClient, mongodbclient: max state\n")));

  for (tagMongoc_Client_S* client : clients) manager.FreeAClient(client);
  EXPECT_EQ(199, manager.GetLiveCount()) << "below the cap every client is cached";
  EXPECT_EQ(1u, console.Lines().size());
}

TEST(MongoDBManagerWrappers, NullArgumentsFailWithoutACallOrALine) {
  KelvaneMongoRoot root;
  CMongoDBManager& manager = root.StartManager();
  ConsoleCapture console;
  WithCollection(manager, "vehicle", "drivingroute", [&](mongoc_collection_t* coll) {
    tagMongoUpdate noSelector = {nullptr, nullptr, nullptr};
    EXPECT_FALSE(manager.InsertCollection(coll, nullptr));
    EXPECT_FALSE(manager.InsertCollections(coll, nullptr, 3));
    EXPECT_FALSE(manager.ReplaceCollection(coll, nullptr));
    EXPECT_FALSE(manager.ReplaceCollections(coll, nullptr));
    EXPECT_FALSE(manager.ReplaceCollection(coll, &noSelector));
    EXPECT_EQ(nullptr, manager.Find(coll, nullptr, nullptr, nullptr));
  });
  EXPECT_THAT(console.Lines(), IsEmpty());
}

}  // namespace

namespace {

// Each write of the wrappers, on a borrowed client's collection.
struct Write {
  const char* name;
  std::function<bool(CMongoDBManager&, mongoc_collection_t*)> run;
};

bool UpdateWith(CMongoDBManager& manager, mongoc_collection_t* coll, bool many) {
  tagMongoUpdate update = {Doc(R"({"devIDNO": "d1", "date": "2019-10-10"})"),
                           Doc(R"({"$set": {"event": "status"}})"), Doc(R"({"upsert": true})")};
  const bool ok =
      many ? manager.ReplaceCollections(coll, &update) : manager.ReplaceCollection(coll, &update);
  for (bson_t* document : {update.selector, update.update, update.options}) bson_destroy(document);
  return ok;
}

const Write kWrites[] = {
    {"insert one",
     [](CMongoDBManager& manager, mongoc_collection_t* coll) {
       bson_t* document = Doc(R"({"n": 1})");
       const bool ok = manager.InsertCollection(coll, document);
       bson_destroy(document);
       return ok;
     }},
    {"insert many",
     [](CMongoDBManager& manager, mongoc_collection_t* coll) {
       bson_t* documents[500];
       for (bson_t*& document : documents) document = Doc(R"({"n": 1})");
       const bool ok = manager.InsertCollections(coll, const_cast<const bson_t**>(documents), 500);
       for (bson_t* document : documents) bson_destroy(document);
       return ok;
     }},
    {"update one", [](CMongoDBManager& manager,
                      mongoc_collection_t* coll) { return UpdateWith(manager, coll, false); }},
    {"update many", [](CMongoDBManager& manager,
                       mongoc_collection_t* coll) { return UpdateWith(manager, coll, true); }},
};

}  // namespace

// A connection that broke, as a server's restart breaks them, is found by
// the write that uses it. The driver itself looks at a connection only once
// it has been idle for a second, and a restart of the test server takes
// about that long, so the connection is broken here at once instead.
TEST(MongoDBManagerWrappers, WriteOnAConnectionThatBrokeIsTriedOnceMore) {
  InsertRecorder recorder;
  KelvaneMongoRoot root;
  CMongoDBManager& manager = root.StartManager();
  recorder.Install(manager);
  for (const Write& write : kWrites) {
    // The cached client has a connection to the emptied server, which then
    // breaks.
    DropDatabases(manager);
    ASSERT_EQ(1u, tcpsockets::ShutDownOwnConnectionsTo(SharedServer().Port())) << write.name;
    recorder.Clear();
    ConsoleCapture console;
    WithCollection(manager, "vehicle", "drivingroute", [&](mongoc_collection_t* coll) {
      EXPECT_TRUE(write.run(manager, coll)) << write.name;
    });
    EXPECT_THAT(console.Lines(), ElementsAre(HasSubstr(" Error = ")))
        << write.name << ": the first attempt failed on the broken connection";
    const size_t attempts = recorder.Inserts().size() + recorder.Updates().size();
    EXPECT_EQ(2u, attempts) << write.name;
    EXPECT_EQ(write.name == std::string("insert many") ? 500 : 1,
              CountAll(manager, "vehicle", "drivingroute"))
        << write.name;
  }
}

TEST(MongoDBManagerWrappers, WriteRefusedByTheServerIsNotTriedAgain) {
  InsertRecorder recorder;
  KelvaneMongoRoot root;
  CMongoDBManager& manager = root.StartManager();
  DropDatabases(manager);
  CreateMongoIndexes();
  recorder.Install(manager);
  WithCollection(manager, "vehicle", "drivinglastroute", [&](mongoc_collection_t* coll) {
    const bson_t* twice[] = {Doc(R"({"devIDNO": "d1", "date": "x"})"),
                             Doc(R"({"devIDNO": "d1", "date": "x"})")};
    ConsoleCapture console;
    EXPECT_FALSE(manager.InsertCollections(coll, twice, 2));
    EXPECT_THAT(console.Lines(), ElementsAre(HasSubstr("duplicate key error")));
    for (const bson_t* document : twice) bson_destroy(const_cast<bson_t*>(document));
  });
  EXPECT_THAT(recorder.Inserts(), ElementsAre(2u));
}

TEST(MongoDBManagerStop, NothingWaitsLongOnAFrozenServer) {
  MongoTestServer server;  // a server of its own: it is frozen
  ASSERT_TRUE(server.Start());
  KelvaneMongoRoot root(server.Port(), "", "");
  CMongoDBManager& manager = root.StartManager();
  // Three connected clients in the cache.
  std::vector<tagMongoc_Client_S*> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(manager.GetAClient());
    mongoc_collection_t* coll = manager.GetCollection(clients.back(), "vehicle", "drivingroute");
    bson_t* document = Doc(R"({"n": 1})");
    ASSERT_TRUE(manager.InsertCollection(coll, document));
    bson_destroy(document);
    mongoc_collection_destroy(coll);
  }
  for (tagMongoc_Client_S* client : clients) manager.FreeAClient(client);

  server.Freeze();
  const auto start = std::chrono::steady_clock::now();
  manager.BeginStop();
  EXPECT_EQ(0, manager.GetLiveCount()) << "the cached clients are closed";
  ConsoleCapture console;
  WithCollection(manager, "vehicle", "drivingroute", [&](mongoc_collection_t* coll) {
    bson_t* document = Doc(R"({"n": 2})");
    EXPECT_FALSE(manager.InsertCollection(coll, document));
    bson_destroy(document);
  });
  const auto write = std::chrono::steady_clock::now();
  root.StopManager();
  const auto end = std::chrono::steady_clock::now();
  server.Thaw();
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const auto writeMs = duration_cast<milliseconds>(write - start).count();
  const auto closeMs = duration_cast<milliseconds>(end - write).count();
  std::printf("frozen server: write given up after %lld ms, manager closed in %lld ms\n",
              static_cast<long long>(writeMs), static_cast<long long>(closeMs));
  // The driver's own socket time-out is five minutes.
  EXPECT_LT(writeMs, 10000);
  EXPECT_LT(closeMs, 2000);
}

// Calls that clients lent before the stop had sent when the server froze
// (the driver waits five minutes for an answer) are cut short
// STOP_TIMEOUT_MS into the stop, and the writes fail as passing, so that
// their callers keep them; those clients are not kept for reuse.
TEST(MongoDBManagerStop, CallsThatAFrozenServerHoldsAreCutShort) {
  MongoTestServer server;  // a server of its own: it is frozen
  ASSERT_TRUE(server.Start());
  KelvaneMongoRoot root(server.Port(), "", "");
  CMongoDBManager& manager = root.StartManager();
  struct Call {
    const char* what;
    std::function<bool(mongoc_collection_t*, tagMongoWriteFailure*)> run;  // true: written
  };
  const Call calls[] = {
      {"insert",
       [&](mongoc_collection_t* coll, tagMongoWriteFailure* failure) {
         bson_t* document = Doc(R"({"n": 3})");
         const bool ok = manager.InsertCollection(coll, document, failure);
         bson_destroy(document);
         return ok;
       }},
      {"update",
       [&](mongoc_collection_t* coll, tagMongoWriteFailure* failure) {
         tagMongoUpdate update = {Doc(R"({"n": 1})"), Doc(R"({"$set": {"m": 1}})"), nullptr};
         const bool ok = manager.ReplaceCollection(coll, &update, failure);
         bson_destroy(update.selector);
         bson_destroy(update.update);
         return ok;
       }},
      {"count",
       [&](mongoc_collection_t* coll, tagMongoWriteFailure* failure) {
         bson_t* query = Doc("{}");
         bson_error_t error;
         const bool ok = manager.Count(coll, query, &error) >= 0;
         failure->passing = true;
         bson_destroy(query);
         return ok;
       }},
  };
  const size_t n = sizeof(calls) / sizeof(calls[0]);
  // Connected clients, each on a thread of its own.
  std::vector<tagMongoc_Client_S*> clients;
  std::vector<mongoc_collection_t*> collections;
  for (size_t i = 0; i < n; ++i) {
    clients.push_back(manager.GetAClient());
    collections.push_back(manager.GetCollection(clients.back(), "vehicle", "drivingroute"));
    bson_t* document = Doc(R"({"n": 1})");
    ASSERT_TRUE(manager.InsertCollection(collections.back(), document));
    bson_destroy(document);
  }
  server.Freeze();
  std::vector<tagMongoWriteFailure> failures(n);
  std::vector<int> written(n, -1);
  std::atomic<size_t> ended{0};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      written[i] = calls[i].run(collections[i], &failures[i]) ? 1 : 0;
      ++ended;
    });
  }
  ASSERT_TRUE(WaitFor([&] { return tcpsockets::UnreadAt(server.Port()) == n; }));
  ConsoleCapture console;
  const auto start = std::chrono::steady_clock::now();
  manager.BeginStop();
  const bool cut = WaitFor([&] { return ended == n; }, 10s);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  server.Thaw();  // calls that were not cut finish
  for (std::thread& thread : threads) thread.join();
  std::printf("frozen server: blocked calls cut %lld ms into the stop\n",
              static_cast<long long>(ms));
  EXPECT_TRUE(cut) << ms << " ms";
  EXPECT_GE(ms, CMongoDBManager::STOP_TIMEOUT_MS - 100) << "given their time first";
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(written[i], 0) << calls[i].what;
    EXPECT_TRUE(failures[i].passing) << calls[i].what;
  }
  EXPECT_THAT(console.Containing("CMongoDBManager::BeginStop, "),
              ElementsAre(HasSubstr("3 clients cut short")));
  for (size_t i = 0; i < n; ++i) {
    mongoc_collection_destroy(collections[i]);
    manager.FreeAClient(clients[i]);
  }
  EXPECT_EQ(0, manager.GetLiveCount()) << "the clients cut short are destroyed";
}

namespace {

// Documents {"_id": first}, {"_id": first + 1}, ..., owned by the vector.
std::vector<BsonDocPtr> Numbered(int first, int count, size_t fillerBytes = 0) {
  std::vector<BsonDocPtr> documents;
  const std::string filler(fillerBytes, 'x');
  for (int i = 0; i < count; ++i) {
    bson_t* document = BCON_NEW("_id", BCON_INT32(first + i));
    if (fillerBytes > 0) BSON_APPEND_UTF8(document, "filler", filler.c_str());
    documents.push_back(document);
  }
  return documents;
}

// InsertDocuments with a borrowed client and its collection.
bool InsertWith(CMongoDBManager& manager, const char* collection,
                const std::vector<BsonDocPtr>& documents, tagMongoInsertResult* result) {
  tagMongoc_Client_S* client = manager.GetAClient();
  mongoc_collection_t* coll = manager.GetCollection(client, "vehicle", collection);
  const bool ok = manager.InsertDocuments(client, coll, documents.data(), documents.size(), result);
  mongoc_collection_destroy(coll);
  manager.FreeAClient(client);
  return ok;
}

std::vector<size_t> RefusedIndexes(const tagMongoInsertResult& result) {
  std::vector<size_t> indexes;
  for (const tagMongoWriteError& error : result.refused) indexes.push_back(error.index);
  return indexes;
}

}  // namespace

// What a per-document write error makes of its document: a duplicate of its
// own "_id" is written (told by the key pattern, or by the message where the
// server gives none), a duplicate on another index is refused, a passing
// code leaves it to be sent again. The other documents of the command are
// written. A passing write-concern error leaves the command's documents to
// be sent again; another counts them written.
TEST(MongoDBManagerInsertDocuments, EachWriteErrorSettlesItsOwnDocument) {
  struct Case {
    const char* name;
    std::string answer;  // the server's scripted answer to the command of three documents
    std::vector<size_t> unwritten;
    std::vector<size_t> refused;
  };
  auto second = [](const std::string& error) {
    return R"({"writeErrors": [{"index": 1, )" + error + "}]}";
  };
  const Case cases[] = {
      {"own _id by key pattern",
       second(R"("code": 11000, "keyPattern": {"_id": 1}, "keyValue": {"_id": 2}, "errmsg": "E11000 duplicate key error")"),
       {}, {}},
      {"other index by key pattern",
       second(R"("code": 11000, "keyPattern": {"devIDNO": 1}, "keyValue": {"devIDNO": "A"}, )"
              R"("errmsg": "E11000 duplicate key error collection: vehicle.x index: _id_ dup key")"),
       {}, {1}},
      {"own _id by message",
       second(R"("code": 11000, "errmsg": "E11000 duplicate key error collection: vehicle.x index: _id_ dup key: { _id: 2 }")"),
       {}, {}},
      {"other index by message",
       second(R"("code": 11000, "errmsg": "E11000 duplicate key error collection: vehicle.x index: devIDNO_1 dup key")"),
       {}, {1}},
      {"passing", second(R"("code": 189, "errmsg": "primary stepped down")"), {1}, {}},
      {"validation", second(R"("code": 121, "errmsg": "Document failed validation")"), {}, {1}},
      {"passing write concern",
       R"({"writeErrors": [], "writeConcernError": {"code": 91, "codeName": "ShutdownInProgress", "errmsg": "shutting down"}})",
       {0, 1, 2}, {}},
      {"write concern timed out",
       R"({"writeErrors": [], "writeConcernError": {"code": 64, "codeName": "WriteConcernFailed", "errmsg": "timed out"}})",
       {}, {}},
  };
  MongoTestServer server(kDefaultUser, kDefaultPassword);
  ASSERT_TRUE(server.Start());
  KelvaneMongoRoot root(server.Port());
  CMongoDBManager& manager = root.StartManager();
  int first = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunCommand(server.Uri(), "admin", R"({"zorvTestControl": 1, "failInserts": [)" + c.answer + "]}");
    std::vector<BsonDocPtr> documents = Numbered(first, 3);
    tagMongoInsertResult result;
    EXPECT_EQ(c.unwritten.empty() && c.refused.empty(),
              InsertWith(manager, "x", documents, &result));
    EXPECT_EQ(c.unwritten, result.unwritten);
    EXPECT_EQ(c.refused, RefusedIndexes(result));
    EXPECT_EQ(2u, FindAll(manager, "vehicle", "x",
                          R"({"_id": {"$in": [)" + std::to_string(first) + ", " +
                              std::to_string(first + 2) + "]}}")
                      .size())
        << "the neighbours are written";
    for (bson_t* document : documents) bson_destroy(document);
    first += 3;
  }
}

// Large documents go in as many commands as their bytes need, each within
// the server's message size, so that each answer covers its own documents.
TEST(MongoDBManagerInsertDocuments, CommandsFitTheServersMessageSize) {
  InsertRecorder recorder;
  MongoTestServer server;  // of its own: it takes 50 MB
  ASSERT_TRUE(server.Start());
  KelvaneMongoRoot root(server.Port(), "", "");
  CMongoDBManager& manager = root.StartManager();
  recorder.Install(manager);
  std::vector<BsonDocPtr> documents = Numbered(0, 5, 10 * 1000 * 1000);
  tagMongoInsertResult result;
  EXPECT_TRUE(InsertWith(manager, "x", documents, &result));
  EXPECT_THAT(recorder.Inserts(), ElementsAre(4u, 1u)) << "4 x 10 MB fit 48,000,000 bytes";
  EXPECT_EQ(5, CountAll(manager, "vehicle", "x"));
  for (bson_t* document : documents) bson_destroy(document);
}
