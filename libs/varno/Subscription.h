// Subscription: the object behind a VARNO_SubscribeBeginEx handle. It owns one
// non-blocking hiredis connection in subscribe mode and a delivery thread that
// reads it and calls each channel's callback. After Start the hiredis context
// is touched by the delivery thread only; callers reach the thread through the
// channel list (under mutex_) and a wake-up eventfd. When the connection is
// lost the thread reconnects every 500 ms and subscribes again to every
// channel. Destruction ends the subscription before it stops the thread:
// UNSUBSCRIBE goes out and the messages that the server sent before its
// confirmation are still delivered (the publisher counted this subscriber
// for them), for at most kEndTimeoutMs; without a connection the thread stops
// at once. Every wait of the thread also polls the eventfd.
#ifndef VARNO_SUBSCRIPTION_H
#define VARNO_SUBSCRIPTION_H

#include <hiredis.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libs/varno/RedisLink.h"
#include "libs/varno/Varno.h"

namespace varno {

class Subscription {
 public:
  explicit Subscription(RedisAddress address);
  // How long the end waits for the server to confirm UNSUBSCRIBE.
  static constexpr int kEndTimeoutMs = 2000;

  // Ends the subscription as described above, stops the delivery thread (a
  // running callback finishes first) and closes the connection. Must not run
  // on the delivery thread.
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Opens the connection and starts the delivery thread; false on failure.
  bool Start();

  // Adds a channel and waits up to 5 s for the server's confirmation. False
  // (and the channel forgotten) without one, for a channel already added, and
  // when called from the delivery thread.
  bool Subscribe(const std::string& name, int flag, int maxLength, void* context,
                 RedisSubscribeCallback callback);

  bool IsDeliveryThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  struct Channel {
    std::string name;
    int flag = 0;       // accepted and kept; has no effect
    int maxLength = 0;  // accepted and kept; messages are delivered whole
    void* context = nullptr;
    RedisSubscribeCallback callback = nullptr;
    bool sent = false;       // SUBSCRIBE written on the current connection
    bool confirmed = false;  // the server has confirmed it once
  };

  void Run();
  bool SendSubscribes();
  // Sends UNSUBSCRIBE and delivers what comes before its confirmation.
  void EndConnection();
  // Reads what the server sent and handles every whole reply: until a stop
  // is asked for, or (ending) until the end is confirmed. False when the
  // connection is gone or broken.
  bool ReadReplies(bool ending);
  void HandleReply(const redisReply* reply);
  void DropConnection();
  void Wake();
  void DrainWake();
  Channel* FindLocked(const char* name, size_t length);

  const RedisAddress address_;
  int wakeFd_ = -1;
  redisContext* context_ = nullptr;  // the delivery thread's, once started
  bool outputPending_ = false;       // the delivery thread's
  std::atomic<bool> stopping_{false};
  bool unsubscribed_ = false;  // the delivery thread's: the end has been confirmed
  std::mutex mutex_;
  std::condition_variable confirmedChanged_;
  std::vector<std::unique_ptr<Channel>> channels_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace varno

#endif
