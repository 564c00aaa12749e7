// One request answered with records rebuilt from MongoDB, run on a rebuild
// thread while its connection waits suspended (the library does not watch a
// suspended connection). The job owns the request, the reply and a session
// of its own, and is shared by the transport and the rebuild thread, so that
// a job given up never touches its connection again.
//
// A job ends once, and its connection is resumed then, exactly once: by the
// rebuild thread with its outcome, or by the transport, which gives it up
// when its client has gone (the socket hung up), when its deadline has
// passed (answered 503) or at a stop. Giving up cuts its MongoDB calls short
// (its own client, CCancellableMongoClient), so the thread is free at once
// whatever the server does; a job given up before it started never runs.
// Every method may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dataserver/httpcmds/CHttpClientSession.h"
#include "dataserver/httpcmds/CHttpRequest.h"
#include "dataserver/httpcmds/CHttpResponse.h"
#include "dataserver/storage/CCancellableMongoClient.h"

struct MHD_Connection;

class CRebuildJob {
 public:
  enum Outcome {
    kPending,
    kAnswered,     // the reply is prepared
    kFailed,       // the handler threw: 500
    kUnavailable,  // the deadline passed, or the reply memory was refused: 503
    kGone,         // the client has gone, or a stop: the connection is closed
  };

  // `connection` is suspended; `socket` is its descriptor; `deadlineMs` is
  // on the monotonic clock; `address` is its client's address key, for
  // which the reply's memory is taken.
  CRebuildJob(MHD_Connection* connection, int socket, uint64_t deadlineMs, CHttpRequest request,
              const std::string& address);

  CRebuildJob(const CRebuildJob&) = delete;
  CRebuildJob& operator=(const CRebuildJob&) = delete;

  // The rebuild thread: runs the handler unless the job has ended, and ends
  // it with its outcome (a reply that comes too late is freed at once).
  // True when the handler ran and the job ended with it (not given up
  // meanwhile): its time tells how long a rebuild takes.
  bool Run();
  // Ends the job with `outcome` and cuts its MongoDB calls short; false when
  // it had ended.
  bool GiveUp(Outcome outcome);
  bool HasEnded();
  // The outcome; kPending until the job ends.
  Outcome GetOutcome();
  CHttpResponse& GetResponse() { return m_response; }
  CHttpClientSession& GetSession() { return m_session; }

  // Gives up, among `jobs`, those whose deadline has passed at `nowMs` (as
  // kUnavailable) and those whose client has hung up (as kGone); adds their
  // numbers to `late` and `gone`.
  static void GiveUpAbandoned(const std::vector<std::shared_ptr<CRebuildJob>>& jobs, uint64_t nowMs,
                              uint32_t* late, uint32_t* gone);

 private:
  // Sets the outcome and resumes the connection; false when it had ended.
  bool End(Outcome outcome);

  MHD_Connection* const m_pConnection;
  const int m_nSocket;
  const uint64_t m_nDeadlineMs;
  CHttpRequest m_request;
  CHttpResponse m_response;
  CHttpClientSession m_session{-1, false};
  CCancellableMongoClient m_mongo;
  std::mutex m_lock;
  Outcome m_outcome = kPending;
};
