// The per-day track files: names, creation of table and indexes, the map of
// open files and the closing of idle ones (see CSQLiteDBs.h for the threads).
#include "dataserver/storage/CSQLiteDBs.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <memory>

#include <sqlite3.h>

#include "dataserver/core/CServerConfig.h"
#include "dataserver/storage/SQLiteStatement.h"
#include "dataserver/storage/SQLiteWrapper.h"
#include "framework/FileHelpers.h"
#include "framework/MonotonicClock.h"
#include "framework/StringHelpers.h"
#include "framework/xAutoLock.h"
#include "framework/xFileLog.h"
#include "platform/Files.h"
#include "platform/WinPath.h"

namespace {

xFileLog* Log() { return xSingleInstance<xFileLog>::GetInstance(); }

const char kCreateTable[] =
    "create table IF NOT EXISTS drivingroute(devIDNO TEXT, gpstime DATETIME, Lat INTEGER, "
    "Lng INTEGER, gnssvalid TINYINT, gps_data_struct BLOB)";
const char kIndexGpstimeDevidno[] =
    "CREATE INDEX index_gpstime_devidno ON drivingroute (devIDNO, gpstime)";
const char kIndexAreaSearch[] = "CREATE INDEX index_area_search ON drivingroute (gpstime,Lat,Lng)";
const char kCountTable[] =
    "select count(*) from sqlite_master where type='table' and name='drivingroute'";
// Whether the database holds nothing at all: no schema entry of any kind, no
// page in use beyond the first (free pages hold no data) and no value set
// in its header by another program.
const char kHoldsNothing[] =
    "select (select count(*) from sqlite_master) = 0 and p.page_count - f.freelist_count <= 1 "
    "and u.user_version = 0 and a.application_id = 0 from pragma_page_count p, "
    "pragma_freelist_count f, pragma_user_version u, pragma_application_id a";

}  // namespace

CSQLiteDBs::~CSQLiteDBs() { CloseAll(); }

void CSQLiteDBs::Init() {
  CServerConfig* config = GetServerConfig();
  const std::wstring directory = config != nullptr ? config->GetTraceDataDir() : std::wstring();
  m_strBaseDir = WStringToString(directory);
  CreateDirectoryTree(directory);
}

bool CSQLiteDBs::IsOutOfSpace() const {
  platform::FreeSpace space;
  if (!platform::GetFreeSpace(StringToWString(m_strBaseDir), &space)) return false;
  return space.bytes < MIN_FREE_BYTES || (space.inodesLimited && space.inodes < MIN_FREE_INODES);
}

std::string CSQLiteDBs::DayFileName(int32_t key) {
  char name[64];
  std::snprintf(name, sizeof(name), "%04d-%02d-%02d.dat", key / 10000 + 2000, (key % 10000) / 100,
                key % 100);
  return name;
}

SQLiteWrapper* CSQLiteDBs::GetSQLDb(int32_t key, bool* noRoom, SQLiteWrapper::Failure* failure) {
  if (noRoom != nullptr) *noRoom = false;
  if (failure != nullptr) *failure = SQLiteWrapper::Failure::kNone;
  xAutoLock guard(&m_lock);
  auto found = m_dbs.find(key);
  if (found != m_dbs.end()) {
    found->second.lastUseMs = GetMonotonicMs();
    return found->second.db;
  }

  const std::string path = m_strBaseDir + DayFileName(key);
  const std::wstring widePath = StringToWString(path);
  // Companions that stand there already are not this call's to delete.
  const bool walWasAbsent = platform::IsPathAbsent(widePath + L"-wal");
  const bool shmWasAbsent = platform::IsPathAbsent(widePath + L"-shm");
  // The file is created here rather than by SQLite, so that a file is new
  // only when this call made it: a failed check of an existing file, or
  // another process creating it meanwhile, never makes it pass for new.
  const bool isNew = platform::CreateNewFile(widePath);
  const int createError = isNew ? 0 : errno;
  // A new file that cannot be set up goes, with the log and shared-memory
  // files that came with it, so that the next attempt creates its table;
  // left empty, it would pass for a day file without one. A file that
  // existed before is never deleted here.
  const auto removeNew = [&] {
    if (!isNew) return;
    const std::string native = platform::ToNativePath(widePath);
    std::error_code ignored;
    std::filesystem::remove(native, ignored);
    if (walWasAbsent) std::filesystem::remove(native + "-wal", ignored);
    if (shmWasAbsent) std::filesystem::remove(native + "-shm", ignored);
  };
  if (!isNew && createError != EEXIST) {
    Log()->Write("CSQLiteManager::GetSQLDb Create %s failed, errno=%d", path.c_str(), createError);
    Log()->Write("CSQLiteManager::GetSQLDb Open %s failed", path.c_str());
    if (noRoom != nullptr) *noRoom = platform::IsNoRoomError(createError);
    if (failure != nullptr && SQLiteWrapper::IsNoDescriptorError(createError))
      *failure = SQLiteWrapper::Failure::kNoDescriptor;
    return nullptr;
  }
  std::unique_ptr<SQLiteWrapper> db(new SQLiteWrapper());
  if (!db->Open(path, m_nBusyTimeoutMs)) {
    if (failure != nullptr) *failure = db->LastFailure();
    Log()->Write("CSQLiteManager::GetSQLDb Open %s failed", path.c_str());
    removeNew();
    return nullptr;
  }
  // A kill while a new file was set up leaves it empty (0 bytes, perhaps
  // with a journal that SQLite then discards) or without any table: set up
  // as a new one, it takes the day's records. A file that holds anything
  // else is never changed here.
  if ((isNew || HoldsNothing(db.get())) && !CreateTable(db.get(), true, failure)) {
    Log()->Write("CSQLiteManager::GetSQLDb Failed to create database %s", path.c_str());
    db.reset();  // closes the database
    removeNew();
    return nullptr;
  }
  SQLiteWrapper* opened = db.release();
  m_dbs[key] = OpenDay{opened, GetMonotonicMs()};
  return opened;
}

bool CSQLiteDBs::CreateTable(SQLiteWrapper* db, bool newFile, SQLiteWrapper::Failure* failure) {
  if (failure != nullptr) *failure = SQLiteWrapper::Failure::kNone;
  // The failure is taken before the rollback, which would clear it.
  const auto fail = [&] {
    if (failure != nullptr) *failure = db->LastFailure();
    if (db->Handle() != nullptr && sqlite3_get_autocommit(db->Handle()) == 0) db->Rollback();
    return false;
  };
  {
    std::unique_ptr<SQLiteStatement> count(db->Prepare(kCountTable));
    // No answer: the schema could not be read (on a nearly full disk the
    // -shm file cannot grow). A new file then has no table for certain.
    if (count == nullptr || !count->NextRow()) {
      count.reset();
      return newFile ? fail() : true;
    }
    if (count->ColumnInt(0) != 0) return true;
  }
  // In one transaction, so that a kill leaves the table with both indexes
  // or nothing, never a table without its indexes.
  if (!db->Begin()) return fail();
  if (!db->DirectStatement(kCreateTable)) {
    Log()->Write("table drivingroute created failed");
    return fail();
  }
  if (!CreateIndexes(db) || !db->Commit()) return fail();
  return true;
}

bool CSQLiteDBs::HoldsNothing(SQLiteWrapper* db) {
  std::unique_ptr<SQLiteStatement> query(db->Prepare(kHoldsNothing));
  return query != nullptr && query->NextRow() && query->ColumnInt(0) == 1;
}

bool CSQLiteDBs::CreateIndexes(SQLiteWrapper* db) {
  if (!db->DirectStatement(kIndexGpstimeDevidno)) {
    Log()->Write("table drivingroute created index index_gpstime_devidno failed");
    return false;
  }
  return db->DirectStatement(kIndexAreaSearch);
}

void CSQLiteDBs::CloseIdle(int32_t keepKey) {
  xAutoLock guard(&m_lock);
  const uint64_t now = GetMonotonicMs();
  for (auto day = m_dbs.begin(); day != m_dbs.end();) {
    auto next = std::next(day);
    const int64_t idle = static_cast<int64_t>(now - day->second.lastUseMs);
    if (day->first != keepKey && idle > static_cast<int64_t>(IDLE_CLOSE_MS))
      CloseLocked(day, "CloseIdle");
    day = next;
  }
  while (m_dbs.size() > MAX_OPEN_FILES) {
    auto oldest = m_dbs.end();
    for (auto day = m_dbs.begin(); day != m_dbs.end(); ++day) {
      if (day->first == keepKey) continue;
      if (oldest == m_dbs.end() || day->second.lastUseMs < oldest->second.lastUseMs) oldest = day;
    }
    if (oldest == m_dbs.end()) break;
    CloseLocked(oldest, "CloseIdle");
  }
}

void CSQLiteDBs::CloseLocked(std::map<int32_t, OpenDay>::iterator day, const char* caller) {
  Log()->Write("CSQLiteManager::%s close %s%s", caller, m_strBaseDir.c_str(),
               DayFileName(day->first).c_str());
  day->second.db->Close();
  delete day->second.db;
  m_dbs.erase(day);
}

void CSQLiteDBs::Close(int32_t key) {
  xAutoLock guard(&m_lock);
  auto day = m_dbs.find(key);
  if (day != m_dbs.end()) CloseLocked(day, "Close");
}

void CSQLiteDBs::CloseAll() {
  xAutoLock guard(&m_lock);
  for (auto& day : m_dbs) {
    day.second.db->Close();
    delete day.second.db;
  }
  m_dbs.clear();
}

void CSQLiteDBs::Execute() {
  while (!IsStopping()) SleepSeconds(60);
}

size_t CSQLiteDBs::OpenCount() {
  xAutoLock guard(&m_lock);
  return m_dbs.size();
}

bool CSQLiteDBs::IsOpen(int32_t key) {
  xAutoLock guard(&m_lock);
  return m_dbs.count(key) != 0;
}
