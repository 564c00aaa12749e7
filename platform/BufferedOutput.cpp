// The buffer is a ring of chunks. Appenders fill the fill chunk and move to
// the next free one when it is full (waiting when none is free); the writer
// thread writes the chunk at the write index as far as it is filled, and
// frees it once it is sealed and written. A chunk belongs to one target; a
// new target seals the fill chunk, and the writer closes an owned target
// after that chunk. Bytes below a chunk's committed count are never changed
// until the writer frees the chunk, so the writer (and the crash hand-over)
// read them without the lock.
//
// The crash hand-over: the writer marks itself busy around every write and
// every change of the write side, and gives up once it sees the crash flag;
// the crash handler sets the flag and waits until the writer is not busy, so
// that exactly the bytes not yet written are written once.
#include "platform/BufferedOutput.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/ThreadId.h"

namespace platform {

struct BufferedOutput::Chunk {
  std::unique_ptr<char[]> data;
  FILE* file = nullptr;              // the target (under the mutex)
  std::atomic<int> fd{-1};           // its descriptor
  std::atomic<size_t> committed{0};  // bytes appended
  std::atomic<size_t> written{0};    // of them, written
  bool inUse = false;                // from the write index to the fill index
  bool sealed = false;               // takes no more bytes
  bool closeAfter = false;           // the writer closes `file` once it is written
};

namespace {

constexpr int kRegistrySize = 64;
std::atomic<BufferedOutput*> g_registry[kRegistrySize];
std::mutex g_registryLock;  // Register, Unregister and the flush of all

// The outputs still alive get this long at exit to write what they hold.
constexpr uint32_t kExitFlushMs = 10000;
// After a write the writer collects further bytes for this long before it
// writes again or goes idle: the delay of a line under load.
constexpr int kLingerMs = 10;
// What a crash may spend writing out one output.
constexpr int64_t kCrashWriteMs = 2000;
// Tries of a contended appender before it sleeps on the lock.
constexpr int kAppendSpins = 100;

int Register(BufferedOutput* output) {
  std::lock_guard<std::mutex> guard(g_registryLock);
  for (int i = 0; i < kRegistrySize; ++i) {
    if (g_registry[i].load() == nullptr) {
      g_registry[i].store(output);
      return i;
    }
  }
  return -1;  // works all the same, but neither exit nor a crash writes it out
}

void Unregister(int slot) {
  if (slot < 0) return;
  std::lock_guard<std::mutex> guard(g_registryLock);
  g_registry[slot].store(nullptr);
}

void FlushAll(uint32_t milliseconds) {
  std::lock_guard<std::mutex> guard(g_registryLock);
  for (std::atomic<BufferedOutput*>& slot : g_registry) {
    if (BufferedOutput* output = slot.load()) output->Flush(milliseconds);
  }
}

// Registered before any object of the program is constructed, so that it
// runs after the last of their destructors, which may still write.
__attribute__((constructor(101))) void RegisterExitFlush() {
  std::atexit([] { FlushAll(kExitFlushMs); });
}

// One write(2) that makes progress: repeated after a signal, and after
// waiting for a non-blocking descriptor to take bytes. -1 on any other
// error. Async-signal-safe.
ssize_t WriteOnce(int fd, const char* data, size_t length) {
  for (;;) {
    const ssize_t n = ::write(fd, data, length);
    if (n > 0) return n;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd ready = {fd, POLLOUT, 0};
      ::poll(&ready, 1, 100);
      continue;
    }
    return -1;
  }
}

// A refused write drops the rest.
void WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = WriteOnce(fd, data, length);
    if (n < 0) return;
    data += n;
    length -= static_cast<size_t>(n);
  }
}

int64_t NowMs() {
  timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// For the crash handler: never blocks past the deadline, so that a terminal
// or pipe that nobody reads cannot keep a crashed process from ending; the
// pieces are small enough for a pipe that polls writable to take whole.
// Async-signal-safe.
void WriteAllUntil(int fd, const char* data, size_t length, int64_t deadlineMs) {
  constexpr size_t kPiece = 4096;
  while (length > 0) {
    const int64_t left = deadlineMs - NowMs();
    if (left <= 0) return;
    pollfd ready = {fd, POLLOUT, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0 || (ready.revents & POLLOUT) == 0) return;
    const ssize_t n = ::write(fd, data, length < kPiece ? length : kPiece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) return;
    if (n > 0) {
      data += n;
      length -= static_cast<size_t>(n);
    }
  }
}

}  // namespace

BufferedOutput::BufferedOutput(size_t chunkSize, size_t chunkCount)
    : m_chunkSize(chunkSize > 0 ? chunkSize : 1),
      m_chunkCount(chunkCount > 2 ? chunkCount : 2),
      m_chunks(new Chunk[m_chunkCount]) {
  // No target yet: the first bytes go to a fresh chunk.
  m_chunks[0].inUse = true;
  m_chunks[0].sealed = true;
  m_registrySlot = Register(this);
}

BufferedOutput::~BufferedOutput() {
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_room.wait(lock, [this] { return !m_directAppend; });
    if (m_targetFile != nullptr) {
      Chunk& chunk = m_chunks[m_fillIndex.load()];
      chunk.sealed = true;
      chunk.closeAfter = m_targetOwned;
      m_targetFile = nullptr;
      m_targetFd = -1;
    }
    m_stopping = true;
    m_wake.notify_one();
  }
  if (m_writer.joinable()) m_writer.join();
  Unregister(m_registrySlot);
  for (size_t i = 0; i < m_chunkCount; ++i) {
    if (m_chunks[i].closeAfter && m_chunks[i].file != nullptr) std::fclose(m_chunks[i].file);
  }
}

void BufferedOutput::Start() {
  for (size_t i = 0; i < m_chunkCount; ++i) m_chunks[i].data.reset(new char[m_chunkSize]);
  // The writer takes no signal meant for the process (SIGTERM is waited for
  // by a thread of the program's choice), only the faults of its own.
  sigset_t blocked;
  sigset_t previous;
  sigfillset(&blocked);
  for (int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigdelset(&blocked, fault);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  try {
    m_writer = std::thread(&BufferedOutput::Run, this);
    m_writerRunning = true;
  } catch (const std::system_error&) {
    // Without a writer every caller writes its own bytes.
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void BufferedOutput::SetTarget(FILE* file, bool owned) {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_room.wait(lock, [this] { return !m_directAppend; });
  if (file != nullptr && m_chunks[0].data == nullptr) Start();
  if (m_targetFile != nullptr) {
    // The fill chunk is the last one that holds bytes of the old target.
    Chunk& chunk = m_chunks[m_fillIndex.load()];
    chunk.sealed = true;
    chunk.closeAfter = m_targetOwned;
    m_wake.notify_one();
  }
  m_targetFile = file;
  m_targetFd = file != nullptr ? fileno(file) : -1;
  m_targetOwned = file != nullptr && owned;
}

BufferedOutput::Chunk* BufferedOutput::FillChunk(std::unique_lock<std::mutex>& lock) {
  for (;;) {
    if (m_targetFile == nullptr) return nullptr;
    const size_t index = m_fillIndex.load(std::memory_order_relaxed);
    if (!m_chunks[index].sealed) return &m_chunks[index];
    const size_t next = (index + 1) % m_chunkCount;
    Chunk& fresh = m_chunks[next];
    if (!fresh.inUse) {
      fresh.inUse = true;
      fresh.file = m_targetFile;
      fresh.fd.store(m_targetFd, std::memory_order_relaxed);
      m_fillIndex.store(next, std::memory_order_release);
      // The writer may move past the sealed chunk now.
      if (m_writerIdle) m_wake.notify_one();
      continue;
    }
    m_wake.notify_one();  // also out of its pause: an appender waits for room
    m_room.wait(lock);
  }
}

bool BufferedOutput::Append(const char* data, size_t length) {
  // Appenders hold the lock for a copy of a line: a short spin gets it far
  // cheaper than falling asleep and being woken.
  std::unique_lock<std::mutex> lock(m_mutex, std::try_to_lock);
  for (int spin = 0; spin < kAppendSpins && !lock.owns_lock(); ++spin) {
    __builtin_ia32_pause();
    lock.try_lock();
  }
  if (!lock.owns_lock()) lock.lock();
  if (m_directAppend) m_room.wait(lock, [this] { return !m_directAppend; });
  if (m_targetFile == nullptr) return false;
  if (length == 0) return true;
  if (length > m_chunkSize || !m_writerRunning) return AppendDirect(lock, data, length);
  // A chunk that another appender filled while this one waited for room is
  // sealed in turn.
  Chunk* chunk = FillChunk(lock);
  while (chunk != nullptr &&
         chunk->committed.load(std::memory_order_relaxed) + length > m_chunkSize) {
    chunk->sealed = true;
    chunk = FillChunk(lock);
  }
  if (chunk == nullptr) return false;  // the target was taken away meanwhile
  const size_t used = chunk->committed.load(std::memory_order_relaxed);
  std::memcpy(chunk->data.get() + used, data, length);
  chunk->committed.store(used + length, std::memory_order_release);
  m_appended += length;
  if (m_writerIdle) {
    m_writerIdle = false;
    m_wake.notify_one();
  }
  return true;
}

bool BufferedOutput::AppendDirect(std::unique_lock<std::mutex>& lock, const char* data,
                                  size_t length) {
  // Everything before goes first; appenders wait meanwhile.
  m_directAppend = true;
  m_wake.notify_one();
  m_written.wait(lock, [this] { return m_done >= m_appended || !m_writerRunning; });
  WriteAll(m_targetFd, data, length);
  m_appended += length;
  m_done += length;
  m_directAppend = false;
  m_room.notify_all();
  return true;
}

bool BufferedOutput::Flush(uint32_t milliseconds) {
  std::unique_lock<std::mutex> lock(m_mutex);
  const uint64_t target = m_appended;
  const auto done = [this, target] { return m_done >= target || !m_writerRunning; };
  if (!done()) m_wake.notify_one();  // also out of its pause
  if (milliseconds == 0xFFFFFFFFu) {
    m_written.wait(lock, done);
    return true;
  }
  return m_written.wait_for(lock, std::chrono::milliseconds(milliseconds), done);
}

bool BufferedOutput::EnterBusy() {
  m_busy.store(true);
  if (!m_crashed.load()) return true;
  m_busy.store(false);
  return false;
}

void BufferedOutput::LeaveBusy() { m_busy.store(false); }

void BufferedOutput::Run() {
  m_writerThreadId.store(static_cast<long>(GetCurrentThreadId()));
  std::unique_lock<std::mutex> lock(m_mutex);
  bool lingered = false;
  for (;;) {
    const size_t index = m_writeIndex.load(std::memory_order_relaxed);
    Chunk& chunk = m_chunks[index];
    const size_t from = chunk.written.load(std::memory_order_relaxed);
    const size_t to = chunk.committed.load(std::memory_order_acquire);
    if (from < to) {
      const int fd = chunk.fd.load(std::memory_order_relaxed);
      lock.unlock();
      if (!EnterBusy()) {
        lock.lock();
        break;
      }
      for (size_t at = from; at < to;) {
        const ssize_t n = WriteOnce(fd, chunk.data.get() + at, to - at);
        at = n < 0 ? to : at + static_cast<size_t>(n);
        chunk.written.store(at, std::memory_order_release);
      }
      LeaveBusy();
      lock.lock();
      m_done += to - from;
      m_written.notify_all();
      lingered = false;
      continue;
    }
    if (chunk.sealed && index != m_fillIndex.load(std::memory_order_relaxed)) {
      if (!EnterBusy()) break;
      FILE* const toClose = chunk.closeAfter ? chunk.file : nullptr;
      chunk.fd.store(-1);
      chunk.committed.store(0);
      chunk.written.store(0);
      chunk.file = nullptr;
      chunk.inUse = false;
      chunk.sealed = false;
      chunk.closeAfter = false;
      m_writeIndex.store((index + 1) % m_chunkCount, std::memory_order_release);
      LeaveBusy();
      m_room.notify_all();
      if (toClose != nullptr) {
        lock.unlock();
        std::fclose(toClose);
        lock.lock();
      }
      continue;
    }
    if (m_stopping) break;
    if (!lingered) {
      // More is likely to follow: collect it for a moment without being
      // woken for every piece, which would cost the appenders a wake-up each.
      lingered = true;
      m_wake.wait_for(lock, std::chrono::milliseconds(kLingerMs));
      continue;
    }
    m_writerIdle = true;
    m_wake.wait(lock);
    m_writerIdle = false;
  }
  m_writerRunning = false;
  m_written.notify_all();
}

void BufferedOutput::WriteOutAfterCrash() {
  m_crashed.store(true);
  // The writer finishes the write it is in (unless it is the crashing
  // thread); a writer stuck on a full pipe is not waited for longer.
  if (m_writerThreadId.load() != static_cast<long>(::syscall(SYS_gettid))) {
    const timespec step = {0, 1000 * 1000};
    for (int i = 0; i < 2000 && m_busy.load(); ++i) nanosleep(&step, nullptr);
  }
  const int64_t deadline = NowMs() + kCrashWriteMs;
  size_t index = m_writeIndex.load(std::memory_order_acquire);
  const size_t last = m_fillIndex.load(std::memory_order_acquire);
  for (size_t n = 0; n < m_chunkCount; ++n) {
    Chunk& chunk = m_chunks[index];
    const int fd = chunk.fd.load(std::memory_order_acquire);
    const size_t to = chunk.committed.load(std::memory_order_acquire);
    const size_t from = chunk.written.load(std::memory_order_acquire);
    if (fd >= 0 && from < to) WriteAllUntil(fd, chunk.data.get() + from, to - from, deadline);
    if (index == last) break;
    index = (index + 1) % m_chunkCount;
  }
}

BufferedOutput& StandardOutput() {
  static BufferedOutput* const output = [] {
    BufferedOutput* created = new BufferedOutput();
    created->SetTarget(stdout, false);
    return created;
  }();
  return *output;
}

void FlushBufferedOutputs() { FlushAll(0xFFFFFFFFu); }

void WriteOutBufferedOutputs() {
  for (std::atomic<BufferedOutput*>& slot : g_registry) {
    if (BufferedOutput* output = slot.load()) output->WriteOutAfterCrash();
  }
}

}  // namespace platform
