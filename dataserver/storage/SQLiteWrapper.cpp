// One SQLite connection of a day file with its pragmas, transactions and
// log lines (one thread at a time).
#include "dataserver/storage/SQLiteWrapper.h"

#include <sqlite3.h>

#include <cerrno>

#include "dataserver/storage/SQLiteStatement.h"
#include "framework/StringHelpers.h"
#include "framework/xFileLog.h"
#include "platform/Files.h"
#include "platform/WinPath.h"

namespace {

xFileLog* Log() { return xSingleInstance<xFileLog>::GetInstance(); }

// Error texts in log lines are cut to 255 characters.
std::string Cut255(const char* text) {
  return std::string(text != nullptr ? text : "").substr(0, 255);
}

struct Pragma {
  const char* sql;
  const char* failure;
};
const Pragma kPragmas[] = {
    {"PRAGMA journal_mode=WAL;",
     "SQLiteWrapper::Open,Failed to PRAGMA journal_mode=WAL; dbfile=%s, error=%s"},
    {"PRAGMA synchronous=NORMAL;",
     "SQLiteWrapper::Open,Failed to PRAGMA synchronous=NORMAL; dbfile=%s, error=%s"},
    {"PRAGMA wal_autocheckpoint=1000;",
     "SQLiteWrapper::Open,Failed to PRAGMA wal_autocheckpoint=1000; dbfile=%s, error=%s"},
};

}  // namespace

SQLiteWrapper::~SQLiteWrapper() {
  if (m_pDb != nullptr) Close();
}

bool SQLiteWrapper::Open(const std::string& path, int busyTimeoutMs) {
  const std::string native = platform::ToNativePath(StringToWString(path));
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_SHAREDCACHE;
  static_assert((SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_SHAREDCACHE) == 0x20006,
                "open mode of the day files");
  m_nOpenError = 0;
  m_nOpenSystemError = 0;
  if (sqlite3_open_v2(native.c_str(), &m_pDb, flags, nullptr) != SQLITE_OK) {
    KeepOpenError();
    Log()->Write("SQLiteWrapper::Open,read write ,dbfile=%s, error=%s", path.c_str(),
                 Cut255(sqlite3_errmsg(m_pDb)).c_str());
    sqlite3_close(m_pDb);
    m_pDb = nullptr;
    return false;
  }
  // Other programs of the platform read the day files; a reader holding the
  // file for a moment must delay a write, not make it fail and lose a pass.
  m_busyWait.Install(m_pDb, busyTimeoutMs);
  for (const Pragma& pragma : kPragmas) {
    char* error = nullptr;
    if (sqlite3_exec(m_pDb, pragma.sql, nullptr, nullptr, &error) != SQLITE_OK) {
      KeepOpenError();
      Log()->Write(pragma.failure, path.c_str(), error != nullptr ? error : "");
      sqlite3_free(error);
      sqlite3_close(m_pDb);
      m_pDb = nullptr;
      return false;
    }
  }
  // Only speed depends on it: a refusal leaves SQLite's default.
  const std::string cacheSize = "PRAGMA cache_size=-" + std::to_string(CACHE_SIZE_KIB) + ";";
  sqlite3_exec(m_pDb, cacheSize.c_str(), nullptr, nullptr, nullptr);
  Log()->Write("SQLiteWrapper::Open dbfile=%s", path.c_str());
  return true;
}

bool SQLiteWrapper::Close() {
  if (m_pDb == nullptr) return true;
  // Only a transaction that is still open has anything to commit; a commit
  // outside one would only log a failure at every close.
  if (sqlite3_get_autocommit(m_pDb) == 0) Commit();
  if (sqlite3_close_v2(m_pDb) == SQLITE_OK) {
    m_pDb = nullptr;
    return true;
  }
  Log()->Write("Close db failed, error msg:%s\r\n", Cut255(sqlite3_errmsg(m_pDb)).c_str());
  m_pDb = nullptr;
  return false;
}

SQLiteStatement* SQLiteWrapper::Prepare(const char* sql) {
  if (m_pDb == nullptr) return nullptr;
  try {
    return new SQLiteStatement(sql, m_pDb);
  } catch (const SQLiteStatement::Error&) {
    return nullptr;
  }
}

bool SQLiteWrapper::DirectStatement(const char* sql) {
  if (m_pDb == nullptr) {
    Log()->Write("SQLiteWrapper::DirectStatement, Fails, error=%s", "no database open");
    return false;
  }
  char* error = nullptr;
  if (sqlite3_exec(m_pDb, sql, nullptr, nullptr, &error) == SQLITE_OK) return true;
  Log()->Write("SQLiteWrapper::DirectStatement, Fails, error=%s",
               error != nullptr ? error : sqlite3_errmsg(m_pDb));
  sqlite3_free(error);
  return false;
}

std::string SQLiteWrapper::LastError() {
  return m_pDb != nullptr ? sqlite3_errmsg(m_pDb) : "no database open";
}

bool SQLiteWrapper::IsNoDescriptorError(int systemError) {
  return systemError == EMFILE || systemError == ENFILE;
}

SQLiteWrapper::Failure SQLiteWrapper::FailureOf(int code, int systemError) {
  switch (code) {
    // Pages that cannot be read: tried again, they would keep the day (and
    // the replay behind it) waiting for good.
    case SQLITE_IOERR_READ:
    case SQLITE_IOERR_SHORT_READ:
    case SQLITE_IOERR_CORRUPTFS:
    case SQLITE_IOERR_DATA:
      return Failure::kOther;
    default:
      break;
  }
  const int primary = code & 0xFF;
  // SQLite keeps the errno only for these; a file (the day file, its -wal,
  // -shm or a temporary file) that could not be opened for want of a
  // descriptor passes once other files are closed.
  if ((primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR) && IsNoDescriptorError(systemError))
    return Failure::kNoDescriptor;
  switch (primary) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return Failure::kNone;
    case SQLITE_FULL:
      return Failure::kNoRoom;
    case SQLITE_IOERR:
    case SQLITE_NOMEM:
      return Failure::kWriteError;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_PROTOCOL:
      return Failure::kBusy;
    case SQLITE_CANTOPEN:
      // A -wal or -shm file that could not be created.
      return platform::IsNoRoomError(systemError) ? Failure::kNoRoom : Failure::kOther;
    default:
      return Failure::kOther;
  }
}

SQLiteWrapper::Failure SQLiteWrapper::LastFailure() const {
  if (m_pDb == nullptr) return FailureOf(m_nOpenError, m_nOpenSystemError);
  return FailureOf(sqlite3_extended_errcode(m_pDb), sqlite3_system_errno(m_pDb));
}

void SQLiteWrapper::KeepOpenError() {
  m_nOpenError = sqlite3_extended_errcode(m_pDb);
  m_nOpenSystemError = sqlite3_system_errno(m_pDb);
}
