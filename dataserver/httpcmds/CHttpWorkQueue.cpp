/*
 * Runs queued jobs on a few worker threads that share one State held by shared_ptr, so a thread
 * left running after a stop keeps it alive. Post admits a job under the state's lock: it counts
 * the asker, purges abandoned jobs from a full queue, displaces the busiest asker's newest job, or
 * refuses a job predicted to end late. Each Work thread takes the oldest job of the asker with the
 * lowest decayed count and folds measured run times into a moving estimate. Stop detaches the
 * State first, so later Posts see kStopped, then drops waiting jobs and waits for running ones.
 */
#include "dataserver/httpcmds/CHttpWorkQueue.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <queue>
#include <system_error>
#include <utility>

#include "framework/MonotonicClock.h"

namespace {

// Askers remembered at most; beyond, those who asked long ago (a count
// below kForgotten) are forgotten, and all of them when that is not enough.
constexpr size_t kMaxAskers = 4096;
// With the 10000 ms half-life, a single job's count of 1 falls below this after about 43 seconds
// (2^-4.32 ≈ 0.05).
constexpr double kForgotten = 0.05;
// How much a new run time moves the estimate.
constexpr double kEstimateWeight = 1.0 / 8;

}  // namespace

CHttpWorkQueue::CHttpWorkQueue(unsigned int threads, size_t maxWaiting)
    : m_nThreads(threads), m_nMaxWaiting(maxWaiting) {}

CHttpWorkQueue::~CHttpWorkQueue() { Stop(); }

std::shared_ptr<CHttpWorkQueue::State> CHttpWorkQueue::CurrentState() {
  std::lock_guard<std::mutex> lock(m_stateLock);
  return m_pState;
}

bool CHttpWorkQueue::Start() {
  if (CurrentState() != nullptr) return true;
  auto state = std::make_shared<State>();
  state->open = true;
  // Sized before any thread starts, because Work indexes it by thread number as soon as it runs.
  state->startedMs.assign(m_nThreads, 0);
  for (unsigned int i = 0; i < m_nThreads; ++i) {
    try {
      m_threads.emplace_back(&CHttpWorkQueue::Work, state, i);
      std::lock_guard<std::mutex> lock(state->lock);
      ++state->threads;
    } catch (const std::system_error&) {
      break;
    }
  }
  if (m_threads.empty()) return false;
  {
    std::lock_guard<std::mutex> lock(state->lock);
    // Only started threads remain, so PredictEnd counts no thread that never runs.
    state->startedMs.resize(m_threads.size());  // the threads that run
  }
  std::lock_guard<std::mutex> lock(m_stateLock);
  m_pState = std::move(state);
  return true;
}

double CHttpWorkQueue::AskedLately(const State& state, const std::string& asker, uint64_t nowMs) {
  const auto found = state.asked.find(asker);
  if (found == state.asked.end()) return 0;
  // The min keeps a stamp later than nowMs from wrapping; a count of 4 stamped 20000 ms ago gives
  // 4 × 2^-2 = 1.
  const double ago = static_cast<double>(nowMs - std::min(nowMs, found->second.atMs));
  return found->second.count * std::exp2(-ago / ASKED_HALF_LIFE_MS);
}

double CHttpWorkQueue::CountAsked(State& state, const std::string& asker, uint64_t nowMs) {
  // Only a new asker on a full map triggers forgetting; when too few counts have decayed, the
  // whole map is cleared.
  if (state.asked.size() >= kMaxAskers && state.asked.count(asker) == 0) {
    for (auto it = state.asked.begin(); it != state.asked.end();) {
      const bool forgotten = AskedLately(state, it->first, nowMs) < kForgotten;
      it = forgotten ? state.asked.erase(it) : std::next(it);
    }
    if (state.asked.size() >= kMaxAskers) state.asked.clear();
  }
  // A count of 3 stamped 10000 ms ago becomes 1.5 + 1 = 2.5.
  const double count = AskedLately(state, asker, nowMs) + 1;
  state.asked[asker] = tagAsked{count, nowMs};
  return count;
}

double CHttpWorkQueue::PredictEnd(const State& state, double asked, uint64_t nowMs,
                                  const tagWaiting* leaving) {
  const double now = static_cast<double>(nowMs);
  const double estimate = state.estimateMs;
  // When each thread is free: its job ends an estimate after it started
  // (or now, when that has passed).
  std::priority_queue<double, std::vector<double>, std::greater<double>> free;
  // A min-heap of free times, where an idle thread (stamp 0) is free now.
  for (const uint64_t started : state.startedMs)
    free.push(started == 0 ? now : std::max(now, static_cast<double>(started) + estimate));
  // The waiting jobs that would run before this one, each for an estimate.
  for (const tagWaiting& waiting : state.queue) {
    // Skips the job about to be displaced, abandoned jobs, and askers with a higher count (Work
    // runs those later); ties count as ahead, since Work keeps the older job on equal counts.
    if (&waiting == leaving || AskedLately(state, waiting.job.asker, nowMs) > asked ||
        (waiting.job.abandoned && waiting.job.abandoned()))
      continue;
    const double at = free.top();
    free.pop();
    free.push(at + estimate);
  }
  return free.top() + estimate;
}

std::deque<CHttpWorkQueue::tagWaiting>::iterator CHttpWorkQueue::NewestOfBusiest(
    State& state, const std::string& asker) {
  std::unordered_map<std::string, size_t> waiting;
  size_t most = 0;
  // Counts each asker's waiting jobs and the largest count; the lookup below inserts a zero for a
  // newcomer.
  for (const tagWaiting& entry : state.queue) most = std::max(most, ++waiting[entry.job.asker]);
  // An asker already holding as many as the busiest displaces nothing.
  if (waiting[asker] >= most) return state.queue.end();
  // Walks from the back, so the newest job of a busiest asker is found.
  for (auto it = state.queue.end(); it != state.queue.begin();) {
    --it;
    if (waiting[it->job.asker] == most) return it;
  }
  return state.queue.end();
}

CHttpWorkQueue::PostResult CHttpWorkQueue::Post(Job job) {
  const std::shared_ptr<State> state = CurrentState();
  if (state == nullptr) return PostResult::kStopped;
  // Holding these until the lock is released means no job function runs, and no captured state is
  // freed, while the lock is held.
  std::deque<tagWaiting> abandoned;  // freed outside the lock
  Job displaced;                     // answered outside the lock
  {
    std::lock_guard<std::mutex> lock(state->lock);
    if (!state->open) return PostResult::kStopped;
    const uint64_t now = GetMonotonicMs();
    const double asked = CountAsked(*state, job.asker, now);
    // Abandoned jobs are purged only from a full queue and are freed without calling run or drop.
    if (state->queue.size() >= m_nMaxWaiting) {
      std::deque<tagWaiting> kept;
      for (tagWaiting& waiting : state->queue) {
        const bool gone = waiting.job.abandoned && waiting.job.abandoned();
        (gone ? abandoned : kept).push_back(std::move(waiting));
      }
      state->queue.swap(kept);
    }
    // Taken once the queue holds what it keeps: an iterator of the queue
    // before the swap would point into the freed one.
    auto leaving = state->queue.end();
    // Still full after the purge: room comes only from displacement, or the job is refused as
    // kFull.
    if (state->queue.size() >= m_nMaxWaiting) {
      leaving = NewestOfBusiest(*state, job.asker);
      if (leaving == state->queue.end()) return PostResult::kFull;
    }
    const bool displacing = leaving != state->queue.end();
    // For example, with 4 threads, 3 running and 1 waiting, 4 >= 4, so the job must wait; until a
    // first measured run sets the estimate, no job is refused as late.
    const bool mustWait = state->running + state->queue.size() >= state->threads;
    // kLate returns before the erase below, so a refused job displaces nothing.
    if (mustWait && job.deadlineMs != 0 && state->estimateMs > 0 &&
        PredictEnd(*state, asked, now, displacing ? &*leaving : nullptr) >
            static_cast<double>(job.deadlineMs))
      return PostResult::kLate;
    if (displacing) {
      displaced = std::move(leaving->job);
      state->queue.erase(leaving);
    }
    // mustWait is kept so that a job that found a thread free always runs.
    state->queue.push_back(tagWaiting{std::move(job), mustWait});
  }
  state->wake.notify_one();
  if (displaced.displaced) displaced.displaced();
  return PostResult::kQueued;
}

size_t CHttpWorkQueue::Stop(std::chrono::milliseconds limit, const std::function<void()>& cancel,
                            std::chrono::milliseconds cancelLimit) {
  std::shared_ptr<State> state;
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    // Once m_pState is null, new Posts return kStopped; Posts already holding the state see open
    // false.
    state = std::move(m_pState);
  }
  if (state == nullptr) return 0;
  std::deque<tagWaiting> dropped;
  {
    std::lock_guard<std::mutex> lock(state->lock);
    state->open = false;
    dropped.swap(state->queue);
  }
  state->wake.notify_all();
  for (tagWaiting& waiting : dropped) {
    if (waiting.job.drop) waiting.job.drop();
  }
  size_t left = 0;
  {
    std::unique_lock<std::mutex> lock(state->lock);
    // threads reaches 0 only when every Work loop has exited.
    const auto ended = [&state] { return state->threads == 0; };
    if (limit == std::chrono::milliseconds::max())
      state->ended.wait(lock, ended);
    else
      state->ended.wait_for(lock, limit, ended);
    if (!ended() && cancel) {
      // cancel runs without the lock, so running jobs can finish and take it.
      lock.unlock();
      cancel();
      lock.lock();
      state->ended.wait_for(lock, cancelLimit, ended);
    }
    // Jobs still in run or late.
    left = state->running;
  }
  for (std::thread& thread : m_threads) {
    // With none left every thread is joined; otherwise all are detached, and each keeps the State
    // through its shared_ptr.
    if (left == 0)
      thread.join();
    else
      thread.detach();
  }
  m_threads.clear();
  return left;
}

size_t CHttpWorkQueue::GetPending() {
  const std::shared_ptr<State> state = CurrentState();
  if (state == nullptr) return 0;
  std::lock_guard<std::mutex> lock(state->lock);
  return state->queue.size() + state->running;
}

void CHttpWorkQueue::Work(const std::shared_ptr<State>& state, size_t index) {
  std::unique_lock<std::mutex> lock(state->lock);
  for (;;) {
    state->wake.wait(lock, [&state] { return !state->open || !state->queue.empty(); });
    // Stop empties the queue before waking, so a closed queue is always empty here.
    if (state->queue.empty()) break;  // closed
    const uint64_t now = GetMonotonicMs();
    // The oldest job of whoever asked least lately.
    auto chosen = state->queue.begin();
    double least = AskedLately(*state, chosen->job.asker, now);
    for (auto it = std::next(chosen); it != state->queue.end(); ++it) {
      const double asked = AskedLately(*state, it->job.asker, now);
      if (asked < least) {
        least = asked;
        chosen = it;
      }
    }
    Job job = std::move(chosen->job);
    const bool mustFit = chosen->mustFit;
    state->queue.erase(chosen);
    // Only jobs that had to wait can be too late: now 1000, estimate 600 and deadline 1500 give
    // 1600 > 1500, so the job's late runs instead.
    const bool tooLate = mustFit && job.deadlineMs != 0 && state->estimateMs > 0 &&
                         static_cast<double>(now) + state->estimateMs >
                             static_cast<double>(job.deadlineMs);
    if (!tooLate) {
      ++state->running;
      state->startedMs[index] = now;
    }
    lock.unlock();
    bool measured = false;
    if (!tooLate)
      measured = job.run();
    else if (job.late)
      job.late();
    const uint64_t took = GetMonotonicMs() - now;
    job = Job();  // what it holds goes with it, before the stop may count it done
    lock.lock();
    // A late job never touched running or startedMs.
    if (tooLate) continue;
    --state->running;
    state->startedMs[index] = 0;
    if (measured) {
      // At least 1 ms, so a measured estimate never returns to 0, the value meaning no estimate.
      const double ms = static_cast<double>(std::max<uint64_t>(took, 1));
      double& estimate = state->estimateMs;
      estimate = estimate == 0 ? ms : estimate + (ms - estimate) * kEstimateWeight;
    }
  }
  --state->threads;
  // Wakes Stop's wait when the last thread leaves.
  state->ended.notify_all();
}
