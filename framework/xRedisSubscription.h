// A subscription to one Redis channel that is opened with retries, so that a
// program whose Redis is not up yet when it starts still subscribes once the
// server is there. Open tries xRedisSubscriber::Begin and Subscribe (a
// failed Subscribe ends the connection again) and, while either fails, tries
// again every RETRY_MS until it works or the owner thread is told to stop.
// Failed attempts go to the owner's report callback (each program words its
// own lines): the first at once, then at most one every REPORT_INTERVAL_MS,
// so a long outage costs one line a minute. Once open, the client library
// itself reconnects and subscribes again when the connection is lost.
//
// Threads: one owner thread calls Open, TryOpen and End (and destroys the
// object); the channel's messages reach the callback on the library's
// delivery thread until End.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "libs/varno/Varno.h"  // RedisSubscribeCallback
#include "platform/WinTypes.h"

class xRedisSubscriber;
class xThread;

class xRedisSubscription {
 public:
  static constexpr DWORD RETRY_MS = 5000;
  static constexpr uint64_t REPORT_INTERVAL_MS = 60000;

  // Which call of an attempt failed.
  enum Failure { BEGIN_FAILED, SUBSCRIBE_FAILED };
  typedef std::function<void(Failure failure)> FailureReport;

  // The arguments of xRedisSubscriber::Begin and Subscribe.
  struct Target {
    std::string host;
    int32_t port = 0;
    std::string password;
    int32_t db = 0;
    std::string channel;
    int32_t flag = 0;
    int32_t maxLength = 0;
    void* context = nullptr;
    RedisSubscribeCallback callback = nullptr;
  };

  // Creates the subscriber (which loads the client library); opens nothing.
  xRedisSubscription(Target target, FailureReport report);
  // Ends the subscription when it is open.
  ~xRedisSubscription();

  xRedisSubscription(const xRedisSubscription&) = delete;
  xRedisSubscription& operator=(const xRedisSubscription&) = delete;

  // One attempt; true when the subscription is in place (at once when it
  // already was). A failure is reported unless the last report is less than
  // REPORT_INTERVAL_MS old (monotonic clock).
  bool TryOpen();
  // TryOpen, then again after every RETRY_MS pause (the owner's
  // interruptible sleep) until it works (true) or the owner is stopping
  // (false, at once when it already was). Runs on the owner's thread.
  bool Open(xThread& owner);
  // Ends an open subscription: 0, or 1 when none was open.
  int32_t End();
  bool IsOpen() const { return m_bOpen; }

 private:
  Target m_target;
  FailureReport m_report;
  std::unique_ptr<xRedisSubscriber> m_pSubscriber;
  bool m_bOpen = false;
  bool m_bReported = false;
  uint64_t m_nLastReportMs = 0;
};
