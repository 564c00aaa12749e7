// Requests answered with records rebuilt from MongoDB, through the real
// transport with raw sockets, while the MongoDB test server is frozen (it
// accepts connections and answers nothing), slowed, or its address answers
// no SYN: the bounded queue, clients that go away while their rebuild waits,
// the rebuild deadline, a stop, a client beside a flood of rebuilds from
// other addresses, and the memory budget of rebuilt replies and each
// address's share of it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dataserver/httpcmds/CHttpTransport.h"
#include "dataserver/httpcmds/CReplyMemoryBudget.h"
#include "framework/MonotonicClock.h"
#include "framework/xFileLog.h"
#include "tests/dataserver/httpcmds/HttpTestClients.h"
#include "tests/dataserver/httpcmds/HttpTransportFixture.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/ScopedTimeZone.h"
#include "tests/support/TcpSockets.h"
#include "tests/support/TestFiles.h"
#include "tests/support/UnansweredPort.h"
#include "tests/support/WaitFor.h"

namespace {

using namespace httptest;
using namespace std::chrono_literals;

const char kRebuild[] = "GET /gps/2024-06-01/DEV1-x.json HTTP/1.1\r\nHost: k\r\n\r\n";
const char kUnavailable[] = "HTTP/1.1 503 Service Unavailable\r\n";

// Thaws the shared server however the test ends.
struct FrozenServer {
  FrozenServer() { server.Freeze(); }
  ~FrozenServer() { server.Thaw(); }
  MongoTestServer& server = kelvanetest::SharedServer();
};

// Slows the shared server's replies to the commands listed (JSON array
// text; every command when empty) by `ms`, however the test ends.
struct SlowServer {
  explicit SlowServer(int ms, const std::string& commands = "") {
    Set(R"({"zorvTestControl": 1, "replyDelayMs": )" + std::to_string(ms) +
        (commands.empty() ? "" : R"(, "delayedCommands": )" + commands) + "}");
  }
  ~SlowServer() { Set(R"({"zorvTestControl": 1, "replyDelayMs": 0})"); }
  static void Set(const std::string& control) {
    kelvanetest::RunCommand(kelvanetest::SharedServer().Uri(), "admin", control);
  }
};

// Another limit of the memory of rebuilt replies, however the test ends.
struct ReplyLimit {
  explicit ReplyLimit(size_t bytes) { CReplyMemoryBudget::SetLimitForTests(bytes); }
  ~ReplyLimit() { CReplyMemoryBudget::SetLimitForTests(0); }
};

std::vector<std::unique_ptr<RawClient>> Open(uint16_t port, size_t count) {
  std::vector<std::unique_ptr<RawClient>> clients;
  for (size_t i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<RawClient>(port));
    EXPECT_TRUE(clients.back()->Send(kRebuild));
  }
  return clients;
}

// The head of a reply: the status line and headers, the blank line included.
std::string Head(RawClient& client, std::chrono::milliseconds limit = 5s) {
  return client.ReadUntil("\r\n\r\n", limit);
}

std::string StatusLine(const std::string& head) { return head.substr(0, head.find("\r\n") + 2); }

class CHttpTransportRebuildTest : public HttpTransportFixture {
 protected:
  // One position document of DEV1 on 2024-07-01, with the keys the rebuild reads.
  static bson_t* Position(int second) {
    char datetime[32];
    std::snprintf(datetime, sizeof(datetime), "2024-07-01 %02d:%02d:%02d", second / 3600,
                  second / 60 % 60, second % 60);
    return kelvanetest::Doc(
        std::string(R"({"devIDNO": "DEV1", "plateIdNo": "A1", "loc": {"lng": 1.5, "lat": 2.5},)"
                    R"( "altitude": 0, "speed": 10.0, "angle": 90, "mileage": 1.0, "fuel": 2.0,)"
                    R"( "datetime": ")") +
        datetime + R"("})");
  }
  // The positions of the first `seconds` seconds of the day.
  void InsertDay(int seconds) {
    const auto documents = std::make_unique<const bson_t* []>(static_cast<size_t>(seconds));
    for (int second = 0; second < seconds; ++second) documents[second] = Position(second);
    kelvanetest::WithCollection(Mongo(), "vehicle", "drivingroute", [&](mongoc_collection_t* coll) {
      bson_error_t error;
      EXPECT_TRUE(mongoc_collection_insert_many(coll, documents.get(), static_cast<size_t>(seconds),
                                                nullptr, nullptr, &error))
          << error.message;
    });
    for (int second = 0; second < seconds; ++second)
      bson_destroy(const_cast<bson_t*>(documents[second]));
  }
};

// Beyond the threads and the queue, a rebuild is refused at once; clients
// that go away free their places while MongoDB still answers nothing: the
// queued rebuilds are dropped unrun, the running ones cut short.
TEST_F(CHttpTransportRebuildTest, QueueIsBoundedAndClientsThatGoFreeTheirPlaces) {
  FrozenServer frozen;
  const size_t places = CHttpTransport::REBUILD_THREADS + CHttpTransport::REBUILD_QUEUE_LIMIT;
  auto running = Open(port_, CHttpTransport::REBUILD_THREADS);
  ASSERT_TRUE(WaitFor([&] { return transport_.GetRebuildsRunning() == CHttpTransport::REBUILD_THREADS; }));
  auto queued = Open(port_, CHttpTransport::REBUILD_QUEUE_LIMIT);
  ASSERT_TRUE(WaitFor([&] { return transport_.GetRebuildsWaiting() == places; }))
      << transport_.GetRebuildsWaiting();

  RawClient refused(port_);
  ASSERT_TRUE(refused.Send(kRebuild));
  const std::string head = Head(refused, 2s);
  EXPECT_EQ(head.substr(0, head.find("\r\n") + 2), kUnavailable);
  EXPECT_NE(head.find("Content-Length: 0\r\n"), std::string::npos) << head;

  queued.clear();  // closed
  ASSERT_TRUE(WaitFor([&] { return transport_.GetRebuildsWaiting() == CHttpTransport::REBUILD_THREADS; }))
      << transport_.GetRebuildsWaiting();
  EXPECT_EQ(transport_.GetRebuildsRunning(), CHttpTransport::REBUILD_THREADS);
  running.clear();
  // Cut short although MongoDB still answers nothing; the queued ones that
  // went away never start.
  ASSERT_TRUE(WaitFor([&] {
    return transport_.GetRebuildsRunning() == 0 && transport_.GetRebuildsWaiting() == 0;
  })) << transport_.GetRebuildsRunning() << " running, " << transport_.GetRebuildsWaiting() << " waiting";
  EXPECT_TRUE(WaitFor([&] { return transport_.GetConnectionCount() == 1; }))
      << transport_.GetConnectionCount();  // the refused client's, kept alive

  // The places serve again once the server answers.
  frozen.server.Thaw();
  RawClient later(port_);
  ASSERT_TRUE(later.Send(kRebuild));
  EXPECT_EQ(later.ReadUntil("\r\n"), "HTTP/1.1 404 Not Found\r\n");
}

// One address takes every thread and every place of the queue: a rebuild
// of another address is still taken, in place of that address's newest
// waiting rebuild, which gets 503 at once; one more of the busy address is
// refused at once itself.
TEST_F(CHttpTransportRebuildTest, FullQueueTakesAnotherAddressInPlaceOfTheBusiestsNewest) {
  FrozenServer frozen;
  const size_t places = CHttpTransport::REBUILD_THREADS + CHttpTransport::REBUILD_QUEUE_LIMIT;
  const char busy[] = "127.0.0.2";
  // One at a time, so that the last one sent is the newest waiting.
  std::vector<std::unique_ptr<RawClient>> flood;
  for (size_t i = 0; i < places; ++i) {
    flood.push_back(std::make_unique<RawClient>(port_, busy));
    ASSERT_TRUE(flood.back()->Send(kRebuild));
    ASSERT_TRUE(WaitFor([&] { return transport_.GetRebuildsWaiting() == i + 1; })) << i;
  }
  ASSERT_TRUE(WaitFor([&] { return transport_.GetRebuildsRunning() == CHttpTransport::REBUILD_THREADS; }));

  RawClient quiet(port_);
  ASSERT_TRUE(quiet.Send(kRebuild));
  EXPECT_EQ(StatusLine(Head(*flood.back(), 2s)), kUnavailable);
  EXPECT_EQ(flood[places - 2]->ReadAtLeast(1, 100ms), "");  // still waiting
  EXPECT_EQ(quiet.ReadAtLeast(1, 100ms), "");
  RawClient more(port_, busy);
  ASSERT_TRUE(more.Send(kRebuild));
  EXPECT_EQ(StatusLine(Head(more, 2s)), kUnavailable);
  EXPECT_TRUE(WaitFor([&] { return transport_.GetRebuildsWaiting() == places; }))
      << transport_.GetRebuildsWaiting();
}

// A rebuild not answered within its deadline gets 503, whatever MongoDB
// does, and its thread is free at once for the next one.
TEST(CHttpTransportRebuildDeadline, LateRebuildIsAnswered503AndFreesItsThread) {
  kelvanetest::KelvaneMongoRoot root;
  root.StartManager();
  CHttpClientSessionManager sessions;
  CHttpTransport::Timeouts timeouts;
  timeouts.rebuildDeadlineMs = 500;
  CHttpTransport transport(&sessions, GetMonotonicMs, timeouts);
  ASSERT_TRUE(transport.Start("127.0.0.1", 0));
  {
    FrozenServer frozen;
    // Twice the threads: the queued ones pass their deadline too.
    auto clients = Open(transport.GetPort(), 2 * CHttpTransport::REBUILD_THREADS);
    for (const auto& client : clients) {
      const std::string head = Head(*client);
      EXPECT_EQ(head.substr(0, head.find("\r\n") + 2), kUnavailable);
      EXPECT_NE(head.find("Content-Length: 0\r\n"), std::string::npos) << head;
    }
    EXPECT_TRUE(WaitFor([&] {
      return transport.GetRebuildsRunning() == 0 && transport.GetRebuildsWaiting() == 0;
    }));
  }
  RawClient later(transport.GetPort());
  ASSERT_TRUE(later.Send(kRebuild));
  EXPECT_EQ(later.ReadUntil("\r\n"), "HTTP/1.1 404 Not Found\r\n");
  transport.Stop();
}

// A stop cuts the running rebuilds short: none is left running when it
// returns, so none can use the MongoDB manager that goes after it.
TEST_F(CHttpTransportRebuildTest, NoRebuildOutlivesTheStop) {
  FrozenServer frozen;
  auto clients = Open(port_, CHttpTransport::REBUILD_THREADS + 2);
  ASSERT_TRUE(WaitFor([&] { return transport_.GetRebuildsRunning() == CHttpTransport::REBUILD_THREADS; }));
  ASSERT_TRUE(WaitFor([&] { return transport_.GetRebuildsWaiting() == clients.size(); }));
  transport_.Stop();
  EXPECT_EQ(transport_.GetRebuildsRunning(), 0u);
  for (const auto& client : clients) EXPECT_TRUE(client->WaitClosed(1s));
}

// While a stop waits for the running rebuilds, the queued one it drops and
// a rebuild asked for meanwhile are answered 503, not closed without a reply.
TEST_F(CHttpTransportRebuildTest, RebuildsDroppedOrAskedForDuringTheStopAre503) {
  FrozenServer frozen;
  auto running = Open(port_, CHttpTransport::REBUILD_THREADS);
  ASSERT_TRUE(WaitFor([&] { return transport_.GetRebuildsRunning() == CHttpTransport::REBUILD_THREADS; }));
  auto queued = Open(port_, 1);
  ASSERT_TRUE(WaitFor([&] { return transport_.GetRebuildsWaiting() == running.size() + 1; }));
  std::thread stopping([&] { transport_.Stop(); });
  EXPECT_EQ(StatusLine(Head(*queued[0], 1s)), kUnavailable);
  RawClient late(port_);
  ASSERT_TRUE(late.Send(kRebuild));
  EXPECT_EQ(StatusLine(Head(late, 1s)), kUnavailable);
  stopping.join();
  EXPECT_EQ(transport_.GetRebuildsRunning(), 0u);
}

// With MongoDB's address answering no SYN, the rebuilds wait in their
// connects (the driver gives up after 10 s): clients that go free their
// threads all the same, within the deadline thread's second, and a stop
// leaves none running. Each cut rebuild logs that it was cancelled, though
// the driver tells the cut connect as a refusal.
TEST(CHttpTransportRebuildUnanswered, RebuildsThatStillConnectAreCutShort) {
  const uint16_t port = static_cast<uint16_t>(FreeLoopbackPort());
  kelvanetest::KelvaneMongoRoot root(port);
  {
    ConsoleCapture quiet;
    root.StartManager();  // nothing listens yet: the indexes fail at once
  }
  const std::string logDir = root.Root().ProgramDir() + "/TestLog";
  auto log = std::make_unique<xFileLog>();
  log->Init(root.Root().ProgramDirW() + L"TestLog\\", L"kelvane.txt");
  UnansweredPort unanswered(port);
  ASSERT_EQ(unanswered.Port(), port);
  CHttpClientSessionManager sessions;
  CHttpTransport transport(&sessions, GetMonotonicMs);
  ASSERT_TRUE(transport.Start("127.0.0.1", 0));
  const auto connecting = [&] {
    return WaitFor(
        [&] { return tcpsockets::ConnectingTo(port) == CHttpTransport::REBUILD_THREADS; });
  };
  {
    auto clients = Open(transport.GetPort(), CHttpTransport::REBUILD_THREADS);
    ASSERT_TRUE(connecting());
  }  // the clients go
  const auto gone = std::chrono::steady_clock::now();
  const bool freed = WaitFor([&] { return transport.GetRebuildsRunning() == 0; }, 4s);
  std::printf("rebuild threads free %lld ms after their clients went\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - gone)
                                         .count()));
  EXPECT_TRUE(freed);

  ASSERT_TRUE(WaitFor([&] { return transport.GetRebuildsRunning() == 0; }, 15s));
  auto clients = Open(transport.GetPort(), CHttpTransport::REBUILD_THREADS);
  ASSERT_TRUE(connecting());
  transport.Stop();
  EXPECT_EQ(transport.GetRebuildsRunning(), 0u);
  for (const auto& client : clients) EXPECT_TRUE(client->WaitClosed(1s));

  log.reset();
  size_t failed = 0;
  for (std::string line : SplitLines(ReadFilesBelow(logDir))) {
    if (line.find("CCustomHttpGetCmds::QueryAlarm, count failed: ") == std::string::npos) continue;
    ++failed;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    EXPECT_EQ(line.substr(line.size() - 11), "[cancelled]") << line;
    EXPECT_EQ(line.find("refused"), std::string::npos) << line;
  }
  EXPECT_EQ(failed, 2 * CHttpTransport::REBUILD_THREADS);
}

// Rebuilt replies take their bytes from the budget while they are held and
// give them back once sent; one that does not fit (in its address's share)
// is answered 503.
TEST_F(CHttpTransportRebuildTest, RebuiltReplyBeyondTheMemoryBudgetIs503) {
  InsertDay(10);
  const char request[] = "GET /gps/2024-07-01/DEV1-x.dat HTTP/1.1\r\nHost: k\r\n\r\n";
  ReplyLimit limit(CReplyMemoryBudget::SHARE_PARTS * 10 * 72 - 1);
  RawClient refused(port_);
  ASSERT_TRUE(refused.Send(request));
  const std::string head = Head(refused);
  EXPECT_EQ(head.substr(0, head.find("\r\n") + 2), kUnavailable);
  EXPECT_NE(head.find("Content-Length: 0\r\n"), std::string::npos) << head;

  CReplyMemoryBudget::SetLimitForTests(CReplyMemoryBudget::SHARE_PARTS * 10 * 72);
  RawClient served(port_);
  ASSERT_TRUE(served.Send(request));
  const std::string servedHead = Head(served);
  EXPECT_EQ(servedHead.substr(0, servedHead.find("\r\n") + 2), "HTTP/1.1 200 OK\r\n");
  EXPECT_NE(servedHead.find("Content-Length: 720\r\n"), std::string::npos) << servedHead;
  const std::string body = served.Take(720);
  ASSERT_EQ(body.size(), 720u);
  EXPECT_EQ(body.substr(40, 4), std::string("\x60\xE3\x16\x00", 4));  // longitude 1.5 * 10^6
  EXPECT_TRUE(WaitFor([] { return CReplyMemoryBudget::GetInUse() == 0; }));
}

// While MongoDB answers slowly, 128 clients from 16 other addresses ask for
// rebuilds, each again as soon as it is answered: a client that asks for one
// rebuild at a time is served every time, within the rebuild deadline.
TEST_F(CHttpTransportRebuildTest, ClientAskingOneAtATimeIsServedBesideAFloodFromOtherAddresses) {
  // With TZ unset the C library reads the zone again at every mktime, under
  // a lock of its own that ThreadSanitizer does not see: concurrent
  // rebuilds would show as a race.
  ScopedTimeZone zone("UTC");
  InsertDay(10);
  const char request[] = "GET /gps/2024-07-01/DEV1-x.dat HTTP/1.1\r\nHost: k\r\n\r\n";
  SlowServer slow(50);
  CHttpClientSessionManager sessions;
  CHttpTransport::Timeouts timeouts;
  timeouts.rebuildDeadlineMs = 3000;
  CHttpTransport transport(&sessions, GetMonotonicMs, timeouts);
  ASSERT_TRUE(transport.Start("127.0.0.1", 0));
  {
    std::vector<std::string> sources;
    for (int host = 2; host <= 17; ++host) sources.push_back("127.0.0." + std::to_string(host));
    RequestFlood flood(transport.GetPort(), sources, 128, "/gps/2024-07-01/DEV1-x.dat", 25s);
    // In place: as many answers as clients, served or refused.
    ASSERT_TRUE(WaitFor([&] { return flood.Replies() >= 128; }, 30s)) << flood.Replies();
    for (int i = 0; i < 3; ++i) {
      RawClient client(transport.GetPort());
      ASSERT_TRUE(client.Send(request));
      EXPECT_EQ(StatusLine(Head(client, 10s)), "HTTP/1.1 200 OK\r\n") << i;
      EXPECT_EQ(client.Take(10 * 72).size(), 10u * 72) << i;
    }
    // The flood is refused at once rather than left to wait, and served too.
    EXPECT_GT(flood.Get().refusedAtOnce, 0u);
    EXPECT_GT(flood.Get().served, 0u);
  }
  transport.Stop();
}

// Clients of three other addresses hold rebuilt replies they do not read.
// Each address holds at most its share of the memory of rebuilt replies, a
// reply beyond it is refused before its documents are read, and a client of
// another address is served.
TEST_F(CHttpTransportRebuildTest, ReplyMemoryIsSharedByAddressAndCheckedBeforeTheRead) {
  constexpr int kRecords = 5000;
  constexpr size_t kReply = kRecords * 72;
  InsertDay(kRecords);
  const char request[] = "GET /gps/2024-07-01/DEV1-x.dat HTTP/1.1\r\nHost: k\r\n\r\n";
  // Two replies' worth per address.
  ReplyLimit limit(CReplyMemoryBudget::SHARE_PARTS * 2 * kReply);
  std::vector<std::unique_ptr<RawClient>> readers;
  for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    for (const char* expected : {"HTTP/1.1 200 OK\r\n", "HTTP/1.1 200 OK\r\n",
                                 "HTTP/1.1 503 Service Unavailable\r\n"}) {
      readers.push_back(std::make_unique<RawClient>(port_, source, true));
      ASSERT_TRUE(readers.back()->Send(request));
      EXPECT_EQ(StatusLine(Head(*readers.back())), expected) << source << " " << readers.size();
    }
  }
  RawClient client(port_);
  ASSERT_TRUE(client.Send(request));
  EXPECT_EQ(StatusLine(Head(client)), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(client.Take(kReply).size(), kReply);

  // The documents would take a minute to come; the refusal does not wait for them.
  SlowServer slowRead(60000, R"(["find", "getMore"])");
  RawClient beyond(port_, "127.0.0.3");
  ASSERT_TRUE(beyond.Send(request));
  const std::string head = Head(beyond);
  EXPECT_EQ(StatusLine(head), "HTTP/1.1 503 Service Unavailable\r\n");
  EXPECT_NE(head.find("Content-Length: 0\r\n"), std::string::npos) << head;
}

}  // namespace
