// Opening a Redis subscription with retries.
#include "framework/xRedisSubscription.h"

#include <utility>

#include "framework/MonotonicClock.h"
#include "framework/xRedisSubscriber.h"
#include "framework/xThread.h"

xRedisSubscription::xRedisSubscription(Target target, FailureReport report)
    : m_target(std::move(target)), m_report(std::move(report)), m_pSubscriber(new xRedisSubscriber()) {}

xRedisSubscription::~xRedisSubscription() { End(); }

bool xRedisSubscription::TryOpen() {
  if (m_bOpen) return true;
  Failure failure;
  if (m_pSubscriber->Begin(m_target.host.c_str(), m_target.port, m_target.password.c_str(),
                           m_target.db) != 0) {
    failure = BEGIN_FAILED;
  } else if (m_pSubscriber->Subscribe(m_target.channel.c_str(), m_target.flag, m_target.maxLength,
                                      m_target.context, m_target.callback) != 0) {
    // Ending here leaves no handle behind, so the next attempt starts again from Begin with the
    // connection closed.
    m_pSubscriber->End();
    failure = SUBSCRIBE_FAILED;
  } else {
    m_bOpen = true;
    return true;
  }
  const uint64_t now = GetMonotonicMs();
  // The first failure is reported at once. A later failure is reported only when the signed
  // difference of the monotonic times reaches REPORT_INTERVAL_MS: with a failure every 5000 ms
  // from t=0, the ones at 0 and 60000 ms are reported and the eleven between are not.
  if (!m_bReported ||
      static_cast<int64_t>(now - m_nLastReportMs) >= static_cast<int64_t>(REPORT_INTERVAL_MS)) {
    m_bReported = true;
    m_nLastReportMs = now;
    if (m_report) m_report(failure);
  }
  return false;
}

bool xRedisSubscription::Open(xThread& owner) {
  for (;;) {
    // The stop flag is checked before each attempt, so a stop that arrives during the sleep ends
    // the loop without another attempt.
    if (owner.IsStopping()) return false;
    if (TryOpen()) return true;
    owner.SleepMs(RETRY_MS);
  }
}

int32_t xRedisSubscription::End() {
  if (!m_bOpen) return 1;
  m_bOpen = false;
  return m_pSubscriber->End();
}
