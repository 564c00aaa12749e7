// Text for a file or for standard output, handed over through a bounded
// buffer to a writer thread of the output's own, so that a caller only copies
// its bytes: the writer hands them to the kernel at once when it is idle and
// in large writes under load. When the buffer is full, Append waits until the
// writer has made room; nothing is ever dropped for lack of room.
//
// Bytes reach the target in the order of their Append calls (so the lines of
// one thread keep their order). What was appended is written out by Flush,
// by the destructor, when the process exits normally (for every output still
// alive, also those never destroyed) and by the crash handler
// (WriteOutBufferedOutputs), which writes with write(2) from the buffers
// themselves and takes no lock.
//
// Thread-safe: any thread may Append, SetTarget and Flush. A child forked
// without exec has no writer threads and must not use an output.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {

class BufferedOutput {
 public:
  static constexpr size_t kDefaultChunkSize = 256 * 1024;
  static constexpr size_t kDefaultChunkCount = 8;

  // Room for `chunkCount` (at least 2) chunks of `chunkSize` bytes, allocated
  // with the writer thread when the first target is set.
  explicit BufferedOutput(size_t chunkSize = kDefaultChunkSize,
                          size_t chunkCount = kDefaultChunkCount);
  // Writes out what is buffered and closes an owned target.
  ~BufferedOutput();
  BufferedOutput(const BufferedOutput&) = delete;
  BufferedOutput& operator=(const BufferedOutput&) = delete;

  // Bytes appended from now on go to `file` (null: they are refused). An
  // owned file is closed by the output once everything appended for it has
  // been written, also when the output is destroyed. The output writes to
  // the file's descriptor, never through its stdio buffer.
  void SetTarget(FILE* file, bool owned);

  // Appends the bytes after everything appended before; false, with nothing
  // appended, when there is no target. Blocks while the buffer is full. A
  // piece larger than one chunk is written by the caller itself once
  // everything before it has been written.
  bool Append(const char* data, size_t length);

  // Waits until everything appended before the call has been handed to the
  // kernel (or refused by it: a failed write drops its bytes). False when
  // `milliseconds` passed first.
  bool Flush(uint32_t milliseconds = 0xFFFFFFFFu);

  // Async-signal-safe. Writes what is buffered and not yet written straight
  // from the buffers, after the writer thread has finished the write it is in
  // (waiting at most about two seconds for it, and giving a target that takes
  // nothing two seconds more); the writer then writes nothing more. For the
  // crash handler only: the output is of no further use.
  void WriteOutAfterCrash();

 private:
  struct Chunk;

  void Start();
  void Run();
  // The chunk that takes the next bytes for the current target: the fill
  // chunk, or a fresh one when it is sealed (waiting for room); null when
  // there is no target (any more).
  Chunk* FillChunk(std::unique_lock<std::mutex>& lock);
  bool AppendDirect(std::unique_lock<std::mutex>& lock, const char* data, size_t length);
  // The writer's side of the crash hand-over: false once a crash has taken
  // the buffers over.
  bool EnterBusy();
  void LeaveBusy();

  const size_t m_chunkSize;
  const size_t m_chunkCount;
  std::unique_ptr<Chunk[]> m_chunks;  // their bytes are allocated with the first target

  std::mutex m_mutex;
  std::condition_variable m_wake;     // the writer: bytes or a stop
  std::condition_variable m_room;     // appenders: a chunk became free
  std::condition_variable m_written;  // flushers
  FILE* m_targetFile = nullptr;
  int m_targetFd = -1;
  bool m_targetOwned = false;
  bool m_writerIdle = false;
  bool m_stopping = false;
  bool m_writerRunning = false;
  bool m_directAppend = false;  // a piece larger than a chunk is being written
  uint64_t m_appended = 0;      // bytes appended so far
  uint64_t m_done = 0;          // of them, written (or refused)
  // Read by the crash hand-over without the lock.
  std::atomic<size_t> m_fillIndex{0};
  std::atomic<size_t> m_writeIndex{0};
  std::atomic<bool> m_busy{false};
  std::atomic<bool> m_crashed{false};
  std::atomic<long> m_writerThreadId{0};
  std::thread m_writer;
  int m_registrySlot = -1;
};

// The process's standard output (descriptor 1) as a buffered output; never
// destroyed, written out at exit.
BufferedOutput& StandardOutput();

// Flush of every buffered output alive: what any thread appended before the
// call has been handed to the kernel when it returns.
void FlushBufferedOutputs();

// Async-signal-safe. WriteOutAfterCrash of every buffered output alive.
void WriteOutBufferedOutputs();

}  // namespace platform
