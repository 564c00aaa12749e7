// The writer of the per-day SQLite track files. Converters on any thread
// Push finished records into the current CTrackStore; the writer thread takes
// the whole store (swapping in an empty one), writes it one transaction and
// one prepared insert per GNSS day, and gives records and store back to their
// pools.
//
// The writer takes turns with the gps cache file thread through two named
// manual-reset events of this process: it sets "Write_Gps_Finsih" when it
// starts and after every pass; it runs a pass each time "Read_Gps_Finish" is
// set (and resets it), then pauses one second. Its wait yields to a stop
// request within WAIT_SLICE_MS. When asked to stop it runs one final pass,
// so records pushed after the last pass are written too: the producers
// (gateway channel, gps cache thread) are stopped before the writer. It sets
// "Write_Gps_Finsih" after the final pass as well, by which the gps cache
// thread knows that the file it replayed last has been stored.
//
// Without the cache server no file comes and no turn would come either,
// while the gateway channel keeps pushing live records. So when records have
// waited OWN_PASS_AFTER_MS in the current store (no file has come for that
// long), the writer runs a pass on its own, and from then on one whenever
// records have waited OWN_PASS_EVERY_MS (or, while a full disk keeps
// records, every OWN_PASS_EVERY_MS), until the next "Read_Gps_Finish" brings
// back the turns. Such a pass does not set "Write_Gps_Finsih": that event
// tells the gps cache thread that the file it replayed has been stored,
// which only a pass after "Read_Gps_Finish" ensures. While the cache server
// runs, records never wait that long, and nothing changes.
//
// A day is written in one transaction, whole or not at all: the first row
// or commit that fails ends the attempt, and a transaction still open is
// rolled back (SQLite may have rolled it back itself, after which no later
// row may be stepped). What failed then decides. A day that cannot be
// stored because the disk is full (SQLITE_FULL at every attempt, or creating
// its new day file meets no space, no inode or a quota, or anything fails
// while the file system has next to no space or inodes left), because a
// write fails (SQLITE_IOERR at every attempt: a quota or file-size limit
// reached, a failing disk), or because another connection holds its file
// (SQLITE_BUSY or SQLITE_LOCKED once: the busy time-out is waited once per
// day and pass, not per row) is not dropped: its records are kept for the
// next pass (live records up to MAX_HELD_RECORDS, see below). A day
// whose file cannot be opened or whose insert cannot be prepared is
// dropped; so is a day whose row fails otherwise (a read-only or damaged
// file), and its file is closed so that the day's next records open it
// afresh. Every dropped day has one log line with its day and record count;
// no row is stored twice. A day whose file could not be opened for want of
// a file descriptor is kept too. A read that fails on a day file tells of a
// damaged file: the day is dropped. While records are kept,
// GetUnstoredCount is not 0, and the gps cache thread keeps the file it
// replayed last and asks for passes instead of replaying more; records still
// kept at the stop are counted in the log and the count stays, so that the
// file stays for the next start, cut to the records not stored: each record
// carries the origin that the pushing thread set (SetPushOrigin), and
// GetUnstoredOrigins tells those of the records kept at the stop. Once a
// stop is asked for, busy day files are waited for STOP_BUSY_WAIT_MS in all
// (the wait under way when it comes, the rest of that pass and the final
// pass), not the busy time-out for each, so that busy days cannot hold the
// stop for long. The bound MAX_HELD_RECORDS is for live records: those of a
// replayed file (with an origin) are kept whatever their number, since the
// file, deleted after the pass, would lose them otherwise.
//
// Threads: Push from any thread (the lock is held only to add a record or
// swap the store, never during SQLite work); TakeStore, ProcSQLData and the
// thread body on the writer thread. One process-wide instance
// (xSingleInstance), started and stopped by the main thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dataserver/storage/CTrackStore.h"
#include "dataserver/storage/SQLiteWrapper.h"
#include "dataserver/storage/xObjectPool.h"
#include "framework/xCriticalSection.h"
#include "framework/xSingleInstance.h"
#include "framework/xThread.h"

namespace platform {
class Event;
}
class CSQLiteDBs;
class SqlData;

class SqliteManager : public xThread, public xSingleInstance<SqliteManager> {
 public:
  // Names of the handshake events, spelled as the gps cache thread knows them.
  static constexpr const wchar_t* READ_GPS_FINISH = L"Read_Gps_Finish";
  static constexpr const wchar_t* WRITE_GPS_FINISH = L"Write_Gps_Finsih";
  static constexpr uint32_t WAIT_SLICE_MS = 100;
  static constexpr uint32_t PAUSE_MS = 1000;
  // Commits tried per day and pass before its records are dropped.
  static constexpr int COMMIT_ATTEMPTS = 4;
  // Times a day whose write threw is started over before it is dropped.
  static constexpr int MAX_DAY_RESTARTS = 3;
  // Records kept over for the next pass (about 1.3 KB each): beyond it, the
  // live records of a day to be kept are dropped; those of a replayed file
  // are kept all the same.
  static constexpr size_t MAX_HELD_RECORDS = 250000;
  // A pass of its own once records have waited this long without a file:
  // twice the cache server's file interval (a minute). While it runs, its
  // files come at most 70 s apart (the minute and its 10 s look).
  static constexpr uint64_t OWN_PASS_AFTER_MS = 120000;
  // Then, until the next file, a pass whenever records have waited this long.
  static constexpr uint64_t OWN_PASS_EVERY_MS = 10000;
  // From a stop request on, day files that another connection holds are
  // waited for this long in all; a day still busy then is kept like any other.
  static constexpr int STOP_BUSY_WAIT_MS = 2000;

  // Takes the first current store and opens (creating when needed) both
  // events, non-signalled.
  SqliteManager();
  // Deletes every store; the records belong to the record pool.
  ~SqliteManager() override;

  // Adds the record to the current store; from now on it is the writer's.
  void Push(SqlData* record);
  // The current store when it holds records, replaced by an empty one; null
  // otherwise.
  CTrackStore* TakeStore();
  // One write pass over a taken store. Always true.
  bool ProcSQLData();
  void Execute() override;

  // Rows stepped during the latest pass (every commit attempt counts; a row
  // that failed does not).
  int32_t GetWrittenCount() const { return m_nWritten; }
  // Records that a full disk, a write error, a busy file or a want of file
  // descriptors kept from being stored: kept for the next pass, or given up
  // at the stop. Any thread.
  size_t GetUnstoredCount() const { return m_nUnstored; }
  // Records pushed from the calling thread from now on carry this origin
  // (0: none); the gps cache thread sets the place of the record it replays.
  static void SetPushOrigin(uint64_t origin);
  // Once the writer has ended: the origins (other than 0) of the records
  // given up at the stop, sorted, each once.
  const std::vector<uint64_t>& GetUnstoredOrigins() const { return m_unstoredOrigins; }

  // Tests: called with each record right before its row is bound, on the
  // writer thread; it may throw. Set while no pass runs; null removes it.
  static void SetRowHookForTests(std::function<void(const SqlData&)> hook);

 private:
  // kNoFile, kNoInsert, kFailed: the day file could not be opened or set
  // up, its insert not prepared, or a row or the begin failed, for a reason
  // that does not pass (the day is dropped). kCommitFailed: the commit was
  // refused otherwise (tried again, then dropped). kDiskFull, kWriteError:
  // tried again, then kept. kBusy, kNoDescriptor: kept at once.
  enum class DayAttempt {
    kDone,
    kCommitFailed,
    kDiskFull,
    kWriteError,
    kBusy,
    kNoDescriptor,
    kThrew,
    kNoFile,
    kNoInsert,
    kFailed
  };

  enum class Turn { kReplayed, kOwnPass, kStop };

  // "Read_Gps_Finish", or a pass of its own that is due, or the stop.
  Turn WaitForReadGpsFinish();
  // Whether records have waited long enough for a pass without a file.
  bool IsOwnPassDue();
  // Writes every day of the store; a day that is to be kept moves to the
  // held store.
  void WriteStore(CSQLiteDBs* dbs, CTrackStore* store);
  // Null when the records were stored or dropped (with one log line naming
  // the day and the count); otherwise why they are to be kept ("disk full",
  // "write error", "day file busy", "too many open files").
  const char* WriteDay(CSQLiteDBs* dbs, int32_t key, const std::vector<SqlData*>& records);
  // One attempt; *error gets SQLite's error text when it failed.
  DayAttempt WriteDayOnce(CSQLiteDBs* dbs, int32_t key, const std::vector<SqlData*>& records,
                          std::string* error);
  // What a failure means for the day: kept when it passes (or when the disk
  // is nearly full, which may be behind any failure), otherwise `otherwise`.
  static DayAttempt Outcome(SQLiteWrapper::Failure failure, DayAttempt otherwise,
                            const CSQLiteDBs* dbs);
  // Keeps the day's records for the next pass; live ones beyond
  // MAX_HELD_RECORDS are dropped with a log line.
  void Hold(int32_t key, std::vector<SqlData*> records, const char* reason);
  // The busy wait end of the writer thread: 0 until a stop is seen, then
  // STOP_BUSY_WAIT_MS after it.
  uint64_t BusyWaitEnd();

  int32_t m_nWritten = 0;
  // Writer thread only: the records kept for the next pass, and why, by day.
  CTrackStore* m_pHeld = nullptr;
  std::map<int32_t, const char*> m_heldReasons;
  std::atomic<size_t> m_nUnstored{0};
  xCriticalSection m_lock;
  xObjectPool<CTrackStore> m_storePool;
  CTrackStore* m_pCurrent;
  std::shared_ptr<platform::Event> m_pReadGpsFinish;
  std::shared_ptr<platform::Event> m_pWriteGpsFinish;
  // Under m_lock: when the current store got its first record.
  uint64_t m_nWaitingSinceMs = 0;
  // Writer thread only: passes run on their own since the last file's pass;
  // when the last pass ended.
  bool m_bOwnPasses = false;
  uint64_t m_nLastPassEndMs = 0;
  // Writer thread only: once a stop is seen, when busy waits end.
  uint64_t m_nStopBusyEndMs = 0;
  // Written by the writer thread as it ends.
  std::vector<uint64_t> m_unstoredOrigins;
};
