// Write helpers over the client manager: insert one document, or update one
// or many documents, of any collection. Each write borrows a client, gets
// the collection, runs the operation and gives everything back.
//
// A write that MongoDB did not take for a passing reason (it could not be
// reached, the connection broke, or it answered an election's or a
// shut-down's error: the update-many is not retried by the driver, and the
// driver's one retry of the others fails while no primary is elected) is
// held, and every later write joins it while any is held, so that the held
// writes of each collection go out in the order they were made: a later
// update of a document never lands before an earlier one. A sender thread
// of its own, started at the first hold, sends them oldest first: the oldest
// held write and the later writes of its collection that one ordered
// command carries with it (all inserts or all updates, up to
// MAX_BATCH_WRITES), passing over the writes of other collections, which
// never touch the same documents and keep their place, and ending at a
// write of its collection of the other kind, which nothing may overtake.
// After a failure it tries again every RETRY_INTERVAL_MS, or later while the
// server sheds load (the pause doubles with each such answer in a row, up to
// CRetryBackOff::MAX_PAUSE_MS); the threads that make writes never wait for
// it.
// An insert gets its "_id" before it is first sent, so a copy that arrived
// although its answer was lost is not stored twice. At most MAX_HELD_WRITES
// wait; beyond that a new update takes the place of an older held one that
// it supersedes (CHeldWriteIndex says when), and other new writes are
// dropped. The process log says why writes
// wait and how many, and counts drops, at most once every
// HELD_LOG_INTERVAL_MS, and says when the held writes are all sent (or
// given up at the stop), with the drops counted since the last line. A write
// refused for good (a bad update, a validation rule) is not held: its
// console line is all.
//
// Thread-safe: the held writes are touched under their lock, which is never
// held during a database call. One global instance reached through
// GetMongoDocWriter.
#pragma once

#include <bson/bson.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dataserver/storage/CCountedLogLine.h"
#include "dataserver/storage/CHeldWriteIndex.h"
#include "dataserver/storage/CHeldWriteQueue.h"
#include "dataserver/storage/CRetryBackOff.h"
#include "dataserver/storage/tagHeldMongoWrite.h"
#include "dataserver/storage/tagMongoUpdate.h"
#include "dataserver/storage/tagMongoWriteFailure.h"
#include "framework/xSingleInstance.h"

class CMongoDocWriter : public xSingleInstance<CMongoDocWriter> {
 public:
  // Most writes held for another attempt: about a minute and a half of
  // last-position updates at 1,000 positions a second.
  static constexpr size_t MAX_HELD_WRITES = 100000;
  // Least time between two log lines about held or dropped writes.
  static constexpr uint64_t HELD_LOG_INTERVAL_MS = 10000;
  // The sender's pause after a held write was not taken (the base of its
  // back-off while the server sheds load).
  static constexpr uint64_t RETRY_INTERVAL_MS = 1000;
  // Longest time the stop spends sending held writes, and its pause after
  // an attempt that failed (the base of its back-off).
  static constexpr uint64_t STOP_SEND_MS = 5000;
  static constexpr uint64_t STOP_RETRY_MS = 200;
  // Most held writes, and most bytes of their documents, sent in one
  // ordered command: well within MongoDB's 100,000 statements and 48 MB.
  static constexpr size_t MAX_BATCH_WRITES = 1000;
  static constexpr size_t MAX_BATCH_BYTES = 8 * 1024 * 1024;

  CMongoDocWriter() = default;
  // Stops the sender; destroys the writes still held (their count goes to
  // the process log).
  virtual ~CMongoDocWriter();

  CMongoDocWriter(const CMongoDocWriter&) = delete;
  CMongoDocWriter& operator=(const CMongoDocWriter&) = delete;

  // The document stays the caller's; a copy with an "_id" is sent.
  void InsertOne(const char* database, const char* collection, const bson_t* document);
  // The update's three documents are consumed whatever happens (destroyed,
  // or held for another attempt). True when the update was written at once;
  // false when it is held (also behind others), was refused, or no client
  // or collection could be had.
  bool UpdateOne(const char* database, const char* collection, tagMongoUpdate* update);
  bool UpdateMany(const char* database, const char* collection, tagMongoUpdate* update);
  // many: UpdateMany, else UpdateOne. Always true.
  bool Update(const char* database, const char* collection, tagMongoUpdate* update, bool many);

  // For a stopping program, after CMongoDBManager::BeginStop and once the
  // producers have stopped: stops the sender, then sends the held writes
  // for at most STOP_SEND_MS, trying again after a failure; those still not
  // taken are counted in the process log and destroyed.
  void Stop();

  // Writes waiting to be sent again.
  size_t GetHeldCount();
  void SetHeldLimitForTests(size_t limit);
  void SetLastSequenceForTests(uint32_t sequence);
  void SetRetryIntervalForTests(uint64_t milliseconds);

 private:
  enum class Outcome { kWritten, kRefused, kPassing };

  // Sends the write at once, or holds it behind the writes already held;
  // takes it. True when it was written at once.
  bool Write(tagHeldMongoWrite* write);
  // One attempt with a borrowed client.
  static Outcome Send(const tagHeldMongoWrite& write, tagMongoWriteFailure* failure);
  // The sender thread: the held writes, oldest first, until it is stopped.
  void SenderBody();
  // Sends the oldest held write and the later ones of its collection that
  // one command carries with it; with `lock` held
  // on entry and on return, released during the write. kPassing when the
  // server did not take them all: the rest stay held.
  Outcome SendOldest(std::unique_lock<std::mutex>& lock);
  // One ordered write of `writes` (one collection) with a borrowed client:
  // how many of the first are settled (CMongoDBManager::WriteInOrder).
  static size_t SendInOrder(const std::vector<tagHeldMongoWrite*>& writes,
                            tagMongoWriteFailure* failure);
  // The bytes of a write's documents.
  static size_t Size(const tagHeldMongoWrite& write);
  // Whether two writes go in one command: one collection, both inserts or
  // both updates.
  static bool SameCommand(const tagHeldMongoWrite& a, const tagHeldMongoWrite& b);
  // Appends a write that was not taken, or at the bound puts it in the
  // place of a held write that it supersedes or drops it; logs as paced;
  // starts the sender. Under the lock.
  void Hold(tagHeldMongoWrite* write, const std::string& why);
  // At the bound: puts `write` in the place of the held write that it
  // supersedes, which is destroyed. False when there is none.
  bool Supersede(tagHeldMongoWrite* write);
  // The sequence up to which the held writes of the collection of `write`
  // are being sent (0 when none of them is).
  uint32_t SendingThrough(const tagHeldMongoWrite& write) const;
  // Stops the sender thread and waits for it; without the lock.
  void StopSender();
  static void Destroy(tagHeldMongoWrite* write);
  // Destroys every held write, with a log line when there were any; under
  // the lock.
  void DropAll(const char* line);
  // The log line of `count` writes dropped at the bound; under the lock.
  void ReportDropped(uint64_t count);
  // The held writes are all gone (sent or given up): logs the drops counted
  // since the last line and ends the runs of both lines; under the lock.
  void EndRuns();

  std::mutex m_lock;
  std::condition_variable m_wake;
  CHeldWriteQueue m_held;                 // per collection, by sequence
  CHeldWriteIndex m_index;                // the held writes by device
  uint32_t m_nLastSequence = 0;           // of the newest write appended
  // The newest write of the command being sent, or null: it and the older
  // held writes of its collection are out.
  const tagHeldMongoWrite* m_pSendingLast = nullptr;
  size_t m_nHeldLimit = MAX_HELD_WRITES;
  CRetryBackOff m_backOff{RETRY_INTERVAL_MS};
  std::thread m_sender;
  bool m_bStopping = false;   // the sender is to end
  bool m_bOneByOne = false;   // the last command failed for no write's fault
  uint64_t m_nSentAgain = 0;  // held writes taken since the list was last empty
  std::string m_strWhy;       // why the last held write was not taken
  bool m_bOverloaded = false;  // ... because the server sheds load
  CCountedLogLine m_holdLine{HELD_LOG_INTERVAL_MS};
  CCountedLogLine m_dropLine{HELD_LOG_INTERVAL_MS};
};

CMongoDocWriter* GetMongoDocWriter();
