// The per-day SQLite track files: one database per GNSS day, named
// "yyyy-mm-dd.dat" in the TraceData directory, created with the table
// "drivingroute" and its two indexes, and kept open in a map by day key
// (yymmdd) for the writer.
//
// Day files that have not been used for IDLE_CLOSE_MS, and the least
// recently used ones beyond MAX_OPEN_FILES, are closed by CloseIdle, which
// the writer calls on its own thread between days, so a long-running server
// or devices that send nonsense dates do not run out of file descriptors; a
// closed day file is opened again at its next write.
//
// The thread itself only sleeps until told to stop. Threads: GetSQLDb,
// CloseIdle and CloseAll take the lock and may be called from any thread,
// but a wrapper returned by GetSQLDb is used by one thread at a time (the
// writer), and only that thread may call CloseIdle. One process-wide
// instance (xSingleInstance); its log lines name it "CSQLiteManager".
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "dataserver/storage/SQLiteWrapper.h"
#include "framework/xCriticalSection.h"
#include "framework/xSingleInstance.h"
#include "framework/xThread.h"

class CSQLiteDBs : public xThread, public xSingleInstance<CSQLiteDBs> {
 public:
  static constexpr uint64_t IDLE_CLOSE_MS = 10 * 60 * 1000;
  static constexpr size_t MAX_OPEN_FILES = 32;
  // Below this much free space in the TraceData directory, or with fewer
  // inodes left, the file system counts as full: a new day file cannot even
  // be set up. A day file takes up to four inodes: its own, a journal while
  // it is set up, its -wal and -shm.
  static constexpr uint64_t MIN_FREE_BYTES = 1024 * 1024;
  static constexpr uint64_t MIN_FREE_INODES = 4;

  CSQLiteDBs() = default;
  // CloseAll.
  ~CSQLiteDBs() override;

  // The TraceData directory of the settings (created with its parents) as
  // the base directory of the day files.
  void Init();
  // The open database of the day, opening the day file first (and creating
  // its table and indexes when the file is new). Only a file that this call
  // created itself, exclusively, is new; one that stood there already, or
  // that another process created meanwhile, is not, but is set up as a new
  // one when it holds nothing at all (HoldsNothing: a kill while it was set
  // up left it empty or without tables). Null, with a log line, when it
  // cannot be created or opened or a new file cannot be set up; such a new
  // file is deleted, with its -wal and -shm files where this call created
  // them too (whether its open or its table failed), so that the next
  // attempt starts afresh. A file that existed before and holds anything is
  // opened without a table test; it is never deleted. With null, *noRoom
  // (when given) tells whether creating the file failed for lack of room:
  // no space or inode left, or a quota reached (which IsOutOfSpace cannot
  // see), and *failure (when given) what SQLite's failure to open or set up
  // the file means, or kNoDescriptor when creating it found no file
  // descriptor left (kNone otherwise).
  SQLiteWrapper* GetSQLDb(int32_t key, bool* noRoom = nullptr,
                          SQLiteWrapper::Failure* failure = nullptr);
  // True when the file system of the TraceData directory has less than
  // MIN_FREE_BYTES or MIN_FREE_INODES left for this process (false when that
  // cannot be told; a file system that reports no inodes at all has no
  // inode limit).
  bool IsOutOfSpace() const;
  // Creates table and indexes, in one transaction, when the table is
  // missing; true when it is there afterwards. When its presence cannot be
  // told (the count query gives no row), true for a file that existed, false
  // for a file to be set up as new (newFile), which would otherwise be kept
  // without its table. On false, *failure (when given) tells what the failed
  // step's SQLite failure means, and nothing of the set-up is left.
  bool CreateTable(SQLiteWrapper* db, bool newFile, SQLiteWrapper::Failure* failure = nullptr);
  // True when the open database holds nothing: no table, index, view or
  // trigger, no page in use beyond its first, no user version or
  // application id. False also when that cannot be read.
  static bool HoldsNothing(SQLiteWrapper* db);
  bool CreateIndexes(SQLiteWrapper* db);
  // Closes the day files idle longer than IDLE_CLOSE_MS and, while more
  // than MAX_OPEN_FILES remain open, the least recently used, never the
  // file of keepKey. Only for the thread that uses the wrappers, between
  // two uses.
  void CloseIdle(int32_t keepKey);
  // Closes the day file of the key when it is open, so that the next
  // GetSQLDb opens it afresh. Same thread rule as CloseIdle.
  void Close(int32_t key);
  // Closes every day file, in key order.
  void CloseAll();

  void Execute() override;

  // "%04d-%02d-%02d.dat" of the day key.
  static std::string DayFileName(int32_t key);
  const std::string& GetBaseDir() const { return m_strBaseDir; }
  size_t OpenCount();
  bool IsOpen(int32_t key);

 private:
  struct OpenDay {
    SQLiteWrapper* db;
    uint64_t lastUseMs;
  };
  // Logs "CSQLiteManager::<caller> close <path>".
  void CloseLocked(std::map<int32_t, OpenDay>::iterator day, const char* caller);

  xCriticalSection m_lock;
  std::map<int32_t, OpenDay> m_dbs;
  std::string m_strBaseDir;
  const int m_nBusyTimeoutMs = SQLiteWrapper::BUSY_TIMEOUT_MS;
};
