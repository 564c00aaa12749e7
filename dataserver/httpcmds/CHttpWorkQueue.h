// A few threads of the request transport's own that run queued jobs, so
// that slow requests (records rebuilt from MongoDB) never hold a thread that
// quick ones (stored day files) need. Bounded by its threads (at most that
// many run) and by the jobs that may wait (beyond them a job is refused;
// those abandoned make room first).
//
// Under overload it serves those who ask little: each job names who asked
// (the client's address), and the next to run is the oldest waiting job of
// whoever has asked for the fewest jobs lately (a count that halves every
// ASKED_HALF_LIFE_MS), so that a client asking for one job at a time goes
// before clients that keep the queue full. A full queue still takes a job of
// an asker with fewer jobs waiting than the asker with most: that asker's
// newest waiting job makes room (answered at once through its `displaced`),
// so that clients keeping the queue full cannot shut out one asking for one
// job. And it runs no job that cannot end by its deadline: from the run time
// of recent jobs (those that ended by themselves) it refuses at once a job
// that would have to wait longer than that allows, and gives up, unrun, a
// waiting job whose turn comes too late. A job that finds a thread free
// always runs.
//
// A stop waits only so long for the running jobs, then asks them to end and
// waits a little more: a job that still runs is left to finish on its own
// thread, so a job must own (or share) everything it uses.
// Post and Stop may be called from any thread; Start and Stop belong to the
// owner.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

class CHttpWorkQueue {
 public:
  static constexpr uint64_t ASKED_HALF_LIFE_MS = 10000;

  struct Job {
    // True when its run time tells how long a job takes (it ran whole, and
    // was not cut short).
    std::function<bool()> run;
    // Runs instead of `run` when the queue stops before the job started.
    std::function<void()> drop;
    // True when nobody waits for the job any more: a full queue drops it
    // (without calling `run` or `drop`) to make room. Optional.
    std::function<bool()> abandoned;
    // Who asked for it (a client address key).
    std::string asker;
    // When it must have ended, on the monotonic clock; 0: no deadline.
    uint64_t deadlineMs = 0;
    // Runs instead of `run` when the job's turn comes too late to end by its
    // deadline (on the thread that would have run it). Optional.
    std::function<void()> late;
    // Runs instead of `run` when a job of an asker with fewer jobs waiting
    // takes its place in the full queue (within that job's Post, on its
    // thread). Optional.
    std::function<void()> displaced;
  };
  enum class PostResult { kQueued, kFull, kLate, kStopped };

  // At most `maxWaiting` jobs wait besides those running.
  CHttpWorkQueue(unsigned int threads, size_t maxWaiting);
  // Stops when running, waiting without limit for the running jobs.
  ~CHttpWorkQueue();

  CHttpWorkQueue(const CHttpWorkQueue&) = delete;
  CHttpWorkQueue& operator=(const CHttpWorkQueue&) = delete;

  // Starts the threads; false (nothing runs) when none could be started.
  bool Start();
  // Queues a job. Not queued (none of its functions is called) when the
  // queue does not run, when `maxWaiting` jobs wait that are not abandoned
  // and none of them is the newest of an asker with more waiting than this
  // job's asker (kFull; else that one is displaced for it), or when every
  // thread is busy and the job would end past its deadline by the time
  // recent jobs took (kLate; nothing displaced).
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
  struct tagWaiting {
    Job job;
    // Posted while every thread was busy: it must wait, so it runs only if
    // its turn comes in time.
    bool mustFit;
  };
  // Jobs asked for lately by one asker, and when that was counted.
  struct tagAsked {
    double count = 0;
    uint64_t atMs = 0;
  };
  // What the threads share; a thread left running keeps it alive.
  struct State {
    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable ended;
    std::deque<tagWaiting> queue;
    size_t running = 0;
    size_t threads = 0;
    bool open = false;
    // When each thread's job started (0: idle).
    std::vector<uint64_t> startedMs;
    std::unordered_map<std::string, tagAsked> asked;
    double estimateMs = 0;
  };
  static void Work(const std::shared_ptr<State>& state, size_t index);
  // Under the lock: counts one more job asked for by `asker`; its count.
  static double CountAsked(State& state, const std::string& asker, uint64_t nowMs);
  static double AskedLately(const State& state, const std::string& asker, uint64_t nowMs);
  // Under the lock: when a job of `asker` (whose count is `asked`) posted
  // now would end, by the estimate, were the waiting job `leaving` (null:
  // none) gone.
  static double PredictEnd(const State& state, double asked, uint64_t nowMs,
                           const tagWaiting* leaving);
  // Under the lock: the newest waiting job of the asker with most jobs
  // waiting, when `asker` has fewer waiting; the queue's end when none.
  static std::deque<tagWaiting>::iterator NewestOfBusiest(State& state, const std::string& asker);

  std::shared_ptr<State> CurrentState();

  const unsigned int m_nThreads;
  const size_t m_nMaxWaiting;
  // The running queue's state; null while stopped.
  std::mutex m_stateLock;
  std::shared_ptr<State> m_pState;
  std::vector<std::thread> m_threads;
};
