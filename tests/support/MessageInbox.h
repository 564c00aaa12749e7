// The messages a Redis subscription delivers on its own thread, collected for
// a test: Callback has the subscription callback's shape and takes the inbox
// as its context. Header only; thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class MessageInbox {
 public:
  // Appends the message to the inbox `context` (a null context is ignored).
  static int Callback(int reserved, const char* data, int length, void* context) {
    if (context == nullptr) return 1;
    auto* inbox = static_cast<MessageInbox*>(context);
    std::lock_guard<std::mutex> lock(inbox->mutex_);
    inbox->messages_.emplace_back(data, static_cast<size_t>(length));
    inbox->reserved_.push_back(reserved);
    inbox->changed_.notify_all();
    return 1;
  }

  // Waits until at least `count` messages arrived or `limit` passed; returns
  // all that arrived.
  std::vector<std::string> WaitFor(size_t count,
                                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return messages_.size() >= count; });
    return messages_;
  }

  // Waits until `message` has arrived; publish() is repeated every 200 ms
  // because a reconnecting subscription misses what is published meanwhile.
  bool WaitForMessage(const std::string& message, const std::function<void()>& publish,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      for (const std::string& m : messages_) {
        if (m == message) return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      lock.unlock();
      publish();
      lock.lock();
      changed_.wait_for(lock, std::chrono::milliseconds(200));
    }
  }

  // The first callback argument of each message, in order.
  std::vector<int> Reserved() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reserved_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> messages_;
  std::vector<int> reserved_;
};
