#include "dataserver/httpcmds/CRebuildJob.h"

#include <microhttpd.h>
#include <poll.h>

#include <exception>
#include <utility>

#include "dataserver/httpcmds/HttpCmdHandlers.h"
#include "framework/xFileLog.h"
#include "platform/HeapMemory.h"

namespace {

constexpr uint32_t kTrimAfterBytes = 1024 * 1024;

}  // namespace

CRebuildJob::CRebuildJob(MHD_Connection* connection, int socket, uint64_t deadlineMs,
                         CHttpRequest request, const std::string& address)
    : m_pConnection(connection), m_nSocket(socket), m_nDeadlineMs(deadlineMs),
      m_request(std::move(request)) {
  m_session.SetMongoClient(&m_mongo);
  m_session.SetReplyKey(address);
}

bool CRebuildJob::Run() {
  if (HasEnded()) return false;
  Outcome outcome = kAnswered;
  try {
    HttpCmdHandlerTable[0].handler(&m_session, &m_request, &m_response);
  } catch (const std::exception& error) {
    xSingleInstance<xFileLog>::GetInstance()->Write("CHttpTransport, request failed: %s", error.what());
    outcome = kFailed;
  }
  const CFileResponse* body = m_session.GetFileResponse();
  if (outcome == kAnswered && body != nullptr && body->IsRefused()) outcome = kUnavailable;
  // The records were gathered in the heap (and the driver's replies came
  // there) before the body took its own pages: after a large rebuild, what
  // the heap keeps free goes back to the system.
  if (body != nullptr && body->GetSize() >= kTrimAfterBytes) platform::ReleaseFreeHeapMemory();
  if (End(outcome)) return true;
  m_session.TakeFileResponse();  // nobody waits for it
  return false;
}

bool CRebuildJob::GiveUp(Outcome outcome) {
  if (!End(outcome)) return false;
  m_mongo.Cancel();
  return true;
}

bool CRebuildJob::HasEnded() { return GetOutcome() != kPending; }

CRebuildJob::Outcome CRebuildJob::GetOutcome() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_outcome;
}

bool CRebuildJob::End(Outcome outcome) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_outcome != kPending) return false;
  m_outcome = outcome;
  MHD_resume_connection(m_pConnection);
  return true;
}

void CRebuildJob::GiveUpAbandoned(const std::vector<std::shared_ptr<CRebuildJob>>& jobs,
                                  uint64_t nowMs, uint32_t* late, uint32_t* gone) {
  std::vector<pollfd> sockets;
  std::vector<CRebuildJob*> watched;
  for (const std::shared_ptr<CRebuildJob>& job : jobs) {
    if (nowMs >= job->m_nDeadlineMs) {
      if (job->GiveUp(kUnavailable)) ++*late;
    } else if (job->m_nSocket >= 0) {
      // A request with its body already read: whatever else the client
      // sends waits, so only a hang-up shows.
      sockets.push_back(pollfd{job->m_nSocket, POLLRDHUP, 0});
      watched.push_back(job.get());
    }
  }
  if (sockets.empty() || ::poll(sockets.data(), sockets.size(), 0) <= 0) return;
  for (size_t i = 0; i < sockets.size(); ++i) {
    if ((sockets[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) continue;
    if (watched[i]->GiveUp(kGone)) ++*gone;
  }
}
