// A few threads of the request transport's own that run queued jobs in order
// of arrival, so that slow requests (records rebuilt from MongoDB) never hold
// a thread that quick ones (stored day files) need. Bounded by its threads
// (at most that many run) and by the jobs that may wait (beyond them a job
// is refused; those abandoned make room first).
// A stop waits only so long for the running jobs, then asks them to end and
// waits a little more: a job that still runs is left to finish on its own
// thread, so a job must own (or share) everything it uses.
// Post and Stop may be called from any thread; Start and Stop belong to the
// owner.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class CHttpWorkQueue {
 public:
  struct Job {
    std::function<void()> run;
    // Runs instead of `run` when the queue stops before the job started.
    std::function<void()> drop;
    // True when nobody waits for the job any more: a full queue drops it
    // (without calling `run` or `drop`) to make room. Optional.
    std::function<bool()> abandoned;
  };
  enum class PostResult { kQueued, kFull, kStopped };

  // At most `maxWaiting` jobs wait besides those running.
  CHttpWorkQueue(unsigned int threads, size_t maxWaiting);
  // Stops when running, waiting without limit for the running jobs.
  ~CHttpWorkQueue();

  CHttpWorkQueue(const CHttpWorkQueue&) = delete;
  CHttpWorkQueue& operator=(const CHttpWorkQueue&) = delete;

  // Starts the threads; false (nothing runs) when none could be started.
  bool Start();
  // Queues a job. Not queued (neither `run` nor `drop` is called) when the
  // queue does not run, or when `maxWaiting` jobs wait that are not
  // abandoned.
  PostResult Post(Job job);
  // Drops the jobs not yet started (their `drop` runs on this thread) and
  // waits up to `limit` for the running ones; when some still run, calls
  // `cancel` (which should make them end) and waits up to `cancelLimit`
  // more. Threads whose job still runs then go on alone and end with it.
  // The number of jobs left running.
  size_t Stop(std::chrono::milliseconds limit = std::chrono::milliseconds::max(),
              const std::function<void()>& cancel = nullptr,
              std::chrono::milliseconds cancelLimit = std::chrono::milliseconds(0));

  // Jobs waiting and running.
  size_t GetPending();

 private:
  // What the threads share; a thread left running keeps it alive.
  struct State {
    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable ended;
    std::deque<Job> queue;
    size_t running = 0;
    size_t threads = 0;
    bool open = false;
  };
  static void Work(const std::shared_ptr<State>& state);

  std::shared_ptr<State> CurrentState();

  const unsigned int m_nThreads;
  const size_t m_nMaxWaiting;
  // The running queue's state; null while stopped.
  std::mutex m_stateLock;
  std::shared_ptr<State> m_pState;
  std::vector<std::thread> m_threads;
};
