// The track writer: the current store, write passes and the handshake with
// the gps cache thread (see SqliteManager.h for the threads).
#include "dataserver/storage/SqliteManager.h"

#include <sqlite3.h>

#include <cstring>
#include <string>

#include "dataserver/core/ConsoleOutput.h"
#include "dataserver/core/TextTimeConversions.h"
#include "dataserver/storage/CSQLiteDBs.h"
#include "dataserver/storage/CSqlDataPool.h"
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

xFileLog* Log() { return xSingleInstance<xFileLog>::GetInstance(); }

}  // namespace

SqliteManager::SqliteManager()
    : m_pCurrent(m_storePool.Get()),
      m_pReadGpsFinish(platform::OpenNamedEvent(READ_GPS_FINISH, true, false)),
      m_pWriteGpsFinish(platform::OpenNamedEvent(WRITE_GPS_FINISH, true, false)) {}

SqliteManager::~SqliteManager() = default;

void SqliteManager::SetRowHookForTests(std::function<void(const SqlData&)> hook) {
  g_rowHook = std::move(hook);
}

void SqliteManager::Push(SqlData* record) {
  if (record == nullptr) return;
  {
    xAutoLock guard(&m_lock);
    if (m_pCurrent != nullptr) {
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
  if (store == nullptr) return true;
  const uint64_t start = GetMonotonicMs();
  m_nWritten = 0;
  CSQLiteDBs* dbs = xSingleInstance<CSQLiteDBs>::GetInstance();
  for (const auto& day : store->Days()) {
    // Between two days no day file is in use.
    dbs->CloseIdle(day.first);
    WriteDay(dbs, day.first, day.second);
  }
  ConsolePrintf("deqSQLData size is %d  write use time %d ms\r\n", m_nWritten,
                static_cast<int>(GetMonotonicMs() - start));
  store->Reset();
  m_storePool.Release(store);
  return true;
}

void SqliteManager::WriteDay(CSQLiteDBs* dbs, int32_t key, const std::vector<SqlData*>& records) {
  int attempt = 0;
  int restarts = 0;
  for (;;) {
    switch (WriteDayOnce(dbs, key, records)) {
      case DayAttempt::kDone:
        return;
      case DayAttempt::kCommitFailed:
        if (attempt >= COMMIT_ATTEMPTS - 1) return;
        ++attempt;
        break;
      case DayAttempt::kThrew:
        if (restarts >= MAX_DAY_RESTARTS) {
          Log()->Write("SqliteManager::ProcSQLData day %06d failed %d times, %u records dropped",
                       key, restarts + 1, static_cast<unsigned>(records.size()));
          return;
        }
        ++restarts;
        attempt = 0;
        break;
    }
  }
}

SqliteManager::DayAttempt SqliteManager::WriteDayOnce(CSQLiteDBs* dbs, int32_t key,
                                                      const std::vector<SqlData*>& records) {
  SQLiteWrapper* db = dbs->GetSQLDb(key);
  if (db == nullptr) return DayAttempt::kDone;  // the day's records are dropped
  db->Begin();
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db->Handle(), kInsert, static_cast<int>(sizeof(kInsert) - 1), &stmt, nullptr);
  if (stmt == nullptr) {
    ConsolePrintf("Failed to prepare stmt\n");
    db->Rollback();
    return DayAttempt::kDone;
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
      if (result != SQLITE_DONE) ConsolePrintf("sqlite3_step return failed, code=%d", result);
      sqlite3_reset(stmt);
      ++m_nWritten;
    }
    if (db->Commit()) {
      sqlite3_finalize(stmt);
      return DayAttempt::kDone;
    }
    Log()->Write("SqliteManager::ProcSQLData Commit return failed, error=%s, goto  loop ",
                 db->LastError().c_str());
    db->Rollback();
    sqlite3_finalize(stmt);
    return DayAttempt::kCommitFailed;
  } catch (...) {
    sqlite3_finalize(stmt);
    db->Rollback();
    return DayAttempt::kThrew;
  }
}

bool SqliteManager::WaitForReadGpsFinish() {
  while (!IsStopping()) {
    if (m_pReadGpsFinish->Wait(WAIT_SLICE_MS)) return true;
  }
  return false;
}

void SqliteManager::Execute() {
  m_pWriteGpsFinish->Set();
  while (!IsStopping()) {
    if (!WaitForReadGpsFinish()) break;
    m_pReadGpsFinish->Reset();
    if (ProcSQLData()) m_pWriteGpsFinish->Set();
    SleepMs(PAUSE_MS);
  }
  // The producers have stopped before the writer: what they pushed after
  // the previous pass is written now rather than lost. The event tells the
  // gps cache thread that the file it replayed last may go.
  if (ProcSQLData()) m_pWriteGpsFinish->Set();
  xAutoLock guard(&m_lock);
  if (m_pCurrent != nullptr) {
    m_storePool.Release(m_pCurrent);
    m_pCurrent = nullptr;
  }
}
