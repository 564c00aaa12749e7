// Pipelined publishing over hiredis (see LoadPublisher.h).
#include "bench/load/LoadPublisher.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using SteadyClock = std::chrono::steady_clock;

// Lets a unique_ptr free a hiredis context with redisFree.
struct ContextDeleter {
  void operator()(redisContext* context) const { redisFree(context); }
};
using Context = std::unique_ptr<redisContext, ContextDeleter>;

// Lets a unique_ptr free a hiredis reply with freeReplyObject.
struct ReplyDeleter {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

// What one connection sends: indexes into the message list, and when each
// may leave (seconds after the start; all 0 when unpaced).
struct Share {
  // Pointers into the caller's vector, which must outlive Publish.
  std::vector<const LoadMessage*> messages;
  // Parallel to messages: due[k] belongs to messages[k].
  std::vector<double> due;
};

}  // namespace

int64_t LoadPublisher::NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

LoadPublisher::Result LoadPublisher::Publish(const std::vector<LoadMessage>& messages,
                                             double itemsPerSecond, int receivers) const {
  Result result;
  // At least one connection, so the modulo below never divides by zero.
  const int connections = std::max(target_.connections, 1);
  std::vector<Share> shares(static_cast<size_t>(connections));
  std::vector<uint64_t> itemsBefore(static_cast<size_t>(connections), 0);
  for (const LoadMessage& message : messages) {
    // Messages are spread by their own connection number modulo the connection count, keeping list
    // order within each share.
    Share& share = shares[message.connection % connections];
    uint64_t& before = itemsBefore[message.connection % connections];
    share.messages.push_back(&message);
    // A connection carries 1/connections of the rate.
    share.due.push_back(itemsPerSecond > 0 ? before * connections / itemsPerSecond : 0.0);
    // before grows after due is taken, so a message's due time counts only the items queued ahead
    // of it; for example, with 4 connections at 1000 items/s, a message with 500 items before it
    // leaves at 500 * 4 / 1000 = 2 s.
    before += message.items;
    result.items += message.items;
  }
  result.messages = messages.size();

  // Connect everything before the clock starts.
  std::vector<Context> contexts;
  // Every connection, and AUTH when a password is set, is made before the clock starts; any
  // failure returns with error set and no thread started.
  for (int i = 0; i < connections; ++i) {
    Context context(redisConnect(target_.host.c_str(), target_.port));
    if (!context || context->err != 0) {
      result.error = "cannot connect to " + target_.host + ":" + std::to_string(target_.port);
      return result;
    }
    if (!target_.password.empty()) {
      Reply reply(static_cast<redisReply*>(
          redisCommand(context.get(), "AUTH %b", target_.password.data(), target_.password.size())));
      if (!reply || reply->type == REDIS_REPLY_ERROR) {
        result.error = "AUTH refused";
        return result;
      }
    }
    contexts.push_back(std::move(context));
  }

  std::mutex lock;
  std::atomic<uint64_t> shortDeliveries{0};
  // Pacing uses the steady clock; startMs and endMs use the wall clock of the log lines.
  const SteadyClock::time_point start = SteadyClock::now();
  result.startMs = NowMs();
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&, i] {
      redisContext* context = contexts[i].get();
      const Share& share = shares[i];
      const size_t window = static_cast<size_t>(std::max(target_.window, 1));
      size_t sent = 0;
      size_t answered = 0;
      while (answered < share.messages.size()) {
        const double elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
        // Commands are appended while fewer than window replies are outstanding and the next
        // message is due; redisGetReply below sends the buffer.
        while (sent < share.messages.size() && sent - answered < window &&
               share.due[sent] <= elapsed) {
          const std::string& bytes = share.messages[sent]->bytes;
          redisAppendCommand(context, "PUBLISH %b %b", target_.channel.data(),
                             target_.channel.size(), bytes.data(), bytes.size());
          ++sent;
        }
        // Nothing in flight means sent is below the share size here, so due[sent] is valid; the
        // sleep is capped at 10 ms.
        if (sent == answered) {
          // Paced and nothing due: wait for the next message's time.
          const double wait = share.due[sent] - elapsed;
          std::this_thread::sleep_for(std::chrono::duration<double>(std::min(wait, 0.01)));
          continue;
        }
        void* raw = nullptr;
        // The first failing thread records its error under the lock and stops; the other threads
        // keep going until they finish or fail.
        if (redisGetReply(context, &raw) != REDIS_OK) {
          std::lock_guard<std::mutex> guard(lock);
          if (result.error.empty()) result.error = std::string("PUBLISH failed: ") + context->errstr;
          return;
        }
        Reply reply(static_cast<redisReply*>(raw));
        // A reply that is not an integer also counts as short.
        if (reply->type != REDIS_REPLY_INTEGER || reply->integer < receivers) ++shortDeliveries;
        ++answered;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  result.endMs = NowMs();
  result.shortDeliveries = shortDeliveries.load();
  result.ok = result.error.empty();
  return result;
}
