// The request transport against hostile clients, through the real transport
// with raw sockets and curl: a flood of half-sent requests closed at once,
// slow senders held open by the thousand, websocket floods, requests that
// trickle past the deadline, day paths that name a drive or a FIFO, and
// rebuilds from a MongoDB server that does not answer. After each, a
// well-behaved client must be served, and the transport must stop promptly.
#include "dataserver/httpcmds/CHttpTransport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/ResourceLimits.h"
#include "platform/WinPath.h"
#include "tests/dataserver/httpcmds/HttpTestClients.h"
#include "tests/dataserver/httpcmds/HttpTransportFixture.h"
#include "tests/support/TempPlatformRoot.h"
#include "tests/support/WaitFor.h"

namespace {

using namespace httptest;
using namespace std::chrono_literals;

const char kDayPath[] = "/gps/2024-05-01/DEV1-day.dat";
const char kUpgrade[] =
    "GET /gps/ws HTTP/1.1\r\nHost: kelvane\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

// Clients that would wait long for an answer are cut short: a request that
// is not served within this time counts as not served.
const std::vector<std::string> kPatient = {"--max-time", "5"};

std::string DayBytes(size_t records) {
  std::string bytes(records * 72, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  return bytes;
}

class CHttpTransportHostileTest : public HttpTransportFixture {
 protected:
  void SetUp() override {
    HttpTransportFixture::SetUp();
    dayBytes_ = DayBytes(2);
    WriteDayFile("DEV1-day.dat", dayBytes_);
  }

  void WriteDayFile(const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(GpsDataDir() + "2024-05-01");
    std::ofstream(GpsDataDir() + "2024-05-01/" + name, std::ios::binary) << bytes;
  }

  // The stored day file, as a well-behaved client fetches it.
  void ExpectDayFileServed() {
    const CurlReply reply = Curl(Url(kDayPath), kPatient);
    EXPECT_EQ(reply.status, 200) << "curl exit " << reply.exitCode;
    EXPECT_EQ(reply.body, dayBytes_);
  }

  // Stops the transport; false when that takes longer than a few seconds.
  bool StopsPromptly() {
    auto stopped = std::async(std::launch::async, [this] { transport_.Stop(); });
    return stopped.wait_for(5s) == std::future_status::ready;
  }

  std::vector<std::unique_ptr<RawClient>> Open(size_t count, const std::string& bytes,
                                                const char* source = nullptr) {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (size_t i = 0; i < count; ++i) {
      clients.push_back(std::make_unique<RawClient>(port_, source));
      EXPECT_TRUE(clients.back()->Connected());
      if (!bytes.empty()) clients.back()->Send(bytes);
    }
    return clients;
  }

  std::string dayBytes_;
};

// Half a request and a close, sent together: the library sees the close with
// the data and lets the connection go at once, not at a time-out.
TEST_F(CHttpTransportHostileTest, HalfSentRequestsClosedAtOnceAreLetGoAtOnce) {
  for (const std::string& start : {std::string("GET / HTTP/1.1\r\n"), std::string("GE")}) {
    SCOPED_TRACE(start);
    Open(600, start);  // each closed as soon as it is sent
    EXPECT_TRUE(WaitFor([&] { return transport_.GetConnectionCount() == 0; }, 3s))
        << transport_.GetConnectionCount() << " connections left";
    ExpectDayFileServed();
  }
}

// With no descriptor left for the stored day file, the reply says so (503,
// empty) instead of calling the file missing; once descriptors are back the
// file is served again.
TEST_F(CHttpTransportHostileTest, DescriptorsRunningOutGive503NotNotFound) {
  RawClient client(port_);  // accepted before the descriptors run out
  ASSERT_TRUE(WaitFor([&] { return transport_.GetConnectionCount() == 1; }));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  size_t used = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++used;
  }
  rlimit lowered = saved;
  lowered.rlim_cur = used + 64;  // few to fill
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> fillers;
  int fd;
  while (fillers.size() < lowered.rlim_cur && (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0)
    fillers.push_back(fd);
  const int openError = errno;
  const bool sent = client.Send(std::string("GET ") + kDayPath + " HTTP/1.1\r\nHost: k\r\n\r\n");
  const std::string head = client.ReadUntil("\r\n\r\n");
  for (int filler : fillers) ::close(filler);
  ::setrlimit(RLIMIT_NOFILE, &saved);

  EXPECT_EQ(openError, EMFILE);
  ASSERT_TRUE(sent);
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 503 Service Unavailable");
  EXPECT_NE(head.find("Content-Length: 0\r\n"), std::string::npos) << head;
  ExpectDayFileServed();
}

// A download read for longer than the session manager's idle limit is not
// cut by its sweep; a keep-alive connection idle as long is.
TEST_F(CHttpTransportHostileTest, DownloadInProgressOutlivesTheSessionSweep) {
  const std::string big = DayBytes(200000);  // 14.4 MB: more than the socket buffers
  WriteDayFile("DEV2-big.dat", big);
  RawClient download(port_);
  ASSERT_TRUE(download.Send("GET /gps/2024-05-01/DEV2-big.dat HTTP/1.1\r\nHost: k\r\n\r\n"));
  ASSERT_EQ(download.ReadUntil("\r\n").substr(0, 15), "HTTP/1.1 200 OK");
  download.ReadUntil("\r\n\r\n");
  std::string body = download.Take(1 << 20);
  RawClient idle(port_);
  ASSERT_TRUE(idle.Send(std::string("GET ") + kDayPath + " HTTP/1.1\r\nHost: k\r\n\r\n"));
  idle.ReadUntil("\r\n\r\n");
  ASSERT_EQ(idle.Take(dayBytes_.size()), dayBytes_);

  g_clockMs += CHttpClientSessionManager::IDLE_LIMIT_MS + 1000;
  sessions_.RemoveIdleSessions();
  EXPECT_TRUE(idle.WaitClosed(2s));
  body += download.Take(big.size() - body.size());
  EXPECT_EQ(body.size(), big.size());
  EXPECT_TRUE(body == big);
}

// A thousand connections that send a byte of a request and hold on: a
// well-behaved client is served beside them all the same.
TEST_F(CHttpTransportHostileTest, SlowSendersHeldOpenLeaveRoomForOthers) {
  // Both ends of every connection live in this process.
  if (platform::RaiseOpenFileLimit(2500) < 2500) GTEST_SKIP() << "fewer than 2500 open files allowed";
  const auto slow = Open(1000, "G");
  ASSERT_TRUE(WaitFor([&] { return transport_.GetConnectionCount() >= 1000; }, 5s))
      << transport_.GetConnectionCount();
  ExpectDayFileServed();
  EXPECT_TRUE(StopsPromptly());
  for (const auto& client : slow) EXPECT_TRUE(client->WaitClosed(1s));
}

// Websockets take places of their own: a flood of them from two addresses
// (each may hold half) is refused beyond its limit with 503 and never keeps
// plain requests out; a place that a websocket gives back serves the next
// upgrade, unless its address holds its half already.
TEST_F(CHttpTransportHostileTest, WebsocketFloodIsLimitedApartFromPlainRequests) {
  const size_t half = CHttpTransport::WEBSOCKET_LIMIT / 2;
  std::vector<std::unique_ptr<RawClient>> sockets = Open(half, kUpgrade, "127.0.0.2");
  std::vector<std::unique_ptr<RawClient>> others = Open(half, kUpgrade, "127.0.0.3");
  sockets.insert(sockets.end(), std::make_move_iterator(others.begin()),
                 std::make_move_iterator(others.end()));
  for (const auto& socket : sockets)
    ASSERT_EQ(socket->ReadUntil("\r\n"), "HTTP/1.1 101 Switching Protocols\r\n");
  RawClient refused(port_, "127.0.0.4");
  refused.Send(kUpgrade);
  EXPECT_EQ(refused.ReadUntil("\r\n"), "HTTP/1.1 503 Service Unavailable\r\n");
  ExpectDayFileServed();

  sockets.pop_back();  // one of 127.0.0.3
  ASSERT_TRUE(WaitFor([&] {
    return transport_.GetWebSocketCount() < CHttpTransport::WEBSOCKET_LIMIT;
  }));
  RawClient full(port_, "127.0.0.2");
  full.Send(kUpgrade);
  EXPECT_EQ(full.ReadUntil("\r\n"), "HTTP/1.1 503 Service Unavailable\r\n");
  RawClient next(port_, "127.0.0.3");
  next.Send(kUpgrade);
  EXPECT_EQ(next.ReadUntil("\r\n"), "HTTP/1.1 101 Switching Protocols\r\n");
  EXPECT_TRUE(StopsPromptly());
}

// A client that takes too long over its request, however busily it
// trickles, that leaves its keep-alive connection idle, or that reads
// nothing of its reply, is let go; a websocket keeps the session manager's
// ten minutes.
TEST(CHttpTransportDeadlines, LateRequestsAndIdleConnectionsAreClosed) {
  kelvanetest::KelvaneMongoRoot root;
  const std::string dayDir = platform::ToNativePath(GetServerConfig()->GetGpsDataDir()) + "/2024-05-01";
  std::filesystem::create_directories(dayDir);
  std::ofstream(dayDir + "/DEV2-big.dat", std::ios::binary) << DayBytes(200000);  // 14.4 MB
  CHttpClientSessionManager sessions;
  CHttpTransport::Timeouts timeouts;
  timeouts.requestDeadlineMs = 1000;
  timeouts.idleTimeoutS = 1;
  timeouts.readerStallS = 1;
  CHttpTransport transport(&sessions, GetMonotonicMs, timeouts);
  ASSERT_TRUE(transport.Start("127.0.0.1", 0));

  RawClient websocket(transport.GetPort());
  ASSERT_TRUE(websocket.Send(kUpgrade));
  ASSERT_EQ(websocket.ReadUntil("\r\n\r\n").substr(0, 12), "HTTP/1.1 101");
  const auto upgraded = std::chrono::steady_clock::now();
  RawClient unread(transport.GetPort());
  ASSERT_TRUE(unread.Send("GET /gps/2024-05-01/DEV2-big.dat HTTP/1.1\r\nHost: k\r\n\r\n"));
  RawClient trickling(transport.GetPort());
  RawClient silent(transport.GetPort());
  RawClient keepAlive(transport.GetPort());
  ASSERT_TRUE(keepAlive.Send("GET /gps/2024-05-01/DEV9-a.dat HTTP/1.1\r\nHost: k\r\n\r\n"));
  EXPECT_NE(keepAlive.ReadUntil("File not Found"), "");
  const std::string request = "GET /gps/2024-05-01/DEV9-a.dat HTTP/1.1\r\nHost: k\r\n";
  size_t sent = 0;
  while (sent < request.size() && trickling.Send(request.substr(sent, 1))) {
    ++sent;
    std::this_thread::sleep_for(100ms);  // a byte every 100 ms: the pace is the test
  }
  EXPECT_LT(sent, request.size()) << "the trickle was never cut";
  EXPECT_EQ(trickling.ReadAtLeast(1, 1s), "") << "nothing was answered";
  EXPECT_TRUE(trickling.WaitClosed(3s));
  EXPECT_TRUE(silent.WaitClosed(3s));
  EXPECT_TRUE(keepAlive.WaitClosed(3s));
  // The unread reply goes too; only the websocket is left.
  EXPECT_TRUE(WaitFor([&] { return transport.GetConnectionCount() == 1; }, 5s));
  // Quiet for more than twice the idle time, and still served: a ping
  // (final, masked with zeros, no payload) gets its pong.
  std::this_thread::sleep_until(upgraded + 2500ms);
  ASSERT_TRUE(websocket.Send(std::string("\x89\x80\0\0\0\0", 6)));
  EXPECT_EQ(websocket.ReadAtLeast(2), std::string("\x8A\0", 2));
  transport.Stop();
}

// A transport with a few places (8 plain, 2 websockets; one address may
// hold 5), so that the limits are reached with a handful of connections.
// Attackers come from other loopback addresses than the well-behaved client.
class CHttpTransportAdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string dayDir = platform::ToNativePath(GetServerConfig()->GetGpsDataDir()) + "/2024-05-01";
    std::filesystem::create_directories(dayDir);
    std::ofstream(dayDir + "/DEV1-day.dat", std::ios::binary) << DayBytes(2);
    ASSERT_TRUE(transport_.Start("127.0.0.1", 0));
    port_ = transport_.GetPort();
    ASSERT_EQ(transport_.GetLimits().plain, 8u);
  }
  void TearDown() override { transport_.Stop(); }

  // `count` connections from `source`, each sending `bytes` (when any) and,
  // when `body` is not 0, reading its reply (a body of that size) before the
  // next one opens.
  void Open(std::vector<std::unique_ptr<RawClient>>& clients, const char* source, size_t count,
            const std::string& bytes = "", size_t body = 0) {
    for (size_t i = 0; i < count; ++i) {
      clients.push_back(std::make_unique<RawClient>(port_, source));
      EXPECT_TRUE(clients.back()->Connected());
      if (!bytes.empty()) {
        EXPECT_TRUE(clients.back()->Send(bytes));
      }
      if (body == 0) continue;
      clients.back()->ReadUntil("\r\n\r\n");
      EXPECT_EQ(clients.back()->Take(body).size(), body);
    }
  }
  static std::string Get(const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: k\r\n\r\n";
  }
  bool ConnectionsReach(size_t count) {
    return WaitFor([&] { return transport_.GetConnectionCount() == count; });
  }
  // Clients closed by the transport (without a reply) within `limit` each.
  static size_t ClosedOf(const std::vector<std::unique_ptr<RawClient>>& clients,
                         std::chrono::milliseconds limit = 300ms) {
    size_t closed = 0;
    for (const auto& client : clients) closed += client->WaitClosed(limit) ? 1 : 0;
    return closed;
  }
  // The day file, fetched from `source`: the status line of the reply.
  std::string Fetch(const char* source) {
    RawClient client(port_, source);
    return Fetch(client);
  }
  // The day file, fetched on `client`'s connection.
  static std::string Fetch(RawClient& client) {
    client.Send(Get(kDayPath));
    const std::string status = client.ReadUntil("\r\n");
    client.ReadUntil("\r\n\r\n");
    return client.Take(144) == DayBytes(2) ? status : status + " (body missing)";
  }

  kelvanetest::KelvaneMongoRoot root_;
  CHttpClientSessionManager sessions_;
  CHttpTransport transport_{&sessions_, GetMonotonicMs, CHttpTransport::Timeouts(), {8, 2}};
  uint16_t port_ = 0;
};

// One address holding its share of connections is refused more at accept
// (closed without a reply); other addresses are served meanwhile, and the
// places held are given back when the connections go.
TEST_F(CHttpTransportAdmissionTest, OneAddressHoldsNoMoreThanItsShare) {
  std::vector<std::unique_ptr<RawClient>> held;
  Open(held, "127.0.0.2", 9);
  ASSERT_TRUE(ConnectionsReach(5));
  EXPECT_EQ(ClosedOf(held), 4u);
  EXPECT_EQ(transport_.GetConnectionCount(), 5u);
  EXPECT_EQ(Fetch("127.0.0.1"), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(Fetch("127.0.0.3"), "HTTP/1.1 200 OK\r\n");
  held.clear();
  ASSERT_TRUE(ConnectionsReach(0));
  EXPECT_EQ(Fetch("127.0.0.2"), "HTTP/1.1 200 OK\r\n");
}

// Every plain place serving a reply (downloads nobody reads yet): an upgrade
// is still taken (the connection that has waited longest in a websocket
// place is closed to make room), and a plain request beyond takes the place
// of one download of the addresses holding most, which ends with a reset;
// the others are sent whole. Once a plain connection falls idle between
// requests, it is closed for the next plain request, even for one that came
// while every plain place was serving.
TEST_F(CHttpTransportAdmissionTest, UpgradeSucceedsWhilePlainConnectionsAreAtTheirLimit) {
  const std::string big = DayBytes(200000);  // 14.4 MB: more than the socket buffers
  const std::string gpsData = platform::ToNativePath(GetServerConfig()->GetGpsDataDir());
  std::ofstream(gpsData + "/2024-05-01/DEV2-big.dat", std::ios::binary) << big;
  std::vector<std::unique_ptr<RawClient>> busy;
  Open(busy, "127.0.0.2", 4, Get("/gps/2024-05-01/DEV2-big.dat"));
  Open(busy, "127.0.0.3", 4, Get("/gps/2024-05-01/DEV2-big.dat"));
  for (const auto& client : busy) ASSERT_EQ(client->ReadUntil("\r\n"), "HTTP/1.1 200 OK\r\n");
  std::vector<std::unique_ptr<RawClient>> idle;  // beyond the plain places
  Open(idle, "127.0.0.4", 2);
  ASSERT_TRUE(ConnectionsReach(10));

  RawClient websocket(port_, "127.0.0.5");
  ASSERT_TRUE(websocket.Send(kUpgrade));
  EXPECT_EQ(websocket.ReadUntil("\r\n"), "HTTP/1.1 101 Switching Protocols\r\n");
  RawClient beyond(port_, "127.0.0.6");
  ASSERT_TRUE(beyond.Send(Get("/gps/2024-05-01/DEV2-big.dat")));
  EXPECT_EQ(beyond.ReadUntil("\r\n"), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(ClosedOf(idle), 2u);
  EXPECT_EQ(transport_.GetWebSocketCount(), 1u);
  RawClient waiting(port_, "127.0.0.7");
  ASSERT_TRUE(ConnectionsReach(10));

  std::vector<RawClient*> whole;
  for (const auto& client : busy) {
    client->ReadUntil("\r\n\r\n");
    if (client->Take(big.size()) == big) whole.push_back(client.get());
    else EXPECT_TRUE(client->WaitClosed(2s));
  }
  EXPECT_EQ(whole.size(), busy.size() - 1);
  beyond.ReadUntil("\r\n\r\n");
  EXPECT_TRUE(beyond.Take(big.size()) == big);
  EXPECT_EQ(Fetch(waiting), "HTTP/1.1 200 OK\r\n");
  size_t closed = 0;
  for (RawClient* client : whole) closed += client->WaitClosed(300ms) ? 1 : 0;
  EXPECT_EQ(closed, 1u);
}

// Every place held by idle connections (silent, half-sent requests, or
// keep-alive connections between requests): a newcomer closes the one idle
// longest of the address that holds most places, so a well-behaved client is
// served however many come, from however many addresses.
TEST_F(CHttpTransportAdmissionTest, IdleConnectionsAreClosedToMakeRoom) {
  struct Case {
    const char* name;
    std::string sent;
    size_t body;  // of the reply read, when one is asked for
  };
  for (const Case& c : {Case{"silent", "", 0}, Case{"half-sent", "GET /gps/", 0},
                        Case{"between requests", Get(kDayPath), 144}}) {
    SCOPED_TRACE(c.name);
    // One at a time: those of 127.0.0.2 have waited longest.
    std::vector<std::unique_ptr<RawClient>> older;
    std::vector<std::unique_ptr<RawClient>> most;
    for (size_t i = 0; i < 8; ++i) {
      Open(i < 3 ? older : most, i < 3 ? "127.0.0.2" : "127.0.0.3", 1, c.sent, c.body);
      ASSERT_TRUE(ConnectionsReach(i + 1));
    }
    EXPECT_EQ(Fetch("127.0.0.1"), "HTTP/1.1 200 OK\r\n");
    EXPECT_TRUE(WaitFor([&] { return ClosedOf(most, 10ms) == 1; }, 2s));
    EXPECT_EQ(ClosedOf(older, 10ms), 0u);

    std::vector<std::unique_ptr<RawClient>> flood;
    for (int address = 4; address <= 17; ++address)
      Open(flood, ("127.0.0." + std::to_string(address)).c_str(), 2, c.sent);
    // The connections closed for the flood are gone (8 plain places and at
    // most 2 spare ones are left).
    ASSERT_TRUE(WaitFor([&] { return transport_.GetConnectionCount() <= 10; }));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Fetch("127.0.0.1"), "HTTP/1.1 200 OK\r\n");
    older.clear();
    most.clear();
    flood.clear();
    ASSERT_TRUE(ConnectionsReach(0));
  }
}

// Websockets have a share of their own: one address holds at most half of
// them (here 1 of 2), so another address can still upgrade, and the first
// is still served plain requests.
TEST_F(CHttpTransportAdmissionTest, OneAddressHoldsNoMoreThanHalfTheWebsockets) {
  RawClient first(port_, "127.0.0.2");
  ASSERT_TRUE(first.Send(kUpgrade));
  EXPECT_EQ(first.ReadUntil("\r\n"), "HTTP/1.1 101 Switching Protocols\r\n");
  RawClient second(port_, "127.0.0.2");
  ASSERT_TRUE(second.Send(kUpgrade));
  EXPECT_EQ(second.ReadUntil("\r\n"), "HTTP/1.1 503 Service Unavailable\r\n");
  RawClient other(port_, "127.0.0.1");
  ASSERT_TRUE(other.Send(kUpgrade));
  EXPECT_EQ(other.ReadUntil("\r\n"), "HTTP/1.1 101 Switching Protocols\r\n");
  EXPECT_EQ(Fetch("127.0.0.2"), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(transport_.GetWebSocketCount(), 2u);
}

// ":" would make a drive of the date segment ("Z:" is the root of the file
// system): refused like any day path that leads elsewhere.
TEST_F(CHttpTransportHostileTest, DriveInTheDateSegmentIsRefused) {
  const std::string name = "zorv-" + std::to_string(::getpid()) + "-outside.dat";
  const std::string outside = "/tmp/" + name;
  std::ofstream(outside, std::ios::binary) << DayBytes(1);
  for (const std::string& path : {"/gps/Z:%5c.%5c.%5ctmp/" + name, "/gps/2024-05-01/Z:%5ctmp%5c" + name,
                                  std::string("/gps/2024-05-01/C:DEV1-day.dat")}) {
    const CurlReply reply = Curl(Url(path), kPatient);
    EXPECT_EQ(reply.status, 403) << path;
    EXPECT_EQ(reply.body, "") << path;
  }
  std::filesystem::remove(outside);
}

// Without any drive the GPSData directory is unknown, and no path may be
// taken as a stored file: a day path rooted by the request itself
// ("\tmp\...") gets the reply for a missing file.
TEST(CHttpTransportWithoutDrives, NoStoredFileIsServed) {
  TempPlatformRoot root;
  std::filesystem::remove_all(root.Native("drives/c"));
  CServerConfig config;
  CHttpClientSessionManager sessions;
  CHttpTransport transport(&sessions);
  ASSERT_TRUE(transport.Start("127.0.0.1", 0));
  const std::string name = "zorv-" + std::to_string(::getpid()) + "-rooted.dat";
  std::ofstream("/tmp/" + name, std::ios::binary) << DayBytes(1);
  const std::string path = "/gps/%5ctmp%5c.%5c.%5c./" + name;  // date "\tmp\.\.\."
  const CurlReply reply =
      Curl("http://127.0.0.1:" + std::to_string(transport.GetPort()) + path, kPatient);
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, "File not Found : " + path);
  std::filesystem::remove("/tmp/" + name);
  transport.Stop();
}

// Only regular files are served: a FIFO named like a day file never blocks a
// thread, it is answered like a missing file.
TEST_F(CHttpTransportHostileTest, FifoNamedLikeADayFileIsAnsweredAsMissing) {
  const std::string fifo = GpsDataDir() + "2024-05-01/DEV1-fifo.dat";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  for (int i = 0; i < 8; ++i) {  // more than the library has threads
    const CurlReply reply = Curl(Url("/gps/2024-05-01/DEV1-fifo.dat"), kPatient);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, "File not Found : /gps/2024-05-01/DEV1-fifo.dat");
  }
  ExpectDayFileServed();
  EXPECT_TRUE(StopsPromptly());
}

// Rebuilds from a MongoDB server that does not answer run on threads of
// their own: stored day files are served beside them, and when the server
// comes back every rebuild is answered.
TEST_F(CHttpTransportHostileTest, RebuildsInFlightDoNotHoldUpStoredDayFiles) {
  MongoTestServer& server = kelvanetest::SharedServer();
  server.Freeze();
  std::vector<std::future<CurlReply>> rebuilds;
  for (int i = 0; i < 8; ++i) {
    const std::string path = "/gps/2024-05-0" + std::to_string(i + 2) + "/DEV1-x.json";
    rebuilds.push_back(std::async(std::launch::async, [this, path] {
      return Curl(Url(path), {"--max-time", "120"});
    }));
    // One at a time, so that each would find a library thread free to take it.
    ASSERT_TRUE(WaitFor([&] { return transport_.GetConnectionCount() >= rebuilds.size(); }));
  }
  for (int i = 0; i < 5; ++i) ExpectDayFileServed();
  server.Thaw();
  for (auto& rebuild : rebuilds) EXPECT_EQ(rebuild.get().status, 404);
}

// Whatever clients hold, the transport stops within seconds: slow senders,
// websockets, a reply nobody reads, a FIFO, and rebuilds held by a MongoDB
// server that does not answer (those running are cut short, the queued ones
// dropped).
TEST_F(CHttpTransportHostileTest, StopsPromptlyWhateverClientsHold) {
  WriteDayFile("DEV2-big.dat", DayBytes(200000));  // 14.4 MB: more than the socket buffers
  const std::string fifo = GpsDataDir() + "2024-05-01/DEV1-fifo.dat";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const auto slow = Open(300, "GET /gps/2024-05-01/DEV1-day.dat HTTP/1.1\r\n");
  const auto sockets = Open(20, kUpgrade);
  RawClient unread(port_);
  unread.Send("GET /gps/2024-05-01/DEV2-big.dat HTTP/1.1\r\nHost: k\r\n\r\n");
  RawClient fifoClient(port_);
  fifoClient.Send("GET /gps/2024-05-01/DEV1-fifo.dat HTTP/1.1\r\nHost: k\r\n\r\n");
  MongoTestServer& server = kelvanetest::SharedServer();
  server.Freeze();
  // The server is shared with the later tests.
  struct Thaw {
    ~Thaw() { server.Thaw(); }
    MongoTestServer& server;
  } thaw{server};
  const auto rebuilds = Open(CHttpTransport::REBUILD_THREADS + 2,
                             "GET /gps/2024-06-01/DEV1-x.json HTTP/1.1\r\nHost: k\r\n\r\n");
  ASSERT_TRUE(WaitFor([&] { return transport_.GetRebuildsRunning() == CHttpTransport::REBUILD_THREADS; }));
  ASSERT_TRUE(WaitFor([&] {
    return transport_.GetConnectionCount() == slow.size() + sockets.size() + 2 + rebuilds.size();
  }));
  EXPECT_TRUE(StopsPromptly());
  EXPECT_TRUE(unread.WaitClosed(1s));
  for (const auto& rebuild : rebuilds) EXPECT_TRUE(rebuild->WaitClosed(1s));
}

}  // namespace
