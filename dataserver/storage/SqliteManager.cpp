// The track writer: the current store, write passes and the handshake with
// the gps cache thread (see SqliteManager.h for the threads).
#include "dataserver/storage/SqliteManager.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "dataserver/core/ConsoleOutput.h"
#include "dataserver/core/TextTimeConversions.h"
#include "dataserver/storage/CSQLiteDBs.h"
#include "dataserver/storage/CSqlDataPool.h"
#include "dataserver/storage/SQLiteBusyWait.h"
#include "dataserver/storage/SQLiteWrapper.h"
#include "dataserver/storage/SqlData.h"
#include "framework/MonotonicClock.h"
#include "framework/xAutoLock.h"
#include "framework/xFileLog.h"
#include "platform/Event.h"
#include "platform/NamedEvents.h"

namespace {

const char kInsert[] =
    "insert into drivingroute(devIDNO, gpstime, Lat, Lng, gnssvalid,gps_data_struct) "
    "values(?,?,?,?,?,?)";

std::function<void(const SqlData&)> g_rowHook;

// The origin that records pushed from this thread carry.
thread_local uint64_t t_pushOrigin = 0;

// Why a day's records are kept for the next pass, as the log lines say it.
const char kDiskFullReason[] = "disk full";
const char kWriteErrorReason[] = "write error";
const char kBusyReason[] = "day file busy";
const char kNoDescriptorReason[] = "too many open files";

xFileLog* Log() { return xSingleInstance<xFileLog>::GetInstance(); }

}  // namespace

SqliteManager::SqliteManager()
    : m_pCurrent(m_storePool.Get()),
      m_pReadGpsFinish(platform::OpenNamedEvent(READ_GPS_FINISH, true, false)),
      m_pWriteGpsFinish(platform::OpenNamedEvent(WRITE_GPS_FINISH, true, false)) {}

SqliteManager::~SqliteManager() {
  if (m_pHeld == nullptr) return;
  m_pHeld->Reset();
  m_storePool.Release(m_pHeld);
}

void SqliteManager::SetRowHookForTests(std::function<void(const SqlData&)> hook) {
  g_rowHook = std::move(hook);
}

void SqliteManager::SetPushOrigin(uint64_t origin) { t_pushOrigin = origin; }

void SqliteManager::Push(SqlData* record) {
  if (record == nullptr) return;
  record->origin = t_pushOrigin;
  {
    xAutoLock guard(&m_lock);
    if (m_pCurrent != nullptr) {
      if (!m_pCurrent->IsNotEmpty()) m_nWaitingSinceMs = GetMonotonicMs();
      m_pCurrent->Add(record);
      return;
    }
  }
  ConsolePrintf("SqliteManager::Push, the writer has stopped, record of %s dropped.\n",
                record->Header().devIDNO);
  GetSqlDataPool()->Release(record);
}

CTrackStore* SqliteManager::TakeStore() {
  xAutoLock guard(&m_lock);
  if (m_pCurrent == nullptr || !m_pCurrent->IsNotEmpty()) return nullptr;
  CTrackStore* taken = m_pCurrent;
  m_pCurrent = m_storePool.Get();
  return taken;
}

bool SqliteManager::ProcSQLData() {
  CTrackStore* store = TakeStore();
  // What was kept from earlier passes is older: it goes first.
  CTrackStore* held = m_pHeld;
  m_pHeld = nullptr;
  m_heldReasons.clear();
  if (store == nullptr && held == nullptr) return true;
  const uint64_t start = GetMonotonicMs();
  m_nWritten = 0;
  CSQLiteDBs* dbs = xSingleInstance<CSQLiteDBs>::GetInstance();
  size_t unstored = 0;
  for (CTrackStore* taken : {held, store}) {
    if (taken == nullptr) continue;
    WriteStore(dbs, taken);
    taken->Reset();
    m_storePool.Release(taken);
  }
  if (m_pHeld != nullptr) {
    for (const auto& day : m_pHeld->Days()) unstored += day.second.size();
  }
  m_nUnstored = unstored;
  ConsolePrintf("deqSQLData size is %d  write use time %d ms\r\n", m_nWritten,
                static_cast<int>(GetMonotonicMs() - start));
  return true;
}

void SqliteManager::WriteStore(CSQLiteDBs* dbs, CTrackStore* store) {
  for (const auto& day : store->Days()) {
    if (day.second.empty()) continue;
    // Between two days no day file is in use.
    dbs->CloseIdle(day.first);
    const char* reason = WriteDay(dbs, day.first, day.second);
    if (reason != nullptr) Hold(day.first, store->TakeDay(day.first), reason);
  }
}

void SqliteManager::Hold(int32_t key, std::vector<SqlData*> records, const char* reason) {
  size_t held = 0;
  if (m_pHeld != nullptr) {
    for (const auto& day : m_pHeld->Days()) held += day.second.size();
  }
  // Records of a replayed file are kept whatever their number: they are in
  // memory already (the replay gives no more until they are stored), and
  // dropped, they would be lost with the file deleted after the pass. Live
  // records are in no file and would pile up with the gateway's traffic:
  // they are kept only within MAX_HELD_RECORDS.
  std::vector<SqlData*> live;
  if (held + records.size() > MAX_HELD_RECORDS) {
    const auto inFile = std::stable_partition(
        records.begin(), records.end(), [](const SqlData* record) { return record->origin != 0; });
    live.assign(inFile, records.end());
    records.erase(inFile, records.end());
  }
  if (!records.empty()) {
    Log()->Write("SqliteManager::ProcSQLData day %06d, %s, %u records kept for the next pass", key,
                 reason, static_cast<unsigned>(records.size()));
    if (m_pHeld == nullptr) m_pHeld = m_storePool.Get();
    for (SqlData* record : records) m_pHeld->Add(record);
    m_heldReasons[key] = reason;
  }
  if (!live.empty()) {
    Log()->Write("SqliteManager::ProcSQLData day %06d, %s, %u records dropped, %zu kept already",
                 key, reason, static_cast<unsigned>(live.size()), held);
    GetSqlDataPool()->ReleaseAll(live);
  }
}

const char* SqliteManager::WriteDay(CSQLiteDBs* dbs, int32_t key,
                                    const std::vector<SqlData*>& records) {
  const unsigned count = static_cast<unsigned>(records.size());
  int attempt = 0;
  int restarts = 0;
  for (;;) {
    std::string error;
    const DayAttempt result = WriteDayOnce(dbs, key, records, &error);
    switch (result) {
      case DayAttempt::kDone:
        return nullptr;
      case DayAttempt::kNoFile:
        Log()->Write("SqliteManager::ProcSQLData day %06d, day file not opened, %u records dropped",
                     key, count);
        return nullptr;
      case DayAttempt::kNoInsert:
        Log()->Write("SqliteManager::ProcSQLData day %06d, insert not prepared, %u records dropped",
                     key, count);
        return nullptr;
      case DayAttempt::kFailed:
        Log()->Write(
            "SqliteManager::ProcSQLData day %06d, insert failed, error=%s, %u records dropped", key,
            error.c_str(), count);
        // A read-only or damaged file may be mended meanwhile: the day's next
        // records open it afresh.
        dbs->Close(key);
        return nullptr;
      case DayAttempt::kBusy:
        // The busy time-out has run once in this attempt; the next pass
        // tries again rather than this one waiting again.
        return kBusyReason;
      case DayAttempt::kNoDescriptor:
        // The whole process lacks them: no use trying again at once.
        return kNoDescriptorReason;
      case DayAttempt::kCommitFailed:
      case DayAttempt::kDiskFull:
      case DayAttempt::kWriteError:
        if (attempt < COMMIT_ATTEMPTS - 1) {
          ++attempt;
          break;
        }
        if (result == DayAttempt::kDiskFull) return kDiskFullReason;
        if (result == DayAttempt::kWriteError) return kWriteErrorReason;
        Log()->Write(
            "SqliteManager::ProcSQLData day %06d, commit failed %d times, %u records dropped", key,
            COMMIT_ATTEMPTS, count);
        return nullptr;
      case DayAttempt::kThrew:
        if (restarts >= MAX_DAY_RESTARTS) {
          Log()->Write("SqliteManager::ProcSQLData day %06d failed %d times, %u records dropped",
                       key, restarts + 1, count);
          return nullptr;
        }
        ++restarts;
        attempt = 0;
        break;
    }
  }
}

SqliteManager::DayAttempt SqliteManager::Outcome(SQLiteWrapper::Failure failure,
                                                 DayAttempt otherwise, const CSQLiteDBs* dbs) {
  if (failure == SQLiteWrapper::Failure::kBusy) return DayAttempt::kBusy;
  if (failure == SQLiteWrapper::Failure::kNoDescriptor) return DayAttempt::kNoDescriptor;
  // On a disk with next to no room left any failure may come from it (the
  // -shm file cannot grow, not even the schema can be read).
  if (failure == SQLiteWrapper::Failure::kNoRoom || dbs->IsOutOfSpace())
    return DayAttempt::kDiskFull;
  if (failure == SQLiteWrapper::Failure::kWriteError) return DayAttempt::kWriteError;
  return otherwise;
}

SqliteManager::DayAttempt SqliteManager::WriteDayOnce(CSQLiteDBs* dbs, int32_t key,
                                                      const std::vector<SqlData*>& records,
                                                      std::string* error) {
  bool noRoom = false;
  SQLiteWrapper::Failure failure = SQLiteWrapper::Failure::kNone;
  SQLiteWrapper* db = dbs->GetSQLDb(key, &noRoom, &failure);
  // A day file that cannot be created, opened or set up for lack of space
  // or inodes, or for a quota reached, is a full disk like any other; one
  // that a write error, another connection or a want of file descriptors
  // kept from opening is tried again; otherwise the day's records are
  // dropped.
  if (db == nullptr)
    return noRoom ? DayAttempt::kDiskFull : Outcome(failure, DayAttempt::kNoFile, dbs);
  // Ends an attempt that failed: what it wrote is undone (SQLite may have
  // rolled the transaction back itself already), so that the day is stored
  // whole or not at all and no later row is committed on its own.
  sqlite3_stmt* stmt = nullptr;
  const auto fail = [&](DayAttempt otherwise) {
    const SQLiteWrapper::Failure why = db->LastFailure();
    *error = db->LastError();
    if (stmt != nullptr) sqlite3_finalize(stmt);
    if (sqlite3_get_autocommit(db->Handle()) == 0) db->Rollback();
    return Outcome(why, otherwise, dbs);
  };
  if (!db->Begin()) return fail(DayAttempt::kFailed);
  sqlite3_prepare_v2(db->Handle(), kInsert, static_cast<int>(sizeof(kInsert) - 1), &stmt, nullptr);
  if (stmt == nullptr) {
    ConsolePrintf("Failed to prepare stmt\n");
    return fail(DayAttempt::kNoInsert);
  }
  try {
    for (SqlData* record : records) {
      if (g_rowHook) g_rowHook(*record);
      int blobSize = 0;
      const uint8_t* blob = record->GetBlob(&blobSize);
      const tagSqlDataHeader& header = record->Header();
      char time[PACKED_TIME_TEXT_SIZE];
      const size_t timeLength = PackedTimeToText(header.gpsTime, time);
      sqlite3_bind_text(stmt, 1, header.devIDNO,
                        static_cast<int>(strnlen(header.devIDNO, sizeof(header.devIDNO))),
                        SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 2, time, static_cast<int>(timeLength), SQLITE_TRANSIENT);
      sqlite3_bind_int(stmt, 3, header.lat);
      sqlite3_bind_int(stmt, 4, header.lng);
      sqlite3_bind_int(stmt, 5, record->gnssValid);
      sqlite3_bind_blob(stmt, 6, blob, blobSize, SQLITE_TRANSIENT);
      const int result = sqlite3_step(stmt);
      if (result != SQLITE_DONE) {
        ConsolePrintf("sqlite3_step return failed, code=%d", result);
        // Any failed row ends the attempt: a busy file would otherwise be
        // waited for at every row, and after an automatic rollback the later
        // rows would each be committed on their own.
        return fail(DayAttempt::kFailed);
      }
      sqlite3_reset(stmt);
      ++m_nWritten;
    }
    if (db->Commit()) {
      sqlite3_finalize(stmt);
      return DayAttempt::kDone;
    }
    Log()->Write("SqliteManager::ProcSQLData Commit return failed, error=%s, goto  loop ",
                 db->LastError().c_str());
    return fail(DayAttempt::kCommitFailed);
  } catch (...) {
    fail(DayAttempt::kThrew);
    return DayAttempt::kThrew;
  }
}

uint64_t SqliteManager::BusyWaitEnd() {
  if (m_nStopBusyEndMs == 0 && IsStopping())
    m_nStopBusyEndMs = GetMonotonicMs() + STOP_BUSY_WAIT_MS;
  return m_nStopBusyEndMs;
}

SqliteManager::Turn SqliteManager::WaitForReadGpsFinish() {
  while (!IsStopping()) {
    if (m_pReadGpsFinish->Wait(WAIT_SLICE_MS)) return Turn::kReplayed;
    if (IsOwnPassDue()) return Turn::kOwnPass;
  }
  return Turn::kStop;
}

bool SqliteManager::IsOwnPassDue() {
  const uint64_t wait = m_bOwnPasses ? OWN_PASS_EVERY_MS : OWN_PASS_AFTER_MS;
  const uint64_t now = GetMonotonicMs();
  // A clock read before `now` on another thread may be later: such a
  // difference counts as none.
  const auto waited = [now](uint64_t since) { return static_cast<int64_t>(now - since); };
  // Records that a full disk kept from a pass of its own are tried again at
  // the same pace; those of a replayed file, at the gps cache thread's turns.
  if (m_bOwnPasses && m_nUnstored != 0 && waited(m_nLastPassEndMs) >= static_cast<int64_t>(wait))
    return true;
  xAutoLock guard(&m_lock);
  return m_pCurrent != nullptr && m_pCurrent->IsNotEmpty() &&
         waited(m_nWaitingSinceMs) >= static_cast<int64_t>(wait);
}

void SqliteManager::Execute() {
  // From a stop request on, busy waits end STOP_BUSY_WAIT_MS after it: the
  // one under way, those left in the pass and those of the final pass.
  SQLiteBusyWait::SetThreadWaitEnd([this] { return BusyWaitEnd(); });
  m_pWriteGpsFinish->Set();
  for (;;) {
    const Turn turn = WaitForReadGpsFinish();
    if (turn == Turn::kStop) break;
    if (turn == Turn::kReplayed) {
      m_pReadGpsFinish->Reset();
      if (m_bOwnPasses) {
        Log()->Write("SqliteManager::Execute, gps cache files come again, passes follow them");
        m_bOwnPasses = false;
      }
      if (ProcSQLData()) m_pWriteGpsFinish->Set();
    } else {
      if (!m_bOwnPasses) {
        Log()->Write(
            "SqliteManager::Execute, no gps cache file for %u s, records written without one",
            static_cast<unsigned>(OWN_PASS_AFTER_MS / 1000));
        m_bOwnPasses = true;
      }
      // Not a turn of the gps cache thread: the event stays as it is.
      ProcSQLData();
    }
    m_nLastPassEndMs = GetMonotonicMs();
    SleepMs(PAUSE_MS);
  }
  // The producers have stopped before the writer: what they pushed after
  // the previous pass is written now rather than lost. The event tells the
  // gps cache thread that the file it replayed last may go (or what of it
  // is to stay). Each busy day would wait the whole busy time-out: the
  // pass waits what is left of STOP_BUSY_WAIT_MS since the stop was seen.
  BusyWaitEnd();
  const bool passed = ProcSQLData();
  SQLiteBusyWait::SetThreadWaitEnd(nullptr);
  m_nStopBusyEndMs = 0;
  m_unstoredOrigins.clear();
  if (m_pHeld != nullptr) {
    for (const auto& day : m_pHeld->Days()) {
      for (const SqlData* record : day.second)
        if (record->origin != 0) m_unstoredOrigins.push_back(record->origin);
    }
    std::sort(m_unstoredOrigins.begin(), m_unstoredOrigins.end());
    m_unstoredOrigins.erase(std::unique(m_unstoredOrigins.begin(), m_unstoredOrigins.end()),
                            m_unstoredOrigins.end());
  }
  if (passed) m_pWriteGpsFinish->Set();
  if (m_pHeld != nullptr) {
    // One line per day and one with the total of each reason.
    std::map<std::string, size_t> totals;
    for (const auto& day : m_pHeld->Days()) {
      if (day.second.empty()) continue;
      const auto why = m_heldReasons.find(day.first);
      const char* reason = why != m_heldReasons.end() ? why->second : kDiskFullReason;
      Log()->Write(
          "SqliteManager::Execute, day %06d, %s, %u records could not be stored before the stop",
          day.first, reason, static_cast<unsigned>(day.second.size()));
      totals[reason] += day.second.size();
    }
    for (const char* reason :
         {kDiskFullReason, kWriteErrorReason, kBusyReason, kNoDescriptorReason}) {
      if (totals.count(reason) == 0) continue;
      Log()->Write("SqliteManager::Execute, %s, %zu records could not be stored before the stop",
                   reason, totals[reason]);
    }
    m_pHeld->Reset();
    m_storePool.Release(m_pHeld);
    m_pHeld = nullptr;
  }
  xAutoLock guard(&m_lock);
  if (m_pCurrent != nullptr) {
    m_storePool.Release(m_pCurrent);
    m_pCurrent = nullptr;
  }
}
