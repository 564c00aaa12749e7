// The MongoDB client whose calls another thread cuts short, through the real
// driver: a cancel reaches a call wherever it waits, in the connect to an
// address that answers no SYN (the driver's connect time-out is 10 s) as
// well as for the answer of a server that does not answer, and the caller is
// free at once; its failure reads as cancelled, whatever the driver made of
// the cut connection.
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "dataserver/storage/CCancellableMongoClient.h"
#include "tests/support/MongoTestServer.h"
#include "tests/support/TcpSockets.h"
#include "tests/support/UnansweredPort.h"
#include "tests/support/WaitFor.h"

namespace {

using namespace std::chrono_literals;

TEST(CancellableMongoClient, ACancelFreesACallerWhereverItWaits) {
  mongoc_init();
  UnansweredPort unanswered;
  ASSERT_NE(unanswered.Port(), 0);
  MongoTestServer frozen;
  ASSERT_TRUE(frozen.Start());
  struct Case {
    const char* where;
    uint16_t port;
    std::function<bool()> waiting;  // the call has reached the place
  };
  const Case cases[] = {
      {"in the connect", unanswered.Port(),
       [&] { return tcpsockets::ConnectingTo(unanswered.Port()) == 1; }},
      {"for an answer", frozen.Port(), [&] { return tcpsockets::UnreadAt(frozen.Port()) == 1; }},
  };
  for (const Case& c : cases) {
    frozen.Freeze();
    CCancellableMongoClient client;
    mongoc_client_t* mongo =
        client.Open("mongodb://127.0.0.1:" + std::to_string(c.port) + "/?appname=kelvane");
    ASSERT_NE(mongo, nullptr) << c.where;
    std::atomic<bool> done{false};
    bool ok = true;
    bson_error_t error{};
    std::thread caller([&] {
      bson_t* ping = BCON_NEW("ping", BCON_INT32(1));
      ok = mongoc_client_command_simple(mongo, "admin", ping, nullptr, nullptr, &error);
      bson_destroy(ping);
      done = true;
    });
    EXPECT_TRUE(WaitFor(c.waiting)) << c.where;
    const auto cancelled = std::chrono::steady_clock::now();
    client.Cancel();
    const bool freed = WaitFor([&] { return done.load(); }, 3s);
    frozen.Thaw();  // a caller that was not freed finishes
    caller.join();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - cancelled)
                        .count();
    std::printf("cancel %s: caller free after %lld ms\n", c.where, static_cast<long long>(ms));
    EXPECT_TRUE(freed) << c.where << ": the caller waited " << ms << " ms";
    EXPECT_FALSE(ok) << c.where;
    const std::string text = client.FailureText(error.message);
    EXPECT_EQ(text.substr(text.find('[')), "[cancelled]") << c.where << ": " << text;
    EXPECT_EQ(client.Open("mongodb://127.0.0.1:1/"), nullptr) << c.where;
  }
}

// Before a cancel the driver's text is kept; after it, the reason it gives
// is replaced, or added when there is none.
TEST(CancellableMongoClient, FailureTextSaysCancelledOnceCancelled) {
  const char refused[] = "No suitable servers found: [connection refused calling hello on 'h:1']";
  CCancellableMongoClient client;
  EXPECT_EQ(client.FailureText(refused), refused);
  client.Cancel();
  struct Case {
    const char* driver;
    const char* logged;
  };
  const Case cases[] = {
      {refused, "No suitable servers found: [cancelled]"},
      {"Failed to read 4 bytes: socket error or timeout",
       "Failed to read 4 bytes: socket error or timeout [cancelled]"},
      {"", "[cancelled]"},
  };
  for (const Case& c : cases) EXPECT_EQ(client.FailureText(c.driver), c.logged) << c.driver;
}

}  // namespace
