// The gateway channel intake: the queue, the drain, and the whole intake
// against a real Redis with the real client library (libvarno.so).
#include "dataserver/core/CRedisSubscribeChannel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "dataserver/core/ByteOrder.h"
#include "dataserver/core/CJT808SubPackageAssembler.h"
#include "dataserver/core/CRedisDevStatusCmd.h"
#include "dataserver/core/CServerConfig.h"
#include "dataserver/core/RedisCmdBufferPool.h"
#include "framework/CMTMemoryPool.h"
#include "framework/CMemoryPool.h"
#include "framework/xCriticalSection.h"
#include "framework/xRedisDll.h"
#include "framework/xRedisSubscription.h"
#include "platform/ThreadId.h"
#include "platform/WinTime.h"
#include "tests/dataserver/core/GwPacketFixtures.h"
#include "tests/support/BuildOutput.h"
#include "tests/support/ConsoleCapture.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/RedisServer.h"
#include "tests/support/ShiftedClock.h"
#include "tests/support/TempPlatformRoot.h"
#include "tests/support/WaitFor.h"

namespace {

using namespace gwtest;
using ::testing::HasSubstr;

constexpr uint32_t kBurstCount = 100000;
constexpr char kChannel[] = "GW_NOTIFY_";

std::atomic<uint32_t> g_burstCalls{0};
std::unique_ptr<std::atomic<uint8_t>[]> g_burstSeen(new std::atomic<uint8_t>[kBurstCount]());

int CountBurst(const char*, const tagGwPacketHeader*, uint32_t, const uint8_t* payload,
               uint32_t length) {
  if (length >= 4) {
    uint32_t seq = ReadLE32(payload);
    if (seq < kBurstCount) g_burstSeen[seq].fetch_add(1);
  }
  g_burstCalls.fetch_add(1);
  return 1;
}

int Throw(const char*, const tagGwPacketHeader*, uint32_t, const uint8_t*, uint32_t) {
  throw std::runtime_error("handler failure");
}

// A handler that holds its thread until the test opens the gate.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  int entered = 0;  // threads that reached the gate
  bool open = false;
  bool channelOpen = false;  // lets the channel thread alone through
  bool workersOpen = false;  // lets every thread but the channel thread through
} g_gate;

CRedisSubscribeChannel g_channel;

int Hold(const char*, const tagGwPacketHeader*, uint32_t, const uint8_t*, uint32_t) {
  const bool channelThread = GetCurrentThreadId() == g_channel.GetThreadId();
  std::unique_lock<std::mutex> lock(g_gate.mutex);
  ++g_gate.entered;
  g_gate.changed.notify_all();
  g_gate.changed.wait(lock, [channelThread] {
    return g_gate.open || (channelThread ? g_gate.channelOpen : g_gate.workersOpen);
  });
  return 1;
}

const tagGwCmdHandler kChannelDevTable[] = {
    {GW_CMD_DEV_ALARM, RecordHandler<kAlarm>},
    {GW_CMD_DEV_FENCE_INFO, RecordHandler<kFence>},
    {GW_CMD_DEV_ONLINE, CountBurst},
    {GW_CMD_DEV_OFFLINE, Throw},
    {GW_CMD_DEV_PARAM, Hold},
};

// The process-wide objects, constructed before the tests as a program does.
CRedisDevStatusCmd g_devStatusCmd(kChannelDevTable, 5, kTestTaxiTable, 1, RecordItem);
CJT808SubPackageAssembler g_subPackageAssembler;

Packet DevPacket(uint32_t id, const std::string& payload) {
  Packet p;
  p.kind = 0x07000000;
  p.msgId = id;
  p.payload = payload;
  return p;
}

// --- the queue and the drain, without the thread ---------------------------

class ChannelQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    Recorder::Instance().Clear();
    inUse_ = GetRedisCmdBufferInUse();
  }
  void TearDown() override { EXPECT_EQ(inUse_, GetRedisCmdBufferInUse()); }
  ConsoleCapture console_;
  int64_t inUse_ = 0;
};

TEST_F(ChannelQueue, PushAppendsInOrderAndTakeAllDetachesTheWholeQueue) {
  const std::string exact(4096, '\x42');
  EXPECT_EQ(1, CRedisSubscribeChannel::OnSubscribe(0, "ignored", 7, nullptr));
  EXPECT_EQ(1, CRedisSubscribeChannel::OnSubscribe(0, "first", 5, &g_channel));
  EXPECT_EQ(1, g_channel.PushData(exact.data(), static_cast<int>(exact.size())));
  RedisCmdBuffer_S* batch = g_channel.TakeAll();
  EXPECT_EQ(nullptr, g_channel.TakeAll());
  g_channel.PushData("later", 5);  // a new queue while the batch is out
  RedisCmdBuffer_S* next = g_channel.TakeAll();

  ASSERT_NE(nullptr, batch);
  EXPECT_EQ("first", std::string(reinterpret_cast<char*>(batch->data), batch->length));
  ASSERT_NE(nullptr, batch->next);
  EXPECT_EQ(exact, std::string(reinterpret_cast<char*>(batch->next->data), batch->next->length));
  EXPECT_EQ(nullptr, batch->next->next);
  ASSERT_NE(nullptr, next);
  EXPECT_EQ(nullptr, next->next);
  EXPECT_EQ(0u, console_.CountWith("cut"));
  FreeChainNodes(batch);
  FreeChainNodes(next);
}

TEST_F(ChannelQueue, LongMessageIsCutTo4096AndItsWholePacketsDispatch) {
  std::string message;
  for (int i = 0; i < 40; ++i) message += DevPacket(GW_CMD_DEV_ALARM, std::string(22, 'p')).Bytes();
  ASSERT_EQ(4800u, message.size());  // 34 whole packets in the first 4096 bytes
  g_channel.PushData(message.data(), static_cast<int>(message.size()));
  RedisCmdBuffer_S* node = g_channel.TakeAll();
  ASSERT_NE(nullptr, node);
  EXPECT_EQ(4096u, node->length);
  node->next = nullptr;
  g_channel.PushData(reinterpret_cast<char*>(node->data), static_cast<int>(node->length));
  FreeRedisCmdBuffer(node);
  EXPECT_EQ(1, g_channel.ProcData());
  EXPECT_EQ(34u, Recorder::Instance().Count());
  EXPECT_EQ(1u, console_.CountWith("message of 4800 bytes cut to 4096 bytes"));
}

TEST_F(ChannelQueue, DrainRoutesBatchUploadsAndFreesEveryNode) {
  const std::string alarm = DevPacket(GW_CMD_DEV_ALARM, "a").Bytes();
  Packet whole;
  whole.devIDNO = "queue-1";
  whole.payload = BatchBody({LocationItem(7)});
  const std::string walkOnly = alarm.substr(0, 40);
  const std::string wholeBytes = whole.Bytes();
  g_channel.PushData(alarm.data(), static_cast<int>(alarm.size()));
  g_channel.PushData(wholeBytes.data(), static_cast<int>(wholeBytes.size()));
  g_channel.PushData(walkOnly.data(), static_cast<int>(walkOnly.size()));
  EXPECT_EQ(1, g_channel.ProcData());
  std::vector<Call> calls = Recorder::Instance().Calls();
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ("alarm", calls[0].what);
  EXPECT_EQ("item", calls[1].what);
  EXPECT_EQ(LocationItem(7), calls[1].bytes);
  EXPECT_EQ(1u, console_.CountWith("redis data len is not enough."));
}

// Each packet of a message takes its own road: batch uploads to the
// assembler wherever they stand, the others to the tables (after the
// message's batch packets).
TEST_F(ChannelQueue, EveryPacketOfAMessageIsRoutedOnItsOwn) {
  auto batch = [](const std::string& dev, std::vector<uint8_t> seconds) {
    Packet p;
    p.devIDNO = dev;
    std::vector<std::string> items;
    for (uint8_t second : seconds) items.push_back(LocationItem(second));
    p.payload = BatchBody(items);
    return p.Bytes();
  };
  Packet location;  // a JT/T 808 location report: no table row in the data server
  location.msgId = JT808_MSG_LOCATION;
  location.payload = LocationItem(9);
  const std::string alarm = DevPacket(GW_CMD_DEV_ALARM, "a").Bytes();
  const std::string fence = DevPacket(GW_CMD_DEV_FENCE_INFO, "f").Bytes();
  const std::vector<std::string> split =
      SplitUpload(BatchBody({LocationItem(5), LocationItem(6)}), {30}, "multi-5");
  auto item = [](uint8_t second) { return "item:" + LocationItem(second); };
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    std::vector<std::string> calls;  // "what:bytes" in call order
    size_t notEnough;                // "redis data len is not enough." lines
  } cases[] = {
      {"location report, then a batch",
       {location.Bytes() + batch("multi-1", {1, 2, 3})}, {item(1), item(2), item(3)}, 0},
      {"two batches", {batch("multi-2", {1, 2}) + batch("multi-2", {3, 4, 5})},
       {item(1), item(2), item(3), item(4), item(5)}, 0},
      {"alarm, batch, fence: the tables after the batch",
       {alarm + batch("multi-3", {7}) + fence}, {item(7), "alarm:a", "fence:f"}, 0},
      {"first package beside an alarm, last package alone",
       {split[0] + alarm, split[1]}, {"alarm:a", item(5), item(6)}, 0},
      {"batch followed by stray bytes", {batch("multi-4", {8}) + std::string(50, 's')},
       {item(8)}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder::Instance().Clear();
    console_.Clear();
    for (const std::string& m : c.messages) g_channel.PushData(m.data(), static_cast<int>(m.size()));
    EXPECT_EQ(1, g_channel.ProcData());
    std::vector<std::string> calls;
    for (const Call& call : Recorder::Instance().Calls()) calls.push_back(call.what + ":" + call.bytes);
    EXPECT_EQ(c.calls, calls);
    EXPECT_EQ(c.notEnough, console_.CountWith("redis data len is not enough."));
  }
}

// The first package of an upload is taken by one thread, which is then held
// up by an earlier message of its batch; the last package, queued later, is
// taken by another thread. The upload must still come out whole.
TEST_F(ChannelQueue, PackagesAreFiledInQueueOrderWhicheverThreadTakesThem) {
  const std::vector<std::string> items = {LocationItem(1), LocationItem(2), LocationItem(3)};
  const std::vector<std::string> split = SplitUpload(BatchBody(items), {60}, "order-1");
  const std::string hold = DevPacket(GW_CMD_DEV_PARAM, "h").Bytes();
  g_channel.PushData(hold.data(), static_cast<int>(hold.size()));
  g_channel.PushData(split[0].data(), static_cast<int>(split[0].size()));
  std::thread first([] { g_channel.ProcData(); });
  {
    std::unique_lock<std::mutex> lock(g_gate.mutex);
    EXPECT_TRUE(g_gate.changed.wait_for(lock, std::chrono::seconds(20), [] { return g_gate.entered > 0; }));
  }
  g_channel.PushData(split[1].data(), static_cast<int>(split[1].size()));
  EXPECT_EQ(1, g_channel.ProcData());
  {
    std::lock_guard<std::mutex> lock(g_gate.mutex);
    g_gate.open = true;
    g_gate.changed.notify_all();
  }
  first.join();
  std::vector<std::string> seen;
  for (const Call& call : Recorder::Instance().Calls()) seen.push_back(call.bytes);
  EXPECT_EQ(items, seen);
  g_gate.entered = 0;
  g_gate.open = false;
}

// The drain gives back what a burst left in the node pool: within 10 s the
// free list is down to the pool's 100 nodes again, whatever the traffic.
TEST_F(ChannelQueue, DrainReleasesTheNodesABurstLeft) {
  ShiftedClock clock;
  clock.Advance(CMTMemoryPool<CMemoryPool<RedisCmdBuffer_S>, xCriticalSection>::kSurplusReleaseMs);
  g_channel.ProcData();  // a release now, so that the next one is 10 s away
  const std::string alarm = DevPacket(GW_CMD_DEV_ALARM, "b").Bytes();
  for (int i = 0; i < 1000; ++i) g_channel.PushData(alarm.data(), static_cast<int>(alarm.size()));
  EXPECT_EQ(1, g_channel.ProcData());
  EXPECT_GE(GetRedisCmdBufferFreeCount(), 1000u);
  g_channel.PushData(alarm.data(), static_cast<int>(alarm.size()));  // a trickle goes on
  clock.Advance(CMTMemoryPool<CMemoryPool<RedisCmdBuffer_S>, xCriticalSection>::kSurplusReleaseMs);
  EXPECT_EQ(1, g_channel.ProcData());
  // The 100 nodes kept, and the trickle's node, freed after the release.
  EXPECT_EQ(CRedisSubscribeChannel::NODE_POOL_COUNT + 1, GetRedisCmdBufferFreeCount());
  EXPECT_EQ(1001u, Recorder::Instance().Count());
}

TEST_F(ChannelQueue, EmptyQueueOfAStoppingChannelReturnsAtOnce) {
  // The channel is not running, so its stop flag is set: no one-second pause.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, g_channel.ProcData());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

TEST_F(ChannelQueue, ExceptionEndsTheBatchAndItsNodesGoBackToThePool) {
  for (uint32_t id : {GW_CMD_DEV_ALARM, GW_CMD_DEV_OFFLINE, GW_CMD_DEV_ALARM, GW_CMD_DEV_ALARM}) {
    std::string bytes = DevPacket(id, "x").Bytes();
    g_channel.PushData(bytes.data(), static_cast<int>(bytes.size()));
  }
  EXPECT_EQ(1, g_channel.ProcData());
  EXPECT_EQ(1u, Recorder::Instance().Count());
  EXPECT_EQ(1u, console_.CountWith("2 queued messages dropped"));
  EXPECT_EQ(nullptr, g_channel.TakeAll());
}

// --- the running intake against Redis --------------------------------------

// A platform root whose program directory holds libvarno.so, and whose
// "..\database.ini" points at the test Redis.
class RedisIntake : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(RedisServer::Shared().IsRunning());
    root_ = new TempPlatformRoot("Kelvane");
    ASSERT_NE(nullptr, std::getenv("ZORV_BUILD_DIR"));
    InstallVarnoLibrary(*root_);
    WriteRedisPort(RedisServer::Shared().Port());
    config_ = new CServerConfig();
  }
  // Points "..\database.ini" at a Redis port.
  static void WriteRedisPort(int port) {
    root_->WriteFile("database.ini",
                     "[Redis]\nIP=127.0.0.1\nPort=" + std::to_string(port) + "\nPwd=\nDB=0\n");
  }
  static void TearDownTestSuite() {
    delete config_;
    config_ = nullptr;
    delete root_;
    root_ = nullptr;
  }
  void SetUp() override {
    Recorder::Instance().Clear();
    inUse_ = GetRedisCmdBufferInUse();
  }
  void TearDown() override { StopChannel(); }
  void StartChannel() {
    g_channel.Start();
    ASSERT_TRUE(console_.WaitFor("CRedisSubscribeChannel::Execute, Websocket Cmd Receiver started.\n"));
  }
  void StopChannel() {
    g_channel.Stop();
    g_channel.Wait(INFINITE);
  }

  static TempPlatformRoot* root_;
  static CServerConfig* config_;
  ConsoleCapture console_;
  int64_t inUse_ = 0;
};

TempPlatformRoot* RedisIntake::root_ = nullptr;
CServerConfig* RedisIntake::config_ = nullptr;

// A command connection of the client library, as a second gateway.
class Publisher {
 public:
  Publisher() {
    if (dll_.StartEx != nullptr)
      dll_.StartEx("127.0.0.1", RedisServer::Shared().Port(), "", 0, &handle_);
  }
  ~Publisher() {
    if (handle_ != nullptr && dll_.Stop != nullptr) dll_.Stop(handle_);
  }
  bool Ready() const { return handle_ != nullptr && dll_.PublishBin != nullptr; }
  int Publish(const std::string& message) {
    return dll_.PublishBin(handle_, kChannel, message.data(), static_cast<int>(message.size()));
  }

 private:
  xRedisDll dll_;
  void* handle_ = nullptr;
};

TEST_F(RedisIntake, PublishedPacketsReachTheirHandlersInOrderWithinAMessage) {
  EXPECT_STREQ(kChannel, config_->GetNotifyChannel());
  StartChannel();
  Publisher publisher;
  ASSERT_TRUE(publisher.Ready());

  const std::string message = DevPacket(GW_CMD_DEV_ALARM, "1").Bytes() +
                              DevPacket(GW_CMD_DEV_FENCE_INFO, "2").Bytes() +
                              DevPacket(GW_CMD_DEV_ALARM, "3").Bytes();
  Packet batch;
  batch.devIDNO = "redis-1";
  batch.payload = BatchBody({LocationItem(1), LocationItem(2)});
  std::string tooLong = DevPacket(GW_CMD_DEV_FENCE_INFO, std::string(3800, 'L')).Bytes() +
                        DevPacket(GW_CMD_DEV_FENCE_INFO, std::string(1000, 'M')).Bytes();
  ASSERT_EQ(0, publisher.Publish(message));
  ASSERT_TRUE(WaitFor([] { return Recorder::Instance().Count() == 3; }, std::chrono::seconds(20)));
  ASSERT_EQ(0, publisher.Publish(batch.Bytes()));
  ASSERT_TRUE(WaitFor([] { return Recorder::Instance().Count() == 5; }, std::chrono::seconds(20)));
  ASSERT_EQ(0, publisher.Publish(tooLong));
  ASSERT_TRUE(WaitFor([] { return Recorder::Instance().Count() == 6; }, std::chrono::seconds(20)));

  std::vector<Call> calls = Recorder::Instance().Calls();
  std::vector<std::string> seen;
  for (const Call& c : calls) seen.push_back(c.what + ":" + c.bytes.substr(0, 1));
  EXPECT_EQ((std::vector<std::string>{"alarm:1", "fence:2", "alarm:3", "item:" + LocationItem(1).substr(0, 1),
                                      "item:" + LocationItem(2).substr(0, 1), "fence:L"}),
            seen);
  EXPECT_EQ(LocationItem(2), calls[4].bytes);
  EXPECT_TRUE(console_.WaitFor("cut to 4096 bytes"));
  StopChannel();
  EXPECT_EQ(1u, console_.CountWith("CRedisSubscribeChannel::Execute, Websocket Cmd Receiver Stop.\n"));
  EXPECT_EQ(inUse_, GetRedisCmdBufferInUse());
}

TEST_F(RedisIntake, BurstFromASecondConnectionIsTakenWhole) {
  StartChannel();
  Publisher publisher;
  ASSERT_TRUE(publisher.Ready());
  Packet online = DevPacket(GW_CMD_DEV_ONLINE, std::string(4, '\0'));
  std::string bytes = online.Bytes();
  for (uint32_t seq = 0; seq < kBurstCount; ++seq) {
    PutLE32(bytes, tagGwPacketHeader::SIZE, seq);
    ASSERT_EQ(0, publisher.Publish(bytes)) << seq;
  }
  ASSERT_TRUE(WaitFor([] { return g_burstCalls.load() >= kBurstCount; }, std::chrono::seconds(180)))
      << g_burstCalls.load() << " of " << kBurstCount;
  StopChannel();
  EXPECT_EQ(kBurstCount, g_burstCalls.load());
  uint32_t missing = 0, repeated = 0;
  for (uint32_t seq = 0; seq < kBurstCount; ++seq) {
    missing += g_burstSeen[seq].load() == 0;
    repeated += g_burstSeen[seq].load() > 1;
  }
  EXPECT_EQ(0u, missing);
  EXPECT_EQ(0u, repeated);
  EXPECT_EQ(inUse_, GetRedisCmdBufferInUse());
}

// A gateway forwards the packages of split uploads back to back (here over
// four connections, each with devices of its own); whichever draining
// threads take them, every item of every upload must come out once.
TEST_F(RedisIntake, SplitUploadsPublishedBackToBackLoseNoItem) {
  StartChannel();
  constexpr int kConnections = 4;
  constexpr int kDevices = 20;  // per connection
  constexpr int kUploads = 5000;  // per connection
  constexpr int kItems = 4;
  std::map<std::string, int> expected;  // "device/item" -> 1
  std::vector<std::vector<std::string>> streams(kConnections);
  for (int c = 0; c < kConnections; ++c) {
    for (int u = 0; u < kUploads; ++u) {
      const std::string device = "split-" + std::to_string(c) + "-" + std::to_string(u % kDevices);
      std::vector<std::string> items;
      for (int i = 0; i < kItems; ++i) {
        std::string item = "upload " + std::to_string(u) + " item " + std::to_string(i);
        item.resize(40, '.');
        items.push_back(item);
        expected[device + "/" + item] = 1;
      }
      // 171 bytes cut inside the second item and inside the fourth.
      for (const std::string& package : SplitUpload(BatchBody(items), {50, 140}, device))
        streams[c].push_back(package);
    }
  }
  std::vector<std::thread> gateways;
  std::atomic<int> failures{0};
  for (const std::vector<std::string>& stream : streams) {
    gateways.emplace_back([&stream, &failures] {
      Publisher publisher;
      if (!publisher.Ready()) ++failures;
      for (size_t i = 0; i < stream.size() && failures == 0; ++i)
        if (publisher.Publish(stream[i]) != 0) ++failures;
    });
  }
  for (std::thread& gateway : gateways) gateway.join();
  ASSERT_EQ(0, failures.load());
  const size_t total = static_cast<size_t>(kConnections) * kUploads * kItems;
  EXPECT_TRUE(WaitFor([&] { return Recorder::Instance().Count() >= total; }, std::chrono::seconds(30)))
      << Recorder::Instance().Count() << " of " << total << " items";
  StopChannel();
  std::map<std::string, int> seen;
  for (const Call& call : Recorder::Instance().Calls()) ++seen[call.devIDNO + "/" + call.bytes];
  size_t missing = 0, repeated = 0, unknown = 0;
  for (const auto& entry : expected) {
    auto found = seen.find(entry.first);
    missing += found == seen.end();
    repeated += found != seen.end() && found->second > 1;
  }
  for (const auto& entry : seen) unknown += expected.count(entry.first) == 0;
  EXPECT_EQ(0u, missing);
  EXPECT_EQ(0u, repeated);
  EXPECT_EQ(0u, unknown);
  EXPECT_EQ(inUse_, GetRedisCmdBufferInUse());
}

// Every draining thread is busy when the stop comes, with messages queued
// behind them: the channel thread handles them before it ends, without
// waiting for its workers.
TEST_F(RedisIntake, MessagesQueuedAtTheStopAreHandledBeforeTheChannelEnds) {
  StartChannel();
  g_burstCalls = 0;
  const std::string hold = DevPacket(GW_CMD_DEV_PARAM, "h").Bytes();
  // One held message per draining thread, each taken by a thread of its own.
  for (int thread = 1; thread <= CRedisSubscribeChannel::PROCESS_THREAD_COUNT + 1; ++thread) {
    g_channel.PushData(hold.data(), static_cast<int>(hold.size()));
    std::unique_lock<std::mutex> lock(g_gate.mutex);
    if (!g_gate.changed.wait_for(lock, std::chrono::seconds(20),
                                 [thread] { return g_gate.entered == thread; })) {
      ADD_FAILURE() << "only " << g_gate.entered << " threads took a held message";
      break;
    }
  }
  constexpr uint32_t kQueued = 5000;
  std::string online = DevPacket(GW_CMD_DEV_ONLINE, std::string(4, '\0')).Bytes();
  for (uint32_t seq = 0; seq < kQueued; ++seq) {
    PutLE32(online, tagGwPacketHeader::SIZE, kBurstCount + seq);  // counted, not marked seen
    g_channel.PushData(online.data(), static_cast<int>(online.size()));
  }
  g_channel.Stop();
  {
    std::lock_guard<std::mutex> lock(g_gate.mutex);
    g_gate.channelOpen = true;
    g_gate.changed.notify_all();
  }
  EXPECT_TRUE(WaitFor([] { return g_burstCalls.load() == kQueued; }, std::chrono::seconds(20)))
      << g_burstCalls.load() << " of " << kQueued << " handled while the workers are held";
  {
    std::lock_guard<std::mutex> lock(g_gate.mutex);
    g_gate.open = true;
    g_gate.changed.notify_all();
  }
  g_channel.Wait(INFINITE);
  EXPECT_EQ(kQueued, g_burstCalls.load());
  EXPECT_EQ(nullptr, g_channel.TakeAll());
  EXPECT_EQ(1u, console_.CountWith("CRedisSubscribeChannel::Execute, Websocket Cmd Receiver Stop.\n"));
  EXPECT_EQ(inUse_, GetRedisCmdBufferInUse());
  g_gate.entered = 0;
  g_gate.open = g_gate.channelOpen = false;
}

// The process's CPU time (user and system) so far, in seconds.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The stop comes while the channel thread is busy with a message (a write
// that a slow server holds, for instance) and the workers have nothing to
// do: they wait for work or for their own stop without burning the CPU.
TEST_F(RedisIntake, IdleWorkersDoNotSpinWhileTheChannelThreadFinishesItsMessage) {
  StartChannel();
  const std::string hold = DevPacket(GW_CMD_DEV_PARAM, "h").Bytes();
  for (int thread = 1; thread <= CRedisSubscribeChannel::PROCESS_THREAD_COUNT + 1; ++thread) {
    g_channel.PushData(hold.data(), static_cast<int>(hold.size()));
    std::unique_lock<std::mutex> lock(g_gate.mutex);
    ASSERT_TRUE(g_gate.changed.wait_for(lock, std::chrono::seconds(20),
                                        [thread] { return g_gate.entered == thread; }));
  }
  g_channel.Stop();
  {
    std::lock_guard<std::mutex> lock(g_gate.mutex);
    g_gate.workersOpen = true;
    g_gate.changed.notify_all();
  }
  const double before = CpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double spent = CpuSeconds() - before;
  {
    std::lock_guard<std::mutex> lock(g_gate.mutex);
    g_gate.open = true;
    g_gate.changed.notify_all();
  }
  g_channel.Wait(INFINITE);
  EXPECT_LT(spent, 0.3) << "CPU seconds in one second of waiting";
  g_gate.entered = 0;
  g_gate.open = g_gate.channelOpen = g_gate.workersOpen = false;
}

// The channel thread sweeps the assembler: an upload whose last package
// never comes goes back to the pool once its chain has been idle too long.
TEST_F(RedisIntake, ChannelThreadDropsUnfinishedUploads) {
  ShiftedClock clock;
  StartChannel();
  Publisher publisher;
  ASSERT_TRUE(publisher.Ready());
  const size_t keys = g_subPackageAssembler.GetChainCount();
  const std::vector<std::string> split =
      SplitUpload(BatchBody({LocationItem(1), LocationItem(2)}), {40}, "unfinished-1");
  ASSERT_EQ(0, publisher.Publish(split[0]));
  ASSERT_TRUE(WaitFor([&] { return g_subPackageAssembler.GetChainCount() == keys + 1; },
                      std::chrono::seconds(20)));
  EXPECT_EQ(inUse_ + 1, GetRedisCmdBufferInUse());
  // The count rises just before the draining thread stamps the chain, and a
  // chain stamped after a jump of the clock is young to the sweep that
  // follows: the clock jumps again until a sweep has dropped it.
  EXPECT_TRUE(WaitFor(
      [&] {
        clock.Advance(CJT808SubPackageAssembler::CHAIN_IDLE_MS +
                      CRedisSubscribeChannel::CHAIN_SWEEP_MS);
        return console_.WaitFor("1 unfinished split uploads dropped", 1, std::chrono::seconds(3));
      },
      std::chrono::seconds(20)));
  EXPECT_EQ(inUse_, GetRedisCmdBufferInUse());
  StopChannel();
}

TEST_F(RedisIntake, SilenceWarningEveryFiveMinutesOfTheChannelsOwnClock) {
  std::atomic<uint64_t> now{5000000};
  // The channel takes its idle mark just after printing "started": move the
  // clock only once the channel thread has read it after that line.
  std::atomic<DWORD> channelThread{0};
  std::atomic<bool> idleMarkTaken{false};
  platform::SetMonotonicClockForTests([&] {
    if (channelThread.load() != 0 && GetCurrentThreadId() == channelThread.load())
      idleMarkTaken = true;
    return now.load();
  });
  StartChannel();
  channelThread = g_channel.GetThreadId();
  EXPECT_TRUE(WaitFor([&] { return idleMarkTaken.load(); }, std::chrono::seconds(20)));
  const std::string warning =
      "CRedisSubscribeChannel::Execute, Channel :GW_NOTIFY_  No data for more than 5 minutes .\n";
  // Each empty drain sleeps one second of this clock before the check.
  now += 299000;
  now += 1001;
  EXPECT_TRUE(console_.WaitFor(warning, 1));
  // The new mark, too, is taken just after the line is printed.
  idleMarkTaken = false;
  EXPECT_TRUE(WaitFor([&] { return idleMarkTaken.load(); }, std::chrono::seconds(20)));
  now += 300001;
  EXPECT_TRUE(console_.WaitFor(warning, 2));
  StopChannel();
  platform::SetMonotonicClockForTests(nullptr);
  EXPECT_EQ(2u, console_.CountWith(warning));
}

// Redis is not up when the channel starts: the channel keeps trying every
// few seconds, says so once, and subscribes as soon as the server is there.
TEST_F(RedisIntake, ChannelSubscribesOnceRedisComesUp) {
  RedisServer late;
  ASSERT_TRUE(late.Start());  // picks the port
  late.Stop();
  WriteRedisPort(late.Port());
  ShiftedClock clock;
  g_channel.Start();
  EXPECT_TRUE(console_.WaitFor("CRedisSubscribeChannel::Execute,Failed to execute init Subscriber.\n"));
  ASSERT_TRUE(late.Start());
  clock.Advance(xRedisSubscription::RETRY_MS);  // ends the pause before the next attempt
  ASSERT_TRUE(console_.WaitFor("CRedisSubscribeChannel::Execute, Websocket Cmd Receiver started.\n"));
  const std::string alarm = DevPacket(GW_CMD_DEV_ALARM, "late").Bytes();
  late.Command({"PUBLISH", kChannel, alarm});
  EXPECT_TRUE(WaitFor([] { return Recorder::Instance().Count() == 1; }, std::chrono::seconds(20)));
  StopChannel();
  WriteRedisPort(RedisServer::Shared().Port());
  EXPECT_EQ(1u, console_.CountWith("Failed to execute init Subscriber."));
  EXPECT_EQ(inUse_, GetRedisCmdBufferInUse());
}

// Stopped while Redis is away, the channel thread ends at once with its
// workers and never reports a receiver.
TEST_F(RedisIntake, ChannelStoppedWhileRetryingEndsPromptly) {
  WriteRedisPort(FreeLoopbackPort());
  g_channel.Start();
  EXPECT_TRUE(console_.WaitFor("CRedisSubscribeChannel::Execute,Failed to execute init Subscriber.\n"));
  StopChannel();
  WriteRedisPort(RedisServer::Shared().Port());
  EXPECT_EQ(1u, console_.CountWith("Failed to execute init Subscriber."));
  EXPECT_EQ(0u, console_.CountWith("started"));
  EXPECT_EQ(0u, console_.CountWith("Receiver Stop"));
  EXPECT_EQ(inUse_, GetRedisCmdBufferInUse());
}

}  // namespace
