// The console of the debug mode: waiting for typed input with a time-out, and
// SIGINT / SIGTERM turned into a stop request. The wait gives false after its
// time-out; when no signal pipe can be made, the signals keep their default
// action. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>

namespace platform {

// True as soon as a read of standard input would not block (input, end of
// input, or a closed or invalid descriptor); false after `milliseconds`
// (0xFFFFFFFF: no limit) without any. It looks at descriptor 0 only, so
// input already buffered by stdio is not seen: callers that read with stdio
// make stdin unbuffered first.
bool WaitForConsoleInput(uint32_t milliseconds);

// While the object lives, SIGINT and SIGTERM call `onSignal` on a thread of
// their own (never inside the signal handler) instead of ending the process;
// reads and waits of other threads are not interrupted (SA_RESTART). Once it
// is destroyed, the signals end the process again. One object at a time.
class StopSignalHandler {
 public:
  explicit StopSignalHandler(std::function<void()> onSignal);
  ~StopSignalHandler();
  StopSignalHandler(const StopSignalHandler&) = delete;
  StopSignalHandler& operator=(const StopSignalHandler&) = delete;
};

}  // namespace platform
