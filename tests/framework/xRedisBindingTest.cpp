// The Redis client library binding against a real redis-server: the entry
// table, the command connection, the subscription (also across a server
// restart), and every wrapper without the library beside the program.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "framework/xRedisClientPool.h"
#include "framework/xRedisDll.h"
#include "framework/xRedisSubscriber.h"
#include "tests/support/BuildOutput.h"
#include "tests/support/MessageInbox.h"
#include "tests/support/RedisServer.h"
#include "tests/support/TempPlatformRoot.h"

namespace {

using namespace std::chrono_literals;

// A message body with zeros and high bytes, so that text handling would show.
std::string BinaryMessage(size_t length, char seed) {
  std::string data(length, '\0');
  for (size_t i = 0; i < length; ++i) data[i] = static_cast<char>(seed + i * 7);
  data[1] = '\0';
  return data;
}

RedisServer& Redis() {
  RedisServer& redis = RedisServer::Shared();
  EXPECT_TRUE(redis.IsRunning());
  return redis;
}

TEST(xRedisBindingTest, ResolvesTheLibrarysEntriesByName) {
  TempPlatformRoot root;
  InstallVarnoLibrary(root);
  xRedisDll dll;
  ASSERT_NE(dll.m_hModule, nullptr);
  // What libvarno exports is found, what it lacks stays null.
  EXPECT_NE(dll.Init, nullptr);
  EXPECT_NE(dll.Free, nullptr);
  EXPECT_NE(dll.StartEx, nullptr);
  EXPECT_NE(dll.Stop, nullptr);
  EXPECT_NE(dll.HSetBin, nullptr);
  EXPECT_NE(dll.PublishBin, nullptr);
  EXPECT_NE(dll.SubscribeBeginEx, nullptr);
  EXPECT_NE(dll.SubscribeEx, nullptr);
  EXPECT_NE(dll.SubscribeEnd, nullptr);
  EXPECT_EQ(dll.Start, nullptr);
  EXPECT_EQ(dll.ReleseAConnection, nullptr);
  EXPECT_EQ(dll.RawAppendCommandArgv, nullptr);
  // Loading again keeps the one handle.
  HMODULE loaded = dll.m_hModule;
  dll.Load();
  EXPECT_EQ(dll.m_hModule, loaded);
}

TEST(xRedisBindingTest, ClientPoolStoresBinaryHashFieldsWhileStarted) {
  RedisServer& redis = Redis();
  TempPlatformRoot root;
  InstallVarnoLibrary(root);
  const std::string block = BinaryMessage(124, 'A');

  xRedisClientPool pool;
  EXPECT_EQ(pool.HSetBin("BINDING_HASH", "F", block.data(), 124), 1) << "before Start";
  pool.Start(redis.Host(), redis.Port(), "", 0);
  ASSERT_EQ(pool.HSetBin("BINDING_HASH", "F", block.data(), 124), 0);
  EXPECT_EQ(redis.Command({"HGET", "BINDING_HASH", "F"}), block);
  pool.Stop();
  EXPECT_EQ(pool.HSetBin("BINDING_HASH", "F", "x", 1), 1) << "after Stop";
  pool.Stop();  // a second Stop does nothing
}

TEST(xRedisBindingTest, SubscriberDeliversWholeMessagesAlsoAfterServerRestart) {
  RedisServer redis;
  ASSERT_TRUE(redis.Start());
  TempPlatformRoot root;
  InstallVarnoLibrary(root);
  MessageInbox inbox;
  const std::string first = BinaryMessage(300, 'a');
  const std::string second = BinaryMessage(5000, 'b');  // longer than the 4096 asked for

  xRedisSubscriber subscriber;
  ASSERT_EQ(subscriber.Begin(redis.Host(), redis.Port(), "", 0), 0);
  ASSERT_EQ(subscriber.Subscribe("BINDING_CHANNEL", 1, 4096, &inbox, MessageInbox::Callback), 0);
  EXPECT_TRUE(inbox.WaitForMessage(first, [&] { redis.Command({"PUBLISH", "BINDING_CHANNEL", first}); }));

  redis.Stop();
  ASSERT_TRUE(redis.Start());
  EXPECT_TRUE(
      inbox.WaitForMessage(second, [&] { redis.Command({"PUBLISH", "BINDING_CHANNEL", second}); }));

  EXPECT_EQ(subscriber.End(), 0);
  EXPECT_EQ(subscriber.End(), 1) << "no handle any more";
}

TEST(xRedisBindingTest, SubscriberFailsAgainstAnAbsentServer) {
  TempPlatformRoot root;
  InstallVarnoLibrary(root);
  RedisServer redis;
  ASSERT_TRUE(redis.Start());
  const int port = redis.Port();
  redis.Stop();

  xRedisSubscriber subscriber;
  EXPECT_NE(subscriber.Begin("127.0.0.1", port, "", 0), 0);
  EXPECT_NE(subscriber.Subscribe("BINDING_CHANNEL", 1, 4096, nullptr, MessageInbox::Callback), 0);
  EXPECT_EQ(subscriber.End(), 1);
}

TEST(xRedisBindingTest, WithoutTheLibraryEveryWrapperFailsQuietly) {
  RedisServer& redis = Redis();
  TempPlatformRoot root;

  xRedisDll dll;
  EXPECT_EQ(dll.m_hModule, nullptr);
  EXPECT_EQ(dll.Init, nullptr);
  EXPECT_EQ(dll.HSetBin, nullptr);

  xRedisSubscriber subscriber;
  EXPECT_EQ(subscriber.Begin(redis.Host(), redis.Port(), "", 0), 1);
  EXPECT_EQ(subscriber.Subscribe("BINDING_CHANNEL", 1, 4096, nullptr, MessageInbox::Callback), 1);
  EXPECT_EQ(subscriber.End(), 1);

  xRedisClientPool pool;
  pool.Start(redis.Host(), redis.Port(), "", 0);
  EXPECT_EQ(pool.HSetBin("BINDING_ABSENT", "F", "x", 1), 1);
  pool.Stop();
  EXPECT_EQ(redis.Command({"EXISTS", "BINDING_ABSENT"}), "0");

  // Start tries the load again, so a library put in place later is used.
  InstallVarnoLibrary(root);
  pool.Start(redis.Host(), redis.Port(), "", 0);
  EXPECT_EQ(pool.HSetBin("BINDING_ABSENT", "F", "x", 1), 0);
  pool.Stop();
}

}  // namespace
