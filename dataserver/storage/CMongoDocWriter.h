// Write helpers over the client manager: insert one document, or update one
// or many documents, of any collection. Each write borrows a client, gets
// the collection, runs the operation and gives everything back.
//
// A write that MongoDB did not take for a passing reason (it could not be
// reached, the connection broke, or it answered an election's or a
// shut-down's error: the update-many is not retried by the driver, and the
// driver's one retry of the others fails while no primary is elected) is
// held, in order, and sent again before any later write: the next write of
// any thread sends the held ones first, oldest first, and itself joins them
// while they cannot be sent, so a later update of a document never lands
// before an earlier one of the same thread. An insert gets its "_id" before
// it is first sent, so a copy that arrived although its answer was lost is
// not stored twice. At most MAX_HELD_WRITES wait; beyond that new ones are
// dropped. The process log says why writes wait and how many, and counts
// drops, at most once every HELD_LOG_INTERVAL_MS. A write refused for good
// (a bad update, a validation rule) is not held: its console line is all.
//
// Thread-safe: the held writes are touched under their lock, which is never
// held during a database call; one thread at a time sends them. One global
// instance reached through GetMongoDocWriter.
#pragma once

#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "dataserver/storage/CCountedLogLine.h"
#include "dataserver/storage/tagHeldMongoWrite.h"
#include "dataserver/storage/tagMongoUpdate.h"
#include "dataserver/storage/tagMongoWriteFailure.h"
#include "framework/xCriticalSection.h"
#include "framework/xSingleInstance.h"

class CMongoDocWriter : public xSingleInstance<CMongoDocWriter> {
 public:
  // Most writes held for another attempt: about a minute and a half of
  // last-position updates at 1,000 positions a second.
  static constexpr size_t MAX_HELD_WRITES = 100000;
  // Least time between two log lines about held or dropped writes.
  static constexpr uint64_t HELD_LOG_INTERVAL_MS = 10000;
  // Longest time the stop spends sending held writes.
  static constexpr uint64_t STOP_SEND_MS = 5000;

  CMongoDocWriter() = default;
  // Destroys the writes still held (their count goes to the process log).
  virtual ~CMongoDocWriter();

  CMongoDocWriter(const CMongoDocWriter&) = delete;
  CMongoDocWriter& operator=(const CMongoDocWriter&) = delete;

  // The document stays the caller's; a copy with an "_id" is sent.
  void InsertOne(const char* database, const char* collection, const bson_t* document);
  // The update's three documents are consumed whatever happens (destroyed,
  // or held for another attempt). True when the update was written at once;
  // false when it is held (or waited behind held writes), was refused, or
  // no client or collection could be had.
  bool UpdateOne(const char* database, const char* collection, tagMongoUpdate* update);
  bool UpdateMany(const char* database, const char* collection, tagMongoUpdate* update);
  // many: UpdateMany, else UpdateOne. Always true.
  bool Update(const char* database, const char* collection, tagMongoUpdate* update, bool many);

  // For a stopping program, after CMongoDBManager::BeginStop and once the
  // producers have stopped: sends the held writes once more, for at most
  // STOP_SEND_MS; those still not taken are counted in the process log and
  // destroyed.
  void Stop();

  // Writes waiting to be sent again.
  size_t GetHeldCount();
  void SetHeldLimitForTests(size_t limit);

 private:
  enum class Outcome { kWritten, kRefused, kPassing };

  // Sends the write, or holds it behind the writes already held; takes it.
  // True when it was written at once, without waiting behind held writes.
  bool Write(tagHeldMongoWrite* write);
  // One attempt with a borrowed client.
  static Outcome Send(const tagHeldMongoWrite& write, tagMongoWriteFailure* failure);
  // Sends the held writes, oldest first, until one is not taken or the
  // monotonic clock reaches `deadline`; by the one thread that set
  // m_bSending, which it clears.
  void SendHeld(uint64_t deadline);
  // Appends a write that was not taken, or drops it at the bound; logs as
  // paced. Under the lock.
  void Hold(tagHeldMongoWrite* write, const std::string& why);
  static void Destroy(tagHeldMongoWrite* write);

  std::deque<tagHeldMongoWrite*> m_held;
  xCriticalSection m_heldLock;
  size_t m_nHeldLimit = MAX_HELD_WRITES;
  bool m_bSending = false;  // a thread is sending the held writes
  uint64_t m_nSentAgain = 0;  // held writes taken since the list was last empty
  std::string m_strWhy;       // why the last held write was not taken
  CCountedLogLine m_holdLine{HELD_LOG_INTERVAL_MS};
  CCountedLogLine m_dropLine{HELD_LOG_INTERVAL_MS};
};

CMongoDocWriter* GetMongoDocWriter();
