#include "dataserver/httpcmds/CHttpWorkQueue.h"

#include <system_error>
#include <utility>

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
  for (unsigned int i = 0; i < m_nThreads; ++i) {
    try {
      m_threads.emplace_back(&CHttpWorkQueue::Work, state);
      std::lock_guard<std::mutex> lock(state->lock);
      ++state->threads;
    } catch (const std::system_error&) {
      break;
    }
  }
  if (m_threads.empty()) return false;
  std::lock_guard<std::mutex> lock(m_stateLock);
  m_pState = std::move(state);
  return true;
}

CHttpWorkQueue::PostResult CHttpWorkQueue::Post(Job job) {
  const std::shared_ptr<State> state = CurrentState();
  if (state == nullptr) return PostResult::kStopped;
  std::deque<Job> abandoned;  // freed outside the lock
  {
    std::lock_guard<std::mutex> lock(state->lock);
    if (!state->open) return PostResult::kStopped;
    if (state->queue.size() >= m_nMaxWaiting) {
      std::deque<Job> kept;
      for (Job& waiting : state->queue)
        (waiting.abandoned && waiting.abandoned() ? abandoned : kept).push_back(std::move(waiting));
      state->queue.swap(kept);
      if (state->queue.size() >= m_nMaxWaiting) return PostResult::kFull;
    }
    state->queue.push_back(std::move(job));
  }
  state->wake.notify_one();
  return PostResult::kQueued;
}

size_t CHttpWorkQueue::Stop(std::chrono::milliseconds limit, const std::function<void()>& cancel,
                            std::chrono::milliseconds cancelLimit) {
  std::shared_ptr<State> state;
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    state = std::move(m_pState);
  }
  if (state == nullptr) return 0;
  std::deque<Job> dropped;
  {
    std::lock_guard<std::mutex> lock(state->lock);
    state->open = false;
    dropped.swap(state->queue);
  }
  state->wake.notify_all();
  for (Job& job : dropped) {
    if (job.drop) job.drop();
  }
  size_t left = 0;
  {
    std::unique_lock<std::mutex> lock(state->lock);
    const auto ended = [&state] { return state->threads == 0; };
    if (limit == std::chrono::milliseconds::max())
      state->ended.wait(lock, ended);
    else
      state->ended.wait_for(lock, limit, ended);
    if (!ended() && cancel) {
      lock.unlock();
      cancel();
      lock.lock();
      state->ended.wait_for(lock, cancelLimit, ended);
    }
    left = state->running;
  }
  for (std::thread& thread : m_threads) {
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

void CHttpWorkQueue::Work(const std::shared_ptr<State>& state) {
  std::unique_lock<std::mutex> lock(state->lock);
  for (;;) {
    state->wake.wait(lock, [&state] { return !state->open || !state->queue.empty(); });
    if (state->queue.empty()) break;  // closed
    Job job = std::move(state->queue.front());
    state->queue.pop_front();
    ++state->running;
    lock.unlock();
    job.run();
    job = Job();  // what it holds goes with it, before the stop may count it done
    lock.lock();
    --state->running;
  }
  --state->threads;
  state->ended.notify_all();
}
