// Waiting on a condition with a deadline, for tests that watch files, sockets
// or threads of the program under test.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

// Polls `condition` every 5 ms until it holds (true) or `limit` has passed
// (false).
inline bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}
