#include "platform/Event.h"

#include <chrono>

namespace platform {

Event::Event(bool manualReset, bool initialState)
    : manualReset_(manualReset), state_(initialState) {}

// Notified under the lock: a waiter released by this Set may destroy the
// event as soon as it runs.
void Event::Set() {
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = true;
  if (manualReset_) {
    signalled_.notify_all();
  } else {
    signalled_.notify_one();
  }
}

void Event::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = false;
}

bool Event::Wait(uint32_t milliseconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (milliseconds == kWaitForever) {
    signalled_.wait(lock, [this] { return state_; });
  } else {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    if (!signalled_.wait_until(lock, deadline, [this] { return state_; })) return false;
  }
  if (!manualReset_) state_ = false;
  return true;
}

}  // namespace platform
