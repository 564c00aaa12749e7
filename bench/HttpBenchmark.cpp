// The HTTP day queries: rebuilding records from "drivingroute" documents
// (items_per_second counts documents), and serving a stored day file of
// 100,000 records (7.2 MB) through the request transport on loopback, one
// keep-alive GET per iteration read whole by a raw socket client
// (bytes_per_second counts body bytes). Then the real Kelvane under hostile
// clients: the latency of a well-behaved client's day file on a connection
// of its own (median and worst, in ms; a request unanswered after 10 s
// counts 10 s and as a time-out) while nothing else happens, while 1000 slow
// senders are held open, while 8 rebuilds wait for a MongoDB server that
// does not answer, while 4,400 do (from connections held open), while
// 4,400 silent connections from another loopback address (127.0.0.2) are
// each opened again as soon as they are cut, and while four clients ask for
// a 7.2 MB day file and close at once, again and again; with Kelvane's
// threads, descriptors and resident size during the load and after it
// ended. The same client beside idle connections from several addresses
// (127.0.0.2 and up) that take every place: silent ones, keep-alive ones that
// ask once and then idle, and keep-alive ones that ask again every 8 s, each
// opened again as soon as it is cut; and a well-behaved websocket upgrade
// beside addresses that ask for every websocket place. Then Kelvane's
// resident size while up to 300 clients of 16 (or 48) addresses read rebuilt
// replies of a full day (43,200 documents) at 8 KB/s, coming as fast as
// MongoDB answers, and after they went, and whether a client of another
// address is then served the same day. Last, while MongoDB answers slowly
// (every reply a second late: a rebuild alone takes about 6 s), a client on
// 127.0.0.1 asking for one rebuild at a time beside 128 (or 512) clients from
// 16 other addresses (127.0.0.2 to .17) that ask again as soon as they are
// answered, each waiting up to 25 s: its latency (median and worst, in s) and
// what the flood got; also with the flood coming before any rebuild was
// timed, so that it fills the queue, and the client asking from its start.
// And the growth of the process log under a flood of requests from one
// address, one or 16 pipelined on each of four keep-alive connections, for a
// stored day file or with paths of 2 KB.
// ZORV_BUILD_DIR picks the build whose Kelvane runs.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <bson/bson.h>
#include <fcntl.h>
#include <mongoc/mongoc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/ResidentMemory.h"
#include "dataserver/core/CServerConfig.h"
#include "dataserver/httpcmds/CCustomHttpGetCmds.h"
#include "dataserver/httpcmds/CHttpClientSessionManager.h"
#include "dataserver/httpcmds/CHttpTransport.h"
#include "platform/ResourceLimits.h"
#include "platform/WinPath.h"
#include "tests/dataserver/httpcmds/HttpTestClients.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/MongoTestServer.h"
#include "tests/support/ProgramProcess.h"
#include "tests/support/TempPlatformRoot.h"
#include "tests/support/TestFiles.h"
#include "tests/support/WaitFor.h"

namespace {

// An own-protocol position document as the writer stores it.
bson_t* RouteDocument() {
  bson_oid_t id;
  bson_oid_init(&id, nullptr);
  return BCON_NEW("_id", BCON_OID(&id), "devIDNO", BCON_UTF8("13800138000"), "plateIdNo",
                  BCON_UTF8("A12345"), "plateColor", BCON_INT32(2), "loc", "{", "lng",
                  BCON_DOUBLE(116.397128), "lat", BCON_DOUBLE(39.916527), "}", "altitude",
                  BCON_INT32(48), "speed", BCON_DOUBLE(62.5), "angle", BCON_INT32(270), "mileage",
                  BCON_DOUBLE(12345.678), "fuel", BCON_DOUBLE(25.0), "datetime",
                  BCON_UTF8("2024-05-01 08:00:05"), "odometerReadings", BCON_INT32(123), "obdRpm",
                  BCON_INT32(2100), "parkingTime", BCON_INT32(0), "networkType", BCON_INT32(3),
                  "zorvStatus", "{", "status0", BCON_INT64(0x8001), "status1", BCON_INT64(2),
                  "status2", BCON_INT64(3), "status3", BCON_INT64(4), "}", "zorvTempSensors", "{",
                  "sensor0", BCON_INT64(-12), "sensor1", BCON_INT64(250), "sensor2", BCON_INT64(0),
                  "sensor3", BCON_INT64(-1), "}", "bBatch", BCON_BOOL(false), "createtime",
                  BCON_UTF8("2024-05-01 08:00:07"));
}

void BM_DecodeRouteDocument(benchmark::State& state) {
  bson_t* document = RouteDocument();
  tagDevGpsRecord record;
  for (auto _ : state) {
    CCustomHttpGetCmds::DecodeRouteDocument(document, &record);
    benchmark::DoNotOptimize(record);
  }
  bson_destroy(document);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeRouteDocument);

void BM_ServeDayFile(benchmark::State& state) {
  constexpr size_t kRecords = 100000;
  TempPlatformRoot root;
  CServerConfig config;
  const std::filesystem::path dir =
      std::filesystem::path(platform::ToNativePath(config.GetGpsDataDir())) / "2024-05-01";
  std::filesystem::create_directories(dir);
  std::string bytes(kRecords * tagDevGpsRecord::SIZE, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
  std::ofstream(dir / "13800138000-day.dat", std::ios::binary) << bytes;

  CHttpClientSessionManager sessions;
  CHttpTransport transport(&sessions);
  if (!transport.Start("127.0.0.1", 0)) {
    state.SkipWithError("the transport does not listen");
    return;
  }
  httptest::RawClient client(transport.GetPort());
  const std::string request =
      "GET /gps/2024-05-01/13800138000-day.dat HTTP/1.1\r\nHost: kelvane\r\n\r\n";
  for (auto _ : state) {
    client.Send(request);
    const std::string head = client.ReadUntil("\r\n\r\n");
    const size_t at = head.find("Content-Length: ");
    const size_t length = at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 16, nullptr, 10);
    if (length != bytes.size() || client.Take(length).size() != length) {
      state.SkipWithError("short reply");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
  transport.Stop();
}
BENCHMARK(BM_ServeDayFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// Threads, open descriptors and resident MB of a process, from /proc.
// Kelvane in the root, its HTTP listener on `port` and its MongoDB server
// at `mongoPort`, once it listens; null (and ended) when it did not within 20 s.
std::unique_ptr<ProgramProcess> StartKelvane(TempPlatformRoot& root, uint16_t port, uint16_t mongoPort) {
  root.WriteFile("database.ini", "[HTTP]\nPort=" + std::to_string(port) + "\n[MongoDB]\nIP=127.0.0.1\nPort=" +
                                     std::to_string(mongoPort) + "\n");
  auto kelvane = std::make_unique<ProgramProcess>(root, "Kelvane", std::vector<std::string>{"-debug"},
                                                  std::vector<std::string>{}, false);
  if (!WaitFor([&] {
        return ReadFilesBelow(root.ProgramDir() + "/Log").find("CHttpTransport::Start, listening") !=
               std::string::npos;
      }, std::chrono::seconds(20)))
    kelvane.reset();
  return kelvane;
}

// What the benchmarks of the real Kelvane share: a MongoDB test server, and
// Kelvane in a platform root of its own listening on a free port, with the
// well-behaved client's day file (2 records) stored. Not Ready (and the
// benchmark skipped) when either does not start. Kelvane is stopped last.
struct KelvaneUnderTest {
  explicit KelvaneUnderTest(benchmark::State& state) {
    if (!mongo.Start()) {
      state.SkipWithError("no MongoDB test server");
      return;
    }
    ProgramProcess::Install(root, "Kelvane");
    root.WriteFile("drives/c/gZORVStore/GPSData/2024-05-01/DEV1-day.dat", day);
    port = static_cast<uint16_t>(FreeLoopbackPort());
    kelvane = StartKelvane(root, port, mongo.Port());
    if (kelvane == nullptr) state.SkipWithError("Kelvane does not listen");
  }
  // Stops Kelvane, unless the benchmark has.
  ~KelvaneUnderTest() {
    if (kelvane == nullptr) return;
    kelvane->Signal(SIGTERM);
    kelvane->WaitExit(std::chrono::seconds(60));
  }
  KelvaneUnderTest(const KelvaneUnderTest&) = delete;
  KelvaneUnderTest& operator=(const KelvaneUnderTest&) = delete;
  bool Ready() const { return kelvane != nullptr; }

  MongoTestServer mongo;
  TempPlatformRoot root;
  const std::string day = std::string(2 * 72, 'd');
  uint16_t port = 0;
  std::unique_ptr<ProgramProcess> kelvane;
};

struct ProcessFigures {
  double threads = 0;
  double descriptors = 0;
  double residentMb = 0;
};

ProcessFigures ReadFigures(pid_t pid) {
  ProcessFigures figures;
  const std::string dir = "/proc/" + std::to_string(pid);
  for (const std::string& line : SplitLines(ReadFileText(dir + "/status"))) {
    if (line.rfind("Threads:", 0) == 0) figures.threads = std::atof(line.c_str() + 8);
  }
  figures.residentMb = ResidentMb(std::to_string(pid));
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator(dir + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error))
    ++figures.descriptors;
  return figures;
}

enum HostileLoad { kQuiet, kSlowSenders, kRebuilds, kSilentReopened, kBigFileFlood, kRebuildFlood };

// A non-blocking TCP connection from `source` to 127.0.0.1:port (still
// connecting, or refused later); -1 when no socket could be had.
int ConnectFrom(uint16_t port, const char* source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0 &&
       errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A load run by threads of its own until stopped, or for at most two
// minutes whatever happens.
class BackgroundLoad {
 public:
  ~BackgroundLoad() { Stop(); }
  // `body` counts what it did (connections opened, requests sent) in `done`.
  void Add(std::function<void(const std::atomic<bool>& stop, std::atomic<uint64_t>& done)> body) {
    if (threads_.empty()) start_ = std::chrono::steady_clock::now();
    threads_.emplace_back([this, body = std::move(body)] { body(stop_, done_); });
  }
  // Stops the threads; what they did per second.
  double Stop() {
    stop_ = true;
    for (std::thread& thread : threads_) thread.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const double rate = threads_.empty() ? 0 : static_cast<double>(done_) / seconds;
    threads_.clear();
    return rate;
  }
  static bool Over(const std::atomic<bool>& stop, std::chrono::steady_clock::time_point start) {
    return stop || std::chrono::steady_clock::now() - start > std::chrono::minutes(2);
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> done_{0};
  std::chrono::steady_clock::time_point start_;
  std::vector<std::thread> threads_;
};

// `count` connections from `source` that send nothing; each one cut (or
// refused) is opened again at once.
void SilentReopened(const std::atomic<bool>& stop, std::atomic<uint64_t>& opened, uint16_t port,
                    const char* source, size_t count) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<pollfd> sockets(count);
  for (pollfd& socket : sockets) socket = {ConnectFrom(port, source), POLLIN, 0};
  char sink[4096];
  while (!BackgroundLoad::Over(stop, start)) {
    if (::poll(sockets.data(), sockets.size(), 20) < 0) break;
    for (pollfd& socket : sockets) {
      if (socket.fd >= 0 && socket.revents == 0) continue;
      if (socket.fd >= 0 && (socket.revents & POLLIN) != 0 &&
          ::recv(socket.fd, sink, sizeof(sink), MSG_DONTWAIT) > 0)
        continue;
      if (socket.fd >= 0) ::close(socket.fd);
      socket = {ConnectFrom(port, source), POLLIN, 0};
      ++opened;
    }
  }
  for (const pollfd& socket : sockets)
    if (socket.fd >= 0) ::close(socket.fd);
}

// One client asking for `path` and closing as soon as the request is sent,
// again and again.
void AskAndClose(const std::atomic<bool>& stop, std::atomic<uint64_t>& sent, uint16_t port,
                 const std::string& path) {
  const auto start = std::chrono::steady_clock::now();
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: k\r\n\r\n";
  while (!BackgroundLoad::Over(stop, start)) {
    httptest::RawClient client(port);
    if (client.Send(request)) ++sent;
  }
}

// One well-behaved GET of the day file on a new connection; its latency in
// ms, 10,000 when it was not answered whole within 10 s. `*answered` (when
// given) tells whether it was answered within them, whole or not (a 503,
// or a close without a reply).
double FetchDayFile(uint16_t port, const std::string& expected, bool* answered = nullptr) {
  const auto start = std::chrono::steady_clock::now();
  httptest::RawClient client(port);
  client.Send("GET /gps/2024-05-01/DEV1-day.dat HTTP/1.1\r\nHost: k\r\nConnection: close\r\n\r\n");
  const std::string reply = client.ReadAtLeast(expected.size() + 100, std::chrono::seconds(10));
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const bool whole = reply.size() >= expected.size() &&
                     reply.compare(reply.size() - expected.size(), expected.size(), expected) == 0;
  if (answered != nullptr) *answered = ms < 9900;
  return whole ? ms : 10000.0;
}

void BM_DayFileUnderHostileClients(benchmark::State& state) {
  const auto load = static_cast<HostileLoad>(state.range(0));
  platform::RaiseOpenFileLimit(8192);  // both ends of the connections held
  KelvaneUnderTest under(state);
  if (!under.Ready()) return;
  MongoTestServer& mongo = under.mongo;
  const std::string& day = under.day;
  const uint16_t port = under.port;
  const std::unique_ptr<ProgramProcess>& kelvane = under.kelvane;
  if (load == kBigFileFlood)
    under.root.WriteFile("drives/c/gZORVStore/GPSData/2024-05-01/DEV2-big.dat",
                         std::string(7200000, 'b'));

  std::vector<std::unique_ptr<httptest::RawClient>> hostile;
  BackgroundLoad background;
  if (load == kSilentReopened) {
    background.Add([port](const std::atomic<bool>& stop, std::atomic<uint64_t>& done) {
      SilentReopened(stop, done, port, "127.0.0.2", 4400);
    });
  } else if (load == kBigFileFlood) {
    for (int i = 0; i < 4; ++i)
      background.Add([port](const std::atomic<bool>& stop, std::atomic<uint64_t>& done) {
        AskAndClose(stop, done, port, "/gps/2024-05-01/DEV2-big.dat");
      });
  } else if (load == kSlowSenders) {
    for (int i = 0; i < 1000; ++i) {
      hostile.push_back(std::make_unique<httptest::RawClient>(port));
      hostile.back()->Send("G");
    }
  } else if (load == kRebuilds) {
    mongo.Freeze();
    for (int i = 0; i < 8; ++i) {
      hostile.push_back(std::make_unique<httptest::RawClient>(port));
      hostile.back()->Send("GET /gps/2024-05-0" + std::to_string(i + 2) + "/DEV1-x.json HTTP/1.1\r\nHost: k\r\n\r\n");
      // One at a time, so that each finds a thread free to take it.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  } else if (load == kRebuildFlood) {
    // Both ends of every connection live in this process; the clients come
    // from another address than the one fetching the day file.
    platform::RaiseOpenFileLimit(12000);
    mongo.Freeze();
    for (int i = 0; i < 4400; ++i) {
      hostile.push_back(std::make_unique<httptest::RawClient>(port, "127.0.0.2"));
      hostile.back()->Send("GET /gps/2024-06-01/DEV" + std::to_string(i) + "-x.json HTTP/1.1\r\nHost: k\r\n\r\n");
    }
  }
  // The load settles in (4,400 connections take a moment to open).
  std::this_thread::sleep_for(std::chrono::milliseconds(load == kSilentReopened ? 3000 : 500));

  std::vector<double> latencies;
  for (auto _ : state) latencies.push_back(FetchDayFile(port, day));
  const ProcessFigures during = ReadFigures(kelvane->Pid());

  mongo.Thaw();
  hostile.clear();
  // Reopened connections or big-file requests per second.
  const double loadRate = background.Stop();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the connections end
  const ProcessFigures after = ReadFigures(kelvane->Pid());
  kelvane->Signal(SIGTERM);
  const auto stopStart = std::chrono::steady_clock::now();
  kelvane->WaitExit(std::chrono::seconds(60));

  std::sort(latencies.begin(), latencies.end());
  state.counters["median_ms"] = latencies[latencies.size() / 2];
  state.counters["worst_ms"] = latencies.back();
  state.counters["timeouts"] =
      static_cast<double>(std::count(latencies.begin(), latencies.end(), 10000.0));
  state.counters["threads"] = during.threads;
  state.counters["fds"] = during.descriptors;
  state.counters["rss_mb"] = during.residentMb;
  state.counters["threads_after"] = after.threads;
  state.counters["fds_after"] = after.descriptors;
  state.counters["rss_after_mb"] = after.residentMb;
  if (load == kSilentReopened || load == kBigFileFlood) state.counters["load_per_s"] = loadRate;
  state.counters["stop_s"] =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - stopStart).count();
}
// Few iterations: each load must stay in place while they run, and a slow
// sender is cut 10 s after it connected.
BENCHMARK(BM_DayFileUnderHostileClients)
    ->ArgName("load")
    ->Arg(kQuiet)
    ->Arg(kSlowSenders)
    ->Arg(kRebuilds)
    ->Arg(kSilentReopened)
    ->Arg(kBigFileFlood)
    ->Arg(kRebuildFlood)
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// `count` keep-alive connections from `source` that ask for the day file as
// soon as they are connected and then every `everyMs` (0: never again),
// reading and dropping the replies; each one cut (or refused) is opened
// again at once.
void KeepAliveReopened(const std::atomic<bool>& stop, std::atomic<uint64_t>& opened, uint16_t port,
                       const char* source, size_t count, int everyMs) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const std::string request = "GET /gps/2024-05-01/DEV1-day.dat HTTP/1.1\r\nHost: k\r\n\r\n";
  std::vector<pollfd> sockets(count);
  std::vector<Clock::time_point> nextAsk(count, Clock::time_point::max());
  const auto reopen = [&](size_t i) {
    if (sockets[i].fd >= 0) ::close(sockets[i].fd);
    sockets[i] = {ConnectFrom(port, source), POLLOUT, 0};
    nextAsk[i] = Clock::time_point::max();
  };
  for (size_t i = 0; i < count; ++i) {
    sockets[i].fd = -1;
    reopen(i);
  }
  char sink[4096];
  while (!BackgroundLoad::Over(stop, start)) {
    if (::poll(sockets.data(), sockets.size(), 20) < 0) break;
    const auto now = Clock::now();
    for (size_t i = 0; i < count; ++i) {
      pollfd& socket = sockets[i];
      int error = 0;
      socklen_t length = sizeof(error);
      if (socket.fd < 0 || (socket.revents & (POLLERR | POLLHUP)) != 0) {
        reopen(i);
        ++opened;
        continue;
      }
      if ((socket.revents & POLLOUT) != 0 && socket.events == POLLOUT) {
        if (::getsockopt(socket.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
          reopen(i);
          ++opened;
          continue;
        }
        socket.events = POLLIN;
        nextAsk[i] = now;
      }
      if ((socket.revents & POLLIN) != 0) {
        const ssize_t n = ::recv(socket.fd, sink, sizeof(sink), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          reopen(i);
          ++opened;
          continue;
        }
      }
      if (nextAsk[i] <= now) {
        ::send(socket.fd, request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        nextAsk[i] =
            everyMs > 0 ? now + std::chrono::milliseconds(everyMs) : Clock::time_point::max();
      }
    }
  }
  for (const pollfd& socket : sockets)
    if (socket.fd >= 0) ::close(socket.fd);
}

// What the loads below do from each address.
enum AddressLoad { kSilent, kAskOnce, kAskEvery8s };

// The loopback address of attacker `i` (0: 127.0.0.2).
std::string AttackerAddress(int i) { return "127.0.0." + std::to_string(i + 2); }

// The well-behaved client's day file (on a new connection each time, one
// every 200 ms, so that the load turns over meanwhile) beside `addresses` x
// `perAddress` connections of one kind from other addresses: its median and
// worst latency (a reply not whole counts 10 s, a 503 or a close included),
// how many were served, and how many of the others were refused (a 503 or
// a close) rather than left waiting.
void BM_DayFileBesideSeveralAddresses(benchmark::State& state) {
  const auto load = static_cast<AddressLoad>(state.range(0));
  const int addresses = static_cast<int>(state.range(1));
  const size_t perAddress = static_cast<size_t>(state.range(2));
  platform::RaiseOpenFileLimit(12000);  // the clients' ends of every connection
  KelvaneUnderTest under(state);
  if (!under.Ready()) return;
  const uint16_t port = under.port;
  std::vector<std::string> sources;
  for (int i = 0; i < addresses; ++i) sources.push_back(AttackerAddress(i));
  BackgroundLoad background;
  for (const std::string& source : sources) {
    background.Add([&source, port, load, perAddress](const std::atomic<bool>& stop,
                                                     std::atomic<uint64_t>& done) {
      const int everyMs = load == kAskEvery8s ? 8000 : 0;
      if (load == kSilent) SilentReopened(stop, done, port, source.c_str(), perAddress);
      else KeepAliveReopened(stop, done, port, source.c_str(), perAddress, everyMs);
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));  // every connection opens

  std::vector<double> latencies;
  int refused = 0;  // answered, but not with the file
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    bool answered = false;
    latencies.push_back(FetchDayFile(port, under.day, &answered));
    refused += answered && latencies.back() == 10000.0;
  }
  const ProcessFigures during = ReadFigures(under.kelvane->Pid());
  const double reopened = background.Stop();

  std::sort(latencies.begin(), latencies.end());
  const auto failed = std::count(latencies.begin(), latencies.end(), 10000.0);
  state.counters["median_ms"] = latencies[latencies.size() / 2];
  state.counters["worst_ms"] = latencies.back();
  state.counters["served"] = static_cast<double>(latencies.size() - static_cast<size_t>(failed));
  state.counters["not_served"] = static_cast<double>(failed);
  state.counters["refused"] = refused;
  state.counters["fds"] = during.descriptors;
  state.counters["rss_mb"] = during.residentMb;
  state.counters["reopened_per_s"] = reopened;
}
BENCHMARK(BM_DayFileBesideSeveralAddresses)
    ->ArgNames({"load", "addresses", "each"})
    ->Args({kSilent, 2, 2176})
    ->Args({kSilent, 16, 272})
    ->Args({kAskOnce, 16, 272})
    ->Args({kAskEvery8s, 16, 256})
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The well-behaved client's websocket upgrade from 127.0.0.1 (on a new
// connection each time, closed after the answer) while `addresses` other
// addresses have asked for `each` websockets and hold what they got: its
// median and worst time to the status line, and how many got 101.
void BM_UpgradeBesideWebsocketsOfOtherAddresses(benchmark::State& state) {
  const int addresses = static_cast<int>(state.range(0));
  const int each = static_cast<int>(state.range(1));
  platform::RaiseOpenFileLimit(8192);
  KelvaneUnderTest under(state);
  if (!under.Ready()) return;
  const uint16_t port = under.port;
  const std::string upgrade =
      "GET /gps/ws HTTP/1.1\r\nHost: kelvane\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  std::vector<std::unique_ptr<httptest::RawClient>> held;
  int heldUpgrades = 0;
  for (int a = 0; a < addresses; ++a) {
    const std::string source = AttackerAddress(a);
    for (int i = 0; i < each; ++i) {
      held.push_back(std::make_unique<httptest::RawClient>(port, source.c_str()));
      held.back()->Send(upgrade);
      heldUpgrades += held.back()->ReadUntil("\r\n") == "HTTP/1.1 101 Switching Protocols\r\n";
    }
  }

  std::vector<double> latencies;
  int upgraded = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    httptest::RawClient client(port);
    client.Send(upgrade);
    const bool ok = client.ReadUntil("\r\n", std::chrono::seconds(10)) ==
                    "HTTP/1.1 101 Switching Protocols\r\n";
    upgraded += ok;
    const auto took = std::chrono::steady_clock::now() - start;
    latencies.push_back(std::chrono::duration<double, std::milli>(took).count());
  }
  held.clear();
  std::sort(latencies.begin(), latencies.end());
  state.counters["median_ms"] = latencies[latencies.size() / 2];
  state.counters["worst_ms"] = latencies.back();
  state.counters["upgraded"] = upgraded;
  state.counters["held_by_others"] = heldUpgrades;
}
BENCHMARK(BM_UpgradeBesideWebsocketsOfOtherAddresses)
    ->ArgNames({"addresses", "each"})
    ->Args({1, 256})
    ->Args({16, 16})
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A client from `source` that reads at most `rate` bytes a second through
// a small receive buffer, so that the reply waits in Kelvane rather than in
// the kernel.
class SlowReader {
 public:
  SlowReader(uint16_t port, const std::string& source)
      : fd_(httptest::ConnectToLoopback(port, source.c_str(), 8192)) {}
  ~SlowReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  SlowReader(const SlowReader&) = delete;
  SlowReader& operator=(const SlowReader&) = delete;

  void Send(const std::string& bytes) {
    if (fd_ >= 0) ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // Takes up to `count` bytes that have come, without waiting.
  void Read(size_t count) {
    char chunk[4096];
    while (fd_ >= 0 && count > 0) {
      const ssize_t n = ::recv(fd_, chunk, std::min(count, sizeof(chunk)), MSG_DONTWAIT);
      if (n <= 0) break;
      if (head_.size() < 12) head_.append(chunk, static_cast<size_t>(std::min<ssize_t>(n, 12)));
      count -= static_cast<size_t>(n);
    }
  }
  // The status code of the reply, 0 before it came.
  int Status() const { return head_.size() >= 12 ? std::atoi(head_.c_str() + 9) : 0; }

 private:
  int fd_ = -1;
  std::string head_;
};

// One device's full day: a document a second for 12 hours.
void FillDay(const std::string& uri, const char* device, size_t documents) {
  mongoc_client_t* client = mongoc_client_new(uri.c_str());
  mongoc_collection_t* collection = mongoc_client_get_collection(client, "vehicle", "drivingroute");
  bson_t* batch[1000];
  size_t batched = 0;
  for (size_t i = 0; i < documents; ++i) {
    char datetime[32];
    std::snprintf(datetime, sizeof(datetime), "2024-05-03 %02zu:%02zu:%02zu", i / 3600, i / 60 % 60, i % 60);
    bson_t* document = RouteDocument();
    bson_t* copy = BCON_NEW("devIDNO", BCON_UTF8(device));
    bson_iter_t iter;
    bson_iter_init(&iter, document);
    while (bson_iter_next(&iter)) {
      const char* key = bson_iter_key(&iter);
      if (std::strcmp(key, "devIDNO") == 0) continue;
      if (std::strcmp(key, "datetime") == 0) {
        BSON_APPEND_UTF8(copy, "datetime", datetime);
        continue;
      }
      bson_append_iter(copy, key, -1, &iter);
    }
    bson_destroy(document);
    batch[batched++] = copy;
    if (batched == 1000 || i + 1 == documents) {
      mongoc_collection_insert_many(collection, const_cast<const bson_t**>(batch), batched, nullptr,
                                    nullptr, nullptr);
      for (size_t done = 0; done < batched; ++done) bson_destroy(batch[done]);
      batched = 0;
    }
  }
  mongoc_collection_destroy(collection);
  mongoc_client_destroy(client);
}

// The MongoDB test server with the user that Kelvane logs in with by
// default, holding one device's day of documents (FillDay), and Kelvane
// against it on a free port.
struct KelvaneBesideDay {
  // False (the benchmark skipped) when either does not start.
  bool Start(benchmark::State& state, const char* device, size_t documents) {
    if (!mongo.Start()) {
      state.SkipWithError("no MongoDB test server");
      return false;
    }
    mongoc_init();
    FillDay(mongo.Uri(), device, documents);
    ProgramProcess::Install(root, "Kelvane");
    port = static_cast<uint16_t>(FreeLoopbackPort());
    kelvane = StartKelvane(root, port, mongo.Port());
    if (kelvane == nullptr) state.SkipWithError("Kelvane does not listen");
    return kelvane != nullptr;
  }
  MongoTestServer mongo{"qgarQwjaa", "wfnparcel7z"};
  TempPlatformRoot root;
  uint16_t port = 0;
  std::unique_ptr<ProgramProcess> kelvane;
};

void BM_RebuiltRepliesToSlowReaders(benchmark::State& state) {
  const size_t addresses = static_cast<size_t>(state.range(0));
  constexpr size_t kDocuments = 43200;
  constexpr size_t kReaders = 300;
  constexpr size_t kBytesPerTick = 800;  // every 100 ms: 8 KB/s
  constexpr std::ptrdiff_t kWaiting = CHttpTransport::REBUILD_THREADS;
  KelvaneBesideDay run;
  if (!run.Start(state, "DEV7", kDocuments)) return;
  const uint16_t port = run.port;
  const std::unique_ptr<ProgramProcess>& kelvane = run.kelvane;
  const ProcessFigures before = ReadFigures(kelvane->Pid());
  ProcessFigures during;
  std::vector<std::unique_ptr<SlowReader>> readers;
  for (auto _ : state) {
    // The readers come as fast as MongoDB answers (at most one for each
    // rebuild thread waits for its reply at a time, so that none is refused
    // for want of time), so that the replies pile up in Kelvane as they
    // would with a fast server; they come from `addresses` addresses in
    // turn (127.0.0.2 and up; one address holds a quarter of the replies'
    // memory at most); all read slowly until 300 have come, for at most
    // 150 s. The largest figures count. Then, once every reader has its
    // answer (at most 60 s more, reading on), so that the rebuild threads
    // are free, and while the readers still hold their replies, a client of
    // an address holding none (127.0.0.1) asks for the same day: a 503 then
    // comes from the memory budget (or, on a machine so loaded that a
    // rebuild of the day takes near 20 s, from the deadline).
    const auto start = std::chrono::steady_clock::now();
    for (int tick = 0; std::chrono::steady_clock::now() - start < std::chrono::seconds(150); ++tick) {
      const auto waiting = std::count_if(readers.begin(), readers.end(),
                                         [](const auto& reader) { return reader->Status() == 0; });
      if (waiting == 0 && readers.size() == kReaders) break;
      for (auto n = waiting; n < kWaiting && readers.size() < kReaders; ++n) {
        const std::string source = "127.0.0." + std::to_string(2 + readers.size() % addresses);
        readers.push_back(std::make_unique<SlowReader>(port, source));
        readers.back()->Send("GET /gps/2024-05-03/DEV7-day.json HTTP/1.1\r\nHost: k\r\n\r\n");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      for (auto& reader : readers) reader->Read(kBytesPerTick);
      if (tick % 10 == 9) {
        const ProcessFigures now = ReadFigures(kelvane->Pid());
        during.residentMb = std::max(during.residentMb, now.residentMb);
        during.descriptors = std::max(during.descriptors, now.descriptors);
        during.threads = std::max(during.threads, now.threads);
      }
    }
    const ProcessFigures now = ReadFigures(kelvane->Pid());
    during.residentMb = std::max(during.residentMb, now.residentMb);
    const auto answered = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < answered &&
           std::any_of(readers.begin(), readers.end(),
                       [](const auto& reader) { return reader->Status() == 0; })) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      for (auto& reader : readers) reader->Read(kBytesPerTick);
    }
  }
  httptest::RawClient probe(port);
  const auto asked = std::chrono::steady_clock::now();
  probe.Send("GET /gps/2024-05-03/DEV7-day.json HTTP/1.1\r\nHost: k\r\n"
             "Connection: close\r\n\r\n");
  const std::string probeStatus = probe.ReadUntil("\r\n", std::chrono::seconds(25));
  const double probeSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  int served = 0;
  int unavailable = 0;
  for (const auto& reader : readers) {
    served += reader->Status() == 200;
    unavailable += reader->Status() == 503;
  }
  readers.clear();
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the connections end
  const ProcessFigures after = ReadFigures(kelvane->Pid());
  kelvane->Signal(SIGTERM);
  kelvane->WaitExit(std::chrono::seconds(60));
  state.counters["rss_before_mb"] = before.residentMb;
  state.counters["rss_mb"] = during.residentMb;
  state.counters["rss_after_mb"] = after.residentMb;
  state.counters["fds"] = during.descriptors;
  state.counters["threads"] = during.threads;
  state.counters["served_200"] = served;
  state.counters["refused_503"] = unavailable;
  state.counters["new_address_status"] =
      probeStatus.size() > 12 ? std::atoi(probeStatus.c_str() + 9) : 0;
  state.counters["new_address_s"] = probeSeconds;
}
BENCHMARK(BM_RebuiltRepliesToSlowReaders)
    ->ArgName("addresses")
    ->Arg(16)
    ->Arg(48)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Sends the MongoDB test server one of its own control commands.
void ControlServer(const std::string& uri, const std::string& json) {
  mongoc_client_t* client = mongoc_client_new(uri.c_str());
  bson_t* command = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.c_str()), -1, nullptr);
  mongoc_client_command_simple(client, "admin", command, nullptr, nullptr, nullptr);
  bson_destroy(command);
  mongoc_client_destroy(client);
}

struct RebuildFetch {
  int status = 0;  // 0: no whole reply within 25 s
  double seconds = 0;
};

// One rebuild on a new connection from 127.0.0.1, waiting up to 25 s.
RebuildFetch FetchRebuild(uint16_t port, const std::string& path) {
  const auto start = std::chrono::steady_clock::now();
  httptest::RawClient client(port);
  client.Send("GET " + path + " HTTP/1.1\r\nHost: k\r\nConnection: close\r\n\r\n");
  const std::string head = client.ReadUntil("\r\n\r\n", std::chrono::seconds(25));
  const size_t at = head.find("Content-Length: ");
  const size_t length =
      at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 16, nullptr, 10);
  RebuildFetch fetch;
  if (head.size() > 12 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0 &&
      client.Take(length).size() == length)
    fetch.status = std::atoi(head.c_str() + 9);
  fetch.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return fetch;
}

void BM_RebuildClientBesideRebuildFlood(benchmark::State& state) {
  const size_t floodClients = static_cast<size_t>(state.range(0));
  // 1: the flood comes before any rebuild was timed (nothing is refused for
  // want of time, so it fills the queue) and the client asks from its first
  // second; 0: after one rebuild alone, and the client after 20 s.
  const bool untimed = state.range(1) != 0;
  KelvaneBesideDay run;
  if (!run.Start(state, "DEV8", 10)) return;
  const MongoTestServer& mongo = run.mongo;
  const uint16_t port = run.port;
  const std::unique_ptr<ProgramProcess>& kelvane = run.kelvane;
  const std::string path = "/gps/2024-05-03/DEV8-day.json";
  ControlServer(mongo.Uri(), R"({"zorvTestControl": 1, "replyDelayMs": 1000})");
  const RebuildFetch alone = untimed ? RebuildFetch{} : FetchRebuild(port, path);

  std::vector<std::string> sources;
  for (int host = 2; host <= 17; ++host) sources.push_back("127.0.0." + std::to_string(host));
  std::vector<RebuildFetch> fetches;
  httptest::RequestFlood::Counts first;
  httptest::RequestFlood::Counts total;
  double floodSeconds = 0;
  {
    const auto start = std::chrono::steady_clock::now();
    httptest::RequestFlood flood(port, sources, floodClients, path, std::chrono::seconds(25));
    std::this_thread::sleep_for(std::chrono::seconds(untimed ? 1 : 20));
    if (!untimed) first = flood.Get();
    for (auto _ : state) fetches.push_back(FetchRebuild(port, path));
    if (untimed) {
      std::this_thread::sleep_until(start + std::chrono::seconds(20));
      first = flood.Get();
    }
    total = flood.Get();
    floodSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  ControlServer(mongo.Uri(), R"({"zorvTestControl": 1, "replyDelayMs": 0})");
  kelvane->Signal(SIGTERM);
  kelvane->WaitExit(std::chrono::seconds(60));
  // Rebuilds begun (each logs its device first) and rebuilds served.
  const std::string log = ReadFilesBelow(run.root.ProgramDir() + "/Log");
  size_t begun = 0;
  for (size_t at = log.find("QueryAlarm, DevNo:DEV8"); at != std::string::npos;
       at = log.find("QueryAlarm, DevNo:DEV8", at + 1))
    ++begun;

  std::vector<double> seconds;
  int served = 0;
  for (const RebuildFetch& fetch : fetches) {
    seconds.push_back(fetch.seconds);
    served += fetch.status == 200;
  }
  std::sort(seconds.begin(), seconds.end());
  state.counters["alone_s"] = alone.seconds;
  state.counters["median_s"] = seconds[seconds.size() / 2];
  state.counters["worst_s"] = seconds.back();
  state.counters["served"] = served;
  state.counters["refused"] = static_cast<double>(std::count_if(
      fetches.begin(), fetches.end(), [](const RebuildFetch& f) { return f.status == 503; }));
  state.counters["flood_served_first_20s"] = static_cast<double>(first.served);
  state.counters["flood_served"] = static_cast<double>(total.served);
  state.counters["flood_503_at_once"] = static_cast<double>(total.refusedAtOnce);
  state.counters["flood_503_late"] = static_cast<double>(total.refusedLate);
  state.counters["flood_unanswered"] = static_cast<double>(total.unanswered);
  state.counters["flood_s"] = floodSeconds;
  // Rebuilds that met MongoDB and served no one (the one alone included in
  // neither).
  state.counters["begun_not_served"] = static_cast<double>(begun) - (untimed ? 0 : 1) -
                                       static_cast<double>(total.served) - served;
}
BENCHMARK(BM_RebuildClientBesideRebuildFlood)
    ->ArgNames({"flood_clients", "untimed"})
    ->Args({128, 0})
    ->Args({512, 0})
    ->Args({512, 1})
    ->Iterations(5)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The bytes of the files below `directory`.
uint64_t BytesBelow(const std::string& directory) {
  uint64_t bytes = 0;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(directory, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_regular_file(error)) bytes += it->file_size(error);
  }
  return bytes;
}

// The growth of Kelvane's process log under a flood of requests for a
// stored day file (range(1) 0), or for paths of range(1) bytes that are
// answered 403: four keep-alive connections from one address (127.0.0.2),
// each sending `range(0)` requests at a time and reading their replies, for
// 10 s. log_bytes_per_s is what the log's files grew by a second,
// requests_per_s what was answered.
void BM_LogGrowthUnderRequestFlood(benchmark::State& state) {
  const size_t pipelined = static_cast<size_t>(state.range(0));
  const size_t pathBytes = static_cast<size_t>(state.range(1));
  KelvaneUnderTest under(state);
  if (!under.Ready()) return;
  const uint16_t port = under.port;
  const std::string day = pathBytes == 0 ? under.day : std::string();
  const std::string path = pathBytes == 0 ? std::string("/gps/2024-05-01/DEV1-day.dat")
                                          : "/gps/2024-05-01/" + std::string(pathBytes - 20, 'p') +
                                                ".txt";
  const std::string logDir = under.root.ProgramDir() + "/Log";
  std::string batch;
  for (size_t i = 0; i < pipelined; ++i) batch += "GET " + path + " HTTP/1.1\r\nHost: k\r\n\r\n";
  for (auto _ : state) {
    const uint64_t before = BytesBelow(logDir);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> answered{0};
    std::vector<std::thread> clients;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i) {
      clients.emplace_back([&] {
        httptest::RawClient client(port, "127.0.0.2");
        while (!stop && client.Send(batch)) {
          for (size_t n = 0; n < pipelined; ++n) {
            client.ReadUntil("\r\n\r\n");
            if (client.Take(day.size()) != day) return;
            ++answered;
          }
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(10));
    stop = true;
    for (std::thread& client : clients) client.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // What the log's writer still holds reaches the files.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    state.counters["log_bytes_per_s"] = static_cast<double>(BytesBelow(logDir) - before) / seconds;
    state.counters["requests_per_s"] = static_cast<double>(answered) / seconds;
  }
}
BENCHMARK(BM_LogGrowthUnderRequestFlood)
    ->ArgNames({"pipelined", "path_bytes"})
    ->Args({1, 0})
    ->Args({16, 0})
    ->Args({16, 2020})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
