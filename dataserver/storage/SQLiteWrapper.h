// One SQLite database connection of a day file: opened read-write with
// creation and shared cache and put into write-ahead-log mode, with the
// transaction statements and a statement factory on top. Failures come back
// as results and are written to the process log; nothing throws out of here.
// No lock: a wrapper and its statements are used by one thread at a time
// (the SQLite library itself is built thread-safe).
#pragma once

#include <string>

#include "dataserver/storage/SQLiteBusyWait.h"

struct sqlite3;
class SQLiteStatement;

class SQLiteWrapper {
 public:
  // How long a statement waits for another connection (a reader elsewhere on
  // the platform) to let go of the file before it fails as busy.
  static constexpr int BUSY_TIMEOUT_MS = 10000;
  // The connection's page cache. A pass inserts into both indexes all over
  // them; SQLite's default of 2 MB holds little of a day's indexes, and every
  // page it lets go in a pass is written to the log and read back from it.
  // 64 MB keeps the indexes of a few million rows in memory.
  static constexpr int CACHE_SIZE_KIB = 65536;

  // What a failed call means for the rows it was to write. kNoRoom: the
  // disk is full (SQLITE_FULL, or a file that could not be opened for want
  // of space, inodes or quota). kWriteError: a write failed
  // (SQLITE_IOERR, as for a quota or file-size limit reached or a failing
  // disk; SQLITE_NOMEM). kBusy: another connection holds the file
  // (SQLITE_BUSY, SQLITE_LOCKED, SQLITE_PROTOCOL). kNoDescriptor: the
  // process or the system has no file descriptor left (EMFILE, ENFILE), so
  // a file could not be opened. These pass; kOther (a read-only, corrupt or
  // unopenable file, one whose pages cannot be read, a statement in error)
  // does not.
  enum class Failure { kNone, kNoRoom, kWriteError, kBusy, kNoDescriptor, kOther };
  // The failure of an SQLite result code (primary or extended) and the
  // errno of the system call behind it (0 when none). A read that failed
  // (SQLITE_IOERR_READ, _SHORT_READ, _CORRUPTFS, which the unix VFS gives for
  // EIO, and _DATA) tells of a damaged file, not of a write.
  static Failure FailureOf(int code, int systemError);
  // Whether the errno means that no file descriptor was left.
  static bool IsNoDescriptorError(int systemError);

  SQLiteWrapper() = default;
  // Closes a connection that is still open.
  ~SQLiteWrapper();

  SQLiteWrapper(const SQLiteWrapper&) = delete;
  SQLiteWrapper& operator=(const SQLiteWrapper&) = delete;

  // Opens (creating when missing) the file at the Windows-form path and sets
  // journal_mode=WAL, synchronous=NORMAL and wal_autocheckpoint=1000, in
  // that order, and a page cache of CACHE_SIZE_KIB (kept to the connection,
  // not stored); a busy file is waited for up to busyTimeoutMs, or until the
  // calling thread's earlier end (SQLiteBusyWait). False, with a log line
  // and no connection held, when the open or a pragma fails.
  bool Open(const std::string& path, int busyTimeoutMs = BUSY_TIMEOUT_MS);
  // Commits a transaction that is still open, then closes. True when closed
  // (or when nothing was open); false, with a log line, when SQLite refused
  // to close. The wrapper holds no connection afterwards either way.
  bool Close();
  // A statement on the connection, or null (nothing logged) when the text
  // cannot be prepared. The caller owns it.
  SQLiteStatement* Prepare(const char* sql);
  // Runs the text; false, with a log line carrying SQLite's error, when it fails.
  bool DirectStatement(const char* sql);
  // The connection's latest error text.
  std::string LastError();
  // The failure of the connection's latest call; after a failed Open, that
  // of the Open. Read it before the next call: a successful one clears it.
  Failure LastFailure() const;
  bool Begin() { return DirectStatement("begin"); }
  bool Commit() { return DirectStatement("commit"); }
  bool Rollback() { return DirectStatement("rollback"); }

  // The connection itself, for statements prepared and run directly on it;
  // null when closed.
  sqlite3* Handle() const { return m_pDb; }

 private:
  void KeepOpenError();

  sqlite3* m_pDb = nullptr;
  SQLiteBusyWait m_busyWait;
  // SQLite's result code and the system errno of the latest failed Open.
  int m_nOpenError = 0;
  int m_nOpenSystemError = 0;
};
