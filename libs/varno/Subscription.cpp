/*
 * Keeps one Redis subscriber connection on a background thread and hands published messages to
 * per-channel callbacks. Start opens the connection in the caller's thread and launches Run.
 * Subscribe adds a Channel under mutex_, wakes Run through the eventfd and waits on
 * confirmedChanged_ until HandleReply marks it confirmed. Run sends pending SUBSCRIBE commands,
 * polls the socket with the eventfd and reconnects after a loss. The destructor sets stopping_,
 * wakes and joins the thread, which first unsubscribes.
 */
#include "libs/varno/Subscription.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <utility>

#include "libs/varno/SigpipeGuard.h"

namespace varno {

namespace {

constexpr int kRetryMs = 500;
constexpr auto kConfirmTimeout = std::chrono::seconds(5);

bool IsString(const redisReply* reply) { return reply->type == REDIS_REPLY_STRING; }

bool IsKind(const redisReply* reply, const char* kind) {
  return IsString(reply) && reply->len == std::strlen(kind) && std::memcmp(reply->str, kind, reply->len) == 0;
}

}  // namespace

Subscription::Subscription(RedisAddress address)
    : address_(std::move(address)), wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Subscription::~Subscription() {
  // stopping_ is set before Wake so the woken thread sees it, and the join comes before
  // DropConnection so Run no longer uses context_.
  stopping_ = true;
  Wake();
  if (thread_.joinable()) thread_.join();
  DropConnection();
  if (wakeFd_ >= 0) close(wakeFd_);
}

bool Subscription::Start() {
  if (wakeFd_ < 0) return false;
  {
    SigpipeGuard guard;
    // The first connection is made here rather than in Run, so Start fails when the server cannot
    // be reached.
    context_ = OpenSubscriberContext(address_, wakeFd_);
  }
  if (context_ == nullptr) return false;
  // Started only after context_ is set, so Run begins with a connection instead of a retry wait.
  thread_ = std::thread(&Subscription::Run, this);
  return true;
}

bool Subscription::Subscribe(const std::string& name, int flag, int maxLength, void* context,
                             RedisSubscribeCallback callback) {
  if (IsDeliveryThread()) return false;  // it would wait for itself
  std::unique_lock<std::mutex> lock(mutex_);
  if (FindLocked(name.data(), name.size()) != nullptr) return false;
  auto added = std::make_unique<Channel>();
  added->name = name;
  added->flag = flag;
  added->maxLength = maxLength;
  added->context = context;
  added->callback = callback;
  Channel* channel = added.get();
  channels_.push_back(std::move(added));
  // Wakes Run so it sends the SUBSCRIBE. The wait releases mutex_, which SendSubscribes and
  // HandleReply need.
  Wake();
  if (confirmedChanged_.wait_for(lock, kConfirmTimeout, [channel] { return channel->confirmed; })) return true;
  // Unconfirmed: forget it, so that a late confirmation or message finds nothing.
  for (auto it = channels_.begin(); it != channels_.end(); ++it) {
    if (it->get() == channel) {
      channels_.erase(it);
      break;
    }
  }
  return false;
}

void Subscription::Run() {
  // The delivery thread's writes must not raise SIGPIPE either.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  while (!stopping_) {
    bool woken = false;
    if (context_ == nullptr) {
      // Waits 500 ms between attempts unless woken, and drains the wake-up so the next poll does
      // not return at once.
      PollWithWake(-1, 0, wakeFd_, kRetryMs, &woken);
      DrainWake();
      if (stopping_) break;
      context_ = OpenSubscriberContext(address_, wakeFd_);
      if (context_ == nullptr) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      // A new connection carries no subscriptions, so every channel is sent again.
      for (auto& channel : channels_) channel->sent = false;
    }
    if (!SendSubscribes()) {
      DropConnection();
      continue;
    }
    // Asks for POLLOUT only while a write is unfinished; otherwise a writable socket would wake
    // the loop continually.
    const short events = PollWithWake(context_->fd, POLLIN | (outputPending_ ? POLLOUT : 0), wakeFd_, -1, &woken);
    if (woken) {
      DrainWake();
      continue;
    }
    // A failed read means the connection is closed or broken; dropping it makes the next pass
    // reconnect.
    if ((events & (POLLIN | POLLHUP | POLLERR)) != 0 && !ReadReplies(false)) DropConnection();
  }
  if (context_ != nullptr) EndConnection();
}

void Subscription::EndConnection() {
  // UNSUBSCRIBE with no channel ends every subscription. The loop waits for the reply whose
  // remaining count is 0, but no longer than kEndTimeoutMs.
  if (redisAppendCommand(context_, "UNSUBSCRIBE") != REDIS_OK) return;
  outputPending_ = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEndTimeoutMs);
  while (!unsubscribed_) {
    if (outputPending_) {
      int done = 0;
      if (redisBufferWrite(context_, &done) != REDIS_OK) return;
      outputPending_ = done == 0;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    bool woken = false;
    // wakeFd is -1 here, so the pending stop wake-up does not cut this last exchange short.
    const short events = PollWithWake(context_->fd, POLLIN | (outputPending_ ? POLLOUT : 0), -1,
                                      static_cast<int>(left.count()), &woken);
    if ((events & (POLLIN | POLLHUP | POLLERR)) != 0 && !ReadReplies(true)) return;
  }
}

bool Subscription::SendSubscribes() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& channel : channels_) {
      if (channel->sent) continue;
      if (redisAppendCommand(context_, "SUBSCRIBE %b", channel->name.data(), channel->name.size()) != REDIS_OK)
        return false;
      channel->sent = true;
      outputPending_ = true;
    }
  }
  if (!outputPending_) return true;
  // The write runs outside mutex_; an unfinished write leaves outputPending_ set so that Run polls
  // for POLLOUT.
  int done = 0;
  if (redisBufferWrite(context_, &done) != REDIS_OK) return false;
  outputPending_ = done == 0;
  return true;
}

bool Subscription::ReadReplies(bool ending) {
  // One socket read, then every complete reply in the buffer is handled; a null reply means the
  // rest has not arrived.
  if (redisBufferRead(context_) != REDIS_OK) return false;  // EOF or error: the server is gone
  while (ending ? !unsubscribed_ : !stopping_) {
    void* reply = nullptr;
    if (redisGetReplyFromReader(context_, &reply) != REDIS_OK) return false;
    if (reply == nullptr) break;
    HandleReply(static_cast<const redisReply*>(reply));
    freeReplyObject(reply);
  }
  return true;
}

void Subscription::HandleReply(const redisReply* reply) {
  if (reply->type != REDIS_REPLY_ARRAY || reply->elements < 3) return;
  const redisReply* kind = reply->element[0];
  const redisReply* name = reply->element[1];
  const redisReply* payload = reply->element[2];
  if (IsKind(kind, "unsubscribe")) {
    // The count of channels still subscribed (the name is nil when there was
    // none); 0 ends the subscription.
    if (payload->type == REDIS_REPLY_INTEGER && payload->integer == 0) unsubscribed_ = true;
    return;
  }
  if (!IsString(name)) return;
  if (IsKind(kind, "message")) {
    // Longer payloads are skipped because the callback takes the length as an int.
    if (!IsString(payload) || payload->len > static_cast<size_t>(INT_MAX)) return;
    RedisSubscribeCallback callback = nullptr;
    void* context = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const Channel* channel = FindLocked(name->str, name->len);
      if (channel == nullptr || !channel->confirmed) return;
      callback = channel->callback;
      context = channel->context;
    }
    // Called after mutex_ is released, so a slow callback does not block Subscribe callers.
    callback(0, payload->str, static_cast<int>(payload->len), context);
  } else if (IsKind(kind, "subscribe")) {
    std::lock_guard<std::mutex> lock(mutex_);
    Channel* channel = FindLocked(name->str, name->len);
    if (channel != nullptr && !channel->confirmed) {
      channel->confirmed = true;
      confirmedChanged_.notify_all();
    }
  }
}

void Subscription::DropConnection() {
  if (context_ != nullptr) redisFree(context_);
  context_ = nullptr;
  outputPending_ = false;
}

void Subscription::Wake() {
  const uint64_t one = 1;
  if (wakeFd_ >= 0) {
    // Adds 1 to the eventfd counter, which makes it readable until DrainWake reads it.
    ssize_t written = write(wakeFd_, &one, sizeof(one));
    (void)written;  // a full counter already wakes the thread
  }
}

void Subscription::DrainWake() {
  uint64_t count = 0;
  // Reading an eventfd returns the whole counter and resets it to 0; with EFD_NONBLOCK, an empty
  // counter fails at once instead of blocking.
  ssize_t got = read(wakeFd_, &count, sizeof(count));
  (void)got;  // nothing to read is fine
}

// Compares names byte for byte together with their lengths, so names containing NUL bytes still
// match; callers hold mutex_.
Subscription::Channel* Subscription::FindLocked(const char* name, size_t length) {
  for (auto& channel : channels_) {
    if (channel->name.size() == length && std::memcmp(channel->name.data(), name, length) == 0) return channel.get();
  }
  return nullptr;
}

}  // namespace varno
