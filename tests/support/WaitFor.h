// Waiting on a condition with a deadline, for tests that watch files, sockets
// or threads of the code under test. Header only.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

// Polls `condition` every 5 ms until it holds (true) or `limit` has passed
// (false).
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}
