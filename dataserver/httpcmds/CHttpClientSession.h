// One client connection of the HTTP request transport: its socket, the time
// of its last activity (and whether a reply is being sent), whether it was upgraded to a websocket, and the reply
// body of its current request. The transport creates one per connection,
// enters it in the session manager's map and frees it when the connection
// ends; the idle sweep may close its socket from the manager's thread.
// Threads: the socket handle is guarded by the socket lock and the activity
// time by the activity lock (never both at once); the reply body belongs to
// the thread that serves the connection's current request.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "dataserver/httpcmds/CFileResponse.h"
#include "dataserver/httpcmds/CReplyMemoryBudget.h"
#include "framework/MonotonicClock.h"
#include "framework/xCriticalSection.h"

class CCancellableMongoClient;

class CHttpClientSession {
 public:
  // Milliseconds of a monotonic clock; GetMonotonicMs outside tests.
  typedef uint64_t (*Clock)();

  // `socket` is the connection's descriptor (-1: none). When the session
  // does not own it, closing the session shuts the socket down and leaves
  // the descriptor to its owner, which closes it once it sees the shutdown
  // (closing it under the owner could hand the number to a new connection
  // while the owner still uses it). The last activity is the creation time.
  explicit CHttpClientSession(int socket, bool ownsSocket = true, Clock clock = GetMonotonicMs);
  ~CHttpClientSession();

  CHttpClientSession(const CHttpClientSession&) = delete;
  CHttpClientSession& operator=(const CHttpClientSession&) = delete;

  // Replaces the reply body by a memory copy of the bytes, counted with
  // what the reply hold has taken for them.
  void SetFileResponse(const unsigned char* bytes, uint32_t size);
  // Replaces the reply body by `body` (a file the handler has opened).
  void SetFileResponse(std::unique_ptr<CFileResponse> body) { m_pFileResponse = std::move(body); }
  CFileResponse* GetFileResponse() const { return m_pFileResponse.get(); }
  // Hands the reply body over to the caller (null when there is none).
  std::unique_ptr<CFileResponse> TakeFileResponse() { return std::move(m_pFileResponse); }

  // Stamps the last activity with the clock's time.
  void Touch();
  // True when more than `limitMs` have passed since the last activity and no
  // reply is being sent; a last activity in the future counts as not idle.
  bool IsIdle(int64_t limitMs);
  // A reply is being sent (true) or not (false): the session is in use
  // meanwhile, however long it takes.
  void SetReplying(bool replying);

  // The memory of a rebuilt reply, taken for the client address `key`
  // before the documents are read (CReplyMemoryBudget); the body takes it
  // over.
  void SetReplyKey(const std::string& key) { m_replyHold = CReplyMemoryBudget::Hold(key); }
  CReplyMemoryBudget::Hold& GetReplyHold() { return m_replyHold; }

  // The MongoDB client that the current request's rebuild runs on, so that
  // it can be cut short; null: the manager's clients. Not owned.
  void SetMongoClient(CCancellableMongoClient* client) { m_pMongoClient = client; }
  CCancellableMongoClient* GetMongoClient() const { return m_pMongoClient; }

  void SetUpgraded(int32_t upgraded) { m_nUpgraded = upgraded; }
  int32_t IsUpgraded() const { return m_nUpgraded; }

  // The socket handle, -1 once closed.
  int GetSocket();
  // The handle the socket had before it was closed (-1 while open).
  int GetOldSocket();
  // Marks the socket closed without touching it: its owner has closed it.
  void ForgetSocket();

 private:
  friend int SafeCloseSocket(CHttpClientSession* session);

  int m_hSocket;
  int m_hOldSocket = -1;
  bool m_bOwnsSocket;
  xCriticalSection m_socketLock;
  xCriticalSection m_activityLock;
  int64_t m_nLastActivity;
  bool m_bReplying = false;
  std::atomic<int32_t> m_nUpgraded{0};
  CReplyMemoryBudget::Hold m_replyHold;
  std::unique_ptr<CFileResponse> m_pFileResponse;
  CCancellableMongoClient* m_pMongoClient = nullptr;
  Clock m_pClock;
};

// Under the session's socket lock: 0 when the socket is already closed;
// otherwise shuts down sending, then receiving, closes the descriptor when
// the session owns it, remembers the old handle, sets the handle to -1 and
// gives 1.
int SafeCloseSocket(CHttpClientSession* session);
