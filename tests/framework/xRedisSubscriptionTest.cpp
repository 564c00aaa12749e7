// Opening a Redis subscription with retries, against a real redis-server and
// the real client library: the rate of failure reports on the monotonic
// clock, a subscription that comes up with its server, and an owner that
// stops while the server is away.
#include "framework/xRedisSubscription.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "framework/xThread.h"
#include "platform/WinTime.h"
#include "tests/support/BuildOutput.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/MessageInbox.h"
#include "tests/support/RedisServer.h"
#include "tests/support/ShiftedClock.h"
#include "tests/support/TempPlatformRoot.h"
#include "tests/support/WaitFor.h"

namespace {

using namespace std::chrono_literals;

// Failure reports, from whichever thread runs the attempts.
class Reports {
 public:
  xRedisSubscription::FailureReport Callback() {
    return [this](xRedisSubscription::Failure failure) {
      std::lock_guard<std::mutex> guard(mutex_);
      failures_.push_back(failure);
    };
  }
  std::vector<xRedisSubscription::Failure> Failures() {
    std::lock_guard<std::mutex> guard(mutex_);
    return failures_;
  }

 private:
  std::mutex mutex_;
  std::vector<xRedisSubscription::Failure> failures_;
};

xRedisSubscription::Target ChannelAt(int port, MessageInbox* inbox) {
  xRedisSubscription::Target target;
  target.host = "127.0.0.1";
  target.port = port;
  target.channel = "RETRY_CHANNEL";
  target.flag = 1;
  target.maxLength = 4096;
  target.context = inbox;
  target.callback = MessageInbox::Callback;
  return target;
}

// A thread that runs Open on the subscription and keeps its result.
class Owner : public xThread {
 public:
  explicit Owner(xRedisSubscription& subscription) : subscription_(subscription) {}
  ~Owner() override { StopAndWait(); }
  void Execute() override { opened = subscription_.Open(*this) ? 1 : 0; }
  std::atomic<int> opened{-1};

 private:
  xRedisSubscription& subscription_;
};

TEST(xRedisSubscriptionTest, FailedAttemptsAreReportedAtMostOncePerMinute) {
  TempPlatformRoot root;
  InstallVarnoLibrary(root);
  RedisServer& redis = RedisServer::Shared();
  ASSERT_TRUE(redis.IsRunning());
  std::atomic<uint64_t> now{7000000};
  platform::SetMonotonicClockForTests([&] { return now.load(); });
  struct Case {
    const char* name;
    int port;                        // where the server is (or is not)
    RedisSubscribeCallback callback;  // none: the library refuses Subscribe
    xRedisSubscription::Failure failure;
  } cases[] = {
      {"no server", FreeLoopbackPort(), MessageInbox::Callback, xRedisSubscription::BEGIN_FAILED},
      {"subscription refused", redis.Port(), nullptr, xRedisSubscription::SUBSCRIBE_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reports reports;
    xRedisSubscription::Target target = ChannelAt(c.port, nullptr);
    target.callback = c.callback;
    xRedisSubscription subscription(target, reports.Callback());
    // An attempt every 5 s for 125 s: reports at 0, 60 and 120 s.
    const uint64_t start = now;
    std::vector<uint64_t> reportedAt;
    for (uint64_t at = 0; at <= 125000; at += xRedisSubscription::RETRY_MS) {
      now = start + at;
      const size_t before = reports.Failures().size();
      EXPECT_FALSE(subscription.TryOpen());
      if (reports.Failures().size() > before) reportedAt.push_back(at);
    }
    EXPECT_EQ((std::vector<uint64_t>{0, 60000, 120000}), reportedAt);
    for (xRedisSubscription::Failure failure : reports.Failures()) EXPECT_EQ(c.failure, failure);
    EXPECT_FALSE(subscription.IsOpen());
    EXPECT_EQ(1, subscription.End());
  }
  platform::SetMonotonicClockForTests(nullptr);
}

TEST(xRedisSubscriptionTest, OpenSubscribesOnceTheServerIsUp) {
  TempPlatformRoot root;
  InstallVarnoLibrary(root);
  RedisServer redis;
  ASSERT_TRUE(redis.Start());  // picks the port
  redis.Stop();
  ShiftedClock clock;
  Reports reports;
  MessageInbox inbox;
  xRedisSubscription subscription(ChannelAt(redis.Port(), &inbox), reports.Callback());
  Owner owner(subscription);
  owner.Start();
  ASSERT_TRUE(WaitFor([&] { return reports.Failures().size() == 1; }, 20s));
  ASSERT_TRUE(redis.Start());
  clock.Advance(xRedisSubscription::RETRY_MS);  // ends the owner's pause
  ASSERT_TRUE(WaitFor([&] { return owner.opened.load() != -1; }, 20s));
  EXPECT_EQ(1, owner.opened.load());
  EXPECT_TRUE(subscription.IsOpen());
  EXPECT_EQ(1u, reports.Failures().size());
  EXPECT_TRUE(inbox.WaitForMessage("hello", [&] { redis.Command({"PUBLISH", "RETRY_CHANNEL", "hello"}); }));
  EXPECT_EQ(0, subscription.End());
  EXPECT_EQ(1, subscription.End());
}

TEST(xRedisSubscriptionTest, OpenEndsWhenTheOwnerStops) {
  TempPlatformRoot root;
  InstallVarnoLibrary(root);
  Reports reports;
  xRedisSubscription subscription(ChannelAt(FreeLoopbackPort(), nullptr), reports.Callback());
  Owner owner(subscription);
  owner.Start();
  ASSERT_TRUE(WaitFor([&] { return reports.Failures().size() == 1; }, 20s));
  const auto start = std::chrono::steady_clock::now();
  owner.Stop();
  owner.Wait(INFINITE);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // not the 5 s pause
  EXPECT_EQ(0, owner.opened.load());
  EXPECT_FALSE(subscription.IsOpen());
}

}  // namespace
