#include "platform/Event.h"

#include <chrono>

namespace platform {

Event::Event(bool manualReset, bool initialState, std::wstring name)
    : manualReset_(manualReset), state_(initialState), name_(std::move(name)) {}

Event::~Event() = default;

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

DWORD Event::Wait(DWORD milliseconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (milliseconds == INFINITE) {
    signalled_.wait(lock, [this] { return state_; });
  } else {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    if (!signalled_.wait_until(lock, deadline, [this] { return state_; })) return WAIT_TIMEOUT;
  }
  if (!manualReset_) state_ = false;
  return WAIT_OBJECT_0;
}

}  // namespace platform
