// Subscription handles of libvarno: whole binary messages with the caller's
// context, several channels, resubscription after a server restart, a prompt
// end, a long burst in order, and the failures of opening and subscribing.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/libs/varno/VarnoLibrary.h"
#include "tests/support/MessageInbox.h"
#include "tests/support/RedisConnection.h"
#include "tests/support/RedisServer.h"
#include "tests/support/WaitFor.h"

namespace {

using namespace std::chrono_literals;

// The upper bound for waiting on the server's side: the resubscription poll and the wait for the
// held callback.
constexpr auto kDeadline = 10s;

class VarnoSubscribeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(varno_.IsComplete()) << dlerror(); }

  // The handle comes back through the return value. ASSERT cannot be used in a function that
  // returns a value, so an EXPECT records the failure and callers check for nullptr.
  void* Begin(const RedisServer& redis) {
    void* handle = nullptr;
    EXPECT_EQ(varno_.SubscribeBeginEx(&handle, redis.Host(), redis.Port(), redis.Password().c_str(), 0), 0);
    return handle;
  }

  VarnoLibrary varno_;
};

TEST_F(VarnoSubscribeTest, DeliversWholeBinaryMessagesWithTheContext) {
  RedisServer& redis = RedisServer::Shared();
  ASSERT_TRUE(redis.IsRunning());
  void* subscriber = Begin(redis);
  ASSERT_NE(subscriber, nullptr);
  MessageInbox inbox;
  // The intake asks for at most 4096 bytes; longer messages still arrive whole.
  ASSERT_EQ(varno_.SubscribeEx(subscriber, "GW_NOTIFY_", 1, 4096, &inbox, &MessageInbox::Callback), 0);

  // 10000 bytes cycling through 0..250, so a cut, shifted or truncated message breaks the
  // comparison.
  std::string pattern(10000, '\0');
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i % 251);
  const std::vector<std::string> sent = {
      std::string("\0\x7e\0\0\x02\0", 6),  // zeros, leading and embedded
      pattern,                             // longer than the 4096 asked for
      std::string(),                       // empty
      std::string(4096, '\xff'),
  };
  void* publisher = nullptr;
  // The publisher is a command handle of the same library, so PublishBin's binary handling is
  // tested on the same path.
  ASSERT_EQ(varno_.StartEx(redis.Host(), redis.Port(), "", 0, &publisher), 0);
  for (const auto& message : sent)
    EXPECT_EQ(varno_.PublishBin(publisher, "GW_NOTIFY_", message.data(), static_cast<int>(message.size())), 0);
  varno_.Stop(publisher);

  const std::vector<std::string> received = inbox.WaitFor(sent.size());
  ASSERT_EQ(received.size(), sent.size());
  // Comparing with == inside EXPECT_TRUE reports only the message index, not two 10000-byte
  // strings.
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(received[i] == sent[i]) << "message " << i;
  // MessageInbox keeps one reserved value per message, and each must be 0.
  EXPECT_EQ(inbox.Reserved(), std::vector<int>(sent.size(), 0));
  EXPECT_EQ(varno_.SubscribeEnd(subscriber), 0);
}

TEST_F(VarnoSubscribeTest, EachChannelReachesItsOwnCallbackContext) {
  RedisServer& redis = RedisServer::Shared();
  ASSERT_TRUE(redis.IsRunning());
  void* subscriber = Begin(redis);
  ASSERT_NE(subscriber, nullptr);
  MessageInbox gateway, web;
  ASSERT_EQ(varno_.SubscribeEx(subscriber, "GW_NOTIFY_", 1, 4096, &gateway, &MessageInbox::Callback), 0);
  ASSERT_EQ(varno_.SubscribeEx(subscriber, "webnotify", 0, 4096, &web, &MessageInbox::Callback), 0);
  // The same channel a second time on the same handle is refused.
  EXPECT_NE(varno_.SubscribeEx(subscriber, "webnotify", 0, 4096, &web, &MessageInbox::Callback), 0)
      << "a channel is subscribed once per handle";

  // PUBLISH answers the number of receivers. "1" on each channel shows that the refused duplicate
  // added no second subscription.
  EXPECT_EQ(redis.Command({"PUBLISH", "webnotify", "w1"}), "1");
  EXPECT_EQ(redis.Command({"PUBLISH", "GW_NOTIFY_", "g1"}), "1");
  EXPECT_EQ(redis.Command({"PUBLISH", "webnotify", "w2"}), "1");
  // Order is kept within a channel: w1 before w2, though g1 was published between them.
  EXPECT_EQ(web.WaitFor(2), (std::vector<std::string>{"w1", "w2"}));
  EXPECT_EQ(gateway.WaitFor(1), std::vector<std::string>{"g1"});
  EXPECT_EQ(varno_.SubscribeEnd(subscriber), 0);
}

TEST_F(VarnoSubscribeTest, SubscribesAgainAfterTheServerRestarts) {
  // A private server, so it can be restarted, with the password whose characters a format string
  // would eat.
  RedisServer redis("4747KPDX_STORE_#%=+~?)Ww");
  ASSERT_TRUE(redis.Start());
  void* subscriber = Begin(redis);
  ASSERT_NE(subscriber, nullptr);
  MessageInbox inbox;
  ASSERT_EQ(varno_.SubscribeEx(subscriber, "GW_NOTIFY_", 1, 4096, &inbox, &MessageInbox::Callback), 0);
  EXPECT_EQ(redis.Command({"PUBLISH", "GW_NOTIFY_", "before"}), "1");
  // Shows that the subscription is live before the first restart.
  ASSERT_EQ(inbox.WaitFor(1).size(), 1u);

  for (const char* message : {"after first restart", "after second restart"}) {
    redis.Stop();
    ASSERT_TRUE(redis.Start());
    // NUMSUB answers the channel and its subscriber count. Redis pub/sub keeps no messages, so
    // publishing before the library has resubscribed would reach no one.
    ASSERT_TRUE(WaitFor([&] { return redis.Command({"PUBSUB", "NUMSUB", "GW_NOTIFY_"}) == "GW_NOTIFY_\n1"; },
                        kDeadline))
        << "no subscription after the restart";
    EXPECT_EQ(redis.Command({"PUBLISH", "GW_NOTIFY_", message}), "1");
  }
  // WaitFor(3) gives back every message received so far, the "before" already seen above included,
  // in arrival order.
  EXPECT_EQ(inbox.WaitFor(3),
            (std::vector<std::string>{"before", "after first restart", "after second restart"}));
  EXPECT_EQ(varno_.SubscribeEnd(subscriber), 0);
}

TEST_F(VarnoSubscribeTest, EndReturnsPromptlyWhetherTheServerIsUpOrDown) {
  for (const bool serverDown : {false, true}) {
    SCOPED_TRACE(serverDown ? "server down" : "server up and silent");
    RedisServer redis;
    ASSERT_TRUE(redis.Start());
    void* subscriber = Begin(redis);
    ASSERT_NE(subscriber, nullptr);
    MessageInbox inbox;
    ASSERT_EQ(varno_.SubscribeEx(subscriber, "GW_NOTIFY_", 1, 4096, &inbox, &MessageInbox::Callback), 0);
    // With the server stopped, the delivery thread is left on a dead connection when the end is
    // asked for.
    if (serverDown) redis.Stop();

    // Far above the few milliseconds the end takes; a delivery thread that
    // waits for a read or connect time-out shows up here.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(varno_.SubscribeEnd(subscriber), 0);
    // 800 ms bounds the whole SubscribeEnd call in both cases.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 800ms);
  }
}

// The server counted the subscriber for every message published before the
// end: those still unread when the end is asked for are delivered by it.
TEST_F(VarnoSubscribeTest, EndDeliversWhatWasPublishedBeforeIt) {
  RedisServer& redis = RedisServer::Shared();
  ASSERT_TRUE(redis.IsRunning());
  void* subscriber = Begin(redis);
  ASSERT_NE(subscriber, nullptr);
  // The first message holds the delivery thread until the end has begun,
  // so that the others wait unread.
  struct Held {
    std::mutex lock;
    std::condition_variable changed;
    bool released = false;
    int delivered = 0;
  } held;
  // A lambda without captures converts to the plain function-pointer type. Its state comes only
  // through the context argument.
  const RedisSubscribeCallback callback = [](int, const char*, int, void* context) {
    auto* state = static_cast<Held*>(context);
    std::unique_lock<std::mutex> guard(state->lock);
    // Only the first delivery blocks; later ones just count under the lock.
    if (++state->delivered == 1) {
      state->changed.notify_all();
      // The wait releases the lock, so the test thread can see delivered == 1 and later set
      // released.
      state->changed.wait(guard, [state] { return state->released; });
    }
    return 0;
  };
  ASSERT_EQ(varno_.SubscribeEx(subscriber, "GW_NOTIFY_END", 1, 4096, &held, callback), 0);
  RedisConnection publisher(redis.Host(), redis.Port(), redis.Password());
  // Each PUBLISH answers 1, so the server has counted the subscriber for all 2000 messages before
  // the end begins.
  const int kMessages = 2000;
  for (int i = 0; i < kMessages; ++i)
    ASSERT_EQ(publisher.Publish("GW_NOTIFY_END", "m" + std::to_string(i)), 1) << i;
  {
    std::unique_lock<std::mutex> guard(held.lock);
    // Waits until the delivery thread is parked inside the first callback, with 1999 messages
    // unread behind it.
    ASSERT_TRUE(held.changed.wait_for(guard, kDeadline, [&] { return held.delivered == 1; }));
  }

  // SubscribeEnd runs on its own thread, because the test thread must still release the held
  // callback.
  std::thread end([&] { EXPECT_EQ(varno_.SubscribeEnd(subscriber), 0); });
  // Time for the end to ask the thread to stop; were it later, the messages
  // would simply be read before it, and the test would show nothing.
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard<std::mutex> guard(held.lock);
    held.released = true;
  }
  held.changed.notify_all();
  end.join();
  // All 2000 arrived, so the end delivered the 1999 unread messages rather than dropping them.
  EXPECT_EQ(held.delivered, kMessages);
}

TEST_F(VarnoSubscribeTest, ABurstOf100000MessagesArrivesCompleteAndInOrder) {
  RedisServer& redis = RedisServer::Shared();
  ASSERT_TRUE(redis.IsRunning());
  void* subscriber = Begin(redis);
  ASSERT_NE(subscriber, nullptr);

  constexpr uint32_t kCount = 100000;
  struct Sequence {
    std::mutex mutex;
    std::condition_variable changed;
    uint32_t next = 0;
    uint32_t wrong = 0;
  } sequence;
  // Each message is 32 bytes, with the sequence number little-endian in the first 4. For n = 258
  // the bytes are 02 01 00 00.
  auto check = [](int, const char* data, int length, void* context) -> int {
    auto* s = static_cast<Sequence*>(context);
    uint32_t number = 0;
    const bool sized = length == 32;
    if (sized) {
      for (int i = 0; i < 4; ++i) number |= static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << (8 * i);
    }
    std::lock_guard<std::mutex> lock(s->mutex);
    // A wrong length or number counts as wrong, and next still advances. One missing message makes
    // every later number mismatch too, while the wait below still ends.
    if (!sized || number != s->next) ++s->wrong;
    ++s->next;
    s->changed.notify_all();
    return 1;
  };
  ASSERT_EQ(varno_.SubscribeEx(subscriber, "GW_NOTIFY_", 1, 4096, &sequence, check), 0);

  // Pipelined on one connection: the server sends as fast as it can.
  const timeval timeout{30, 0};
  // A 30 s time-out covers both the connect and reading the replies.
  redisContext* publisher = redisConnectWithTimeout(redis.Host(), redis.Port(), timeout);
  ASSERT_TRUE(publisher != nullptr && publisher->err == 0);
  redisSetTimeout(publisher, timeout);
  std::string message(32, '\0');
  for (uint32_t n = 0; n < kCount; ++n) {
    for (int i = 0; i < 4; ++i) message[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    // All 100000 commands are appended before any reply is read. %b sends message.size() bytes, so
    // the zeros in each message pass.
    redisAppendCommand(publisher, "PUBLISH GW_NOTIFY_ %b", message.data(), message.size());
  }
  uint32_t publishErrors = 0;
  for (uint32_t n = 0; n < kCount; ++n) {
    void* reply = nullptr;
    if (redisGetReply(publisher, &reply) != REDIS_OK) {
      // If reading fails at reply n, the kCount - n replies not yet read are counted as errors.
      publishErrors = kCount - n;
      break;
    }
    // PUBLISH replies with an integer. Any other reply type counts as a failed publish.
    if (static_cast<redisReply*>(reply)->type != REDIS_REPLY_INTEGER) ++publishErrors;
    freeReplyObject(reply);
  }
  redisFree(publisher);
  ASSERT_EQ(publishErrors, 0u);

  {
    std::unique_lock<std::mutex> lock(sequence.mutex);
    // Allows 120 s for all 100000 deliveries before reporting how many came.
    EXPECT_TRUE(sequence.changed.wait_for(lock, 120s, [&] { return sequence.next >= kCount; }))
        << "only " << sequence.next << " messages arrived";
    EXPECT_EQ(sequence.wrong, 0u) << "messages out of order, cut or missing";
  }
  EXPECT_EQ(varno_.SubscribeEnd(subscriber), 0);
}

TEST_F(VarnoSubscribeTest, FailuresLeaveNoHandle) {
  RedisServer redis("right");
  ASSERT_TRUE(redis.Start());
  void* subscriber = nullptr;
  ASSERT_EQ(varno_.SubscribeBeginEx(&subscriber, redis.Host(), redis.Port(), "right", 0), 0);
  MessageInbox inbox;
  // A non-null sentinel, so a call that leaves the handle untouched is caught.
  void* const kUnset = reinterpret_cast<void*>(1);
  void* handles[3] = {kUnset, kUnset, kUnset};
  struct Case {
    const char* name;
    int result;
    void* handle;  // what the call left in its handle, where it has one
  };
  // A braced initializer evaluates left to right, so each handles[i] is read after its own call
  // has set it.
  const Case cases[] = {
      {"SubscribeBeginEx wrong password",
       varno_.SubscribeBeginEx(&handles[0], redis.Host(), redis.Port(), "wrong", 0), handles[0]},
      {"SubscribeBeginEx without host", varno_.SubscribeBeginEx(&handles[1], nullptr, redis.Port(), "right", 0),
       handles[1]},
      {"SubscribeBeginEx port 0", varno_.SubscribeBeginEx(&handles[2], redis.Host(), 0, "right", 0), handles[2]},
      {"SubscribeBeginEx without handle", varno_.SubscribeBeginEx(nullptr, redis.Host(), redis.Port(), "right", 0),
       nullptr},
      {"SubscribeEx null handle", varno_.SubscribeEx(nullptr, "C", 1, 4096, &inbox, &MessageInbox::Callback), nullptr},
      {"SubscribeEx null channel", varno_.SubscribeEx(subscriber, nullptr, 1, 4096, &inbox, &MessageInbox::Callback),
       nullptr},
      {"SubscribeEx null callback", varno_.SubscribeEx(subscriber, "C", 1, 4096, &inbox, nullptr), nullptr},
      {"SubscribeEnd null", varno_.SubscribeEnd(nullptr), nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_NE(c.result, 0) << c.name;
    EXPECT_EQ(c.handle, nullptr) << c.name;
  }
  EXPECT_EQ(varno_.SubscribeEnd(subscriber), 0);

  redis.Stop();
  void* handle = kUnset;
  // Unlike StartEx, a SubscribeBeginEx that cannot reach the server fails and leaves no handle.
  EXPECT_NE(varno_.SubscribeBeginEx(&handle, redis.Host(), redis.Port(), "right", 0), 0) << "server down";
  EXPECT_EQ(handle, nullptr);
}

}  // namespace
