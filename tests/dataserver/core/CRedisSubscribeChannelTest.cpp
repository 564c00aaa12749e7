// The gateway channel intake: the queue, the drain, and the whole intake
// against a real Redis with the real client library (libvarno.so).
#include "dataserver/core/CRedisSubscribeChannel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "dataserver/core/ByteOrder.h"
#include "dataserver/core/CJT808SubPackageAssembler.h"
#include "dataserver/core/CRedisDevStatusCmd.h"
#include "dataserver/core/CServerConfig.h"
#include "dataserver/core/RedisCmdBufferPool.h"
#include "framework/xRedisDll.h"
#include "platform/ThreadId.h"
#include "platform/WinTime.h"
#include "tests/dataserver/core/GwPacketFixtures.h"
#include "tests/support/BuildOutput.h"
#include "tests/support/ConsoleCapture.h"
#include "tests/support/RedisServer.h"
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

const tagGwCmdHandler kChannelDevTable[] = {
    {GW_CMD_DEV_ALARM, RecordHandler<kAlarm>},
    {GW_CMD_DEV_FENCE_INFO, RecordHandler<kFence>},
    {GW_CMD_DEV_ONLINE, CountBurst},
    {GW_CMD_DEV_OFFLINE, Throw},
};

// The process-wide objects, constructed before the tests as a program does.
CRedisDevStatusCmd g_devStatusCmd(kChannelDevTable, 4, kTestTaxiTable, 1, RecordItem);
CJT808SubPackageAssembler g_subPackageAssembler;
CRedisSubscribeChannel g_channel;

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
    root_->WriteFile("database.ini", "[Redis]\nIP=127.0.0.1\nPort=" +
                                         std::to_string(RedisServer::Shared().Port()) +
                                         "\nPwd=\nDB=0\n");
    config_ = new CServerConfig();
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

TEST_F(RedisIntake, SubscriberThatCannotConnectEndsTheChannelThread) {
  root_->WriteFile("database.ini", "[Redis]\nIP=127.0.0.1\nPort=1\nPwd=\nDB=0\n");
  g_channel.Start();
  g_channel.Wait(INFINITE);
  root_->WriteFile("database.ini", "[Redis]\nIP=127.0.0.1\nPort=" +
                                       std::to_string(RedisServer::Shared().Port()) +
                                       "\nPwd=\nDB=0\n");
  EXPECT_EQ(1u, console_.CountWith("CRedisSubscribeChannel::Execute,Failed to execute init Subscriber.\n"));
  EXPECT_EQ(0u, console_.CountWith("started"));
  EXPECT_EQ(inUse_, GetRedisCmdBufferInUse());
}

}  // namespace
