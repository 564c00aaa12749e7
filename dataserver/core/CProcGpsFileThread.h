// The replay of the gps cache files that the cache server leaves in the
// CacheData directory: one finished file ("*.cache") per pass, the oldest
// first (by last-write time, then by the number in its name: neither the
// listing nor the names follow age, as the cache server takes the lowest free
// number), its records handed one by one to the data server's position
// processors by type, then the file deleted. A file that cannot be opened, or
// is no regular file (a FIFO is never waited on), or cannot be read to its
// end (a failing disk), is skipped with a log line and tried again at the
// next pass; the files behind it go on. A file is read through before any of
// its records is handed on, so that one with an unreadable part is neither
// replayed in part nor deleted.
//
// With the storage path selector (Trace) at 0 the thread takes turns with the
// track writer (SqliteManager) through the process's events: it waits for
// "Write_Gps_Finsih", replays one file and sets "Read_Gps_Finish", after which
// the writer stores what the replay pushed. A replayed file is deleted only
// once that write pass has finished (at the start of the next pass, or by
// DeleteWrittenCacheFile after the writer's final pass at stop), so a crash
// before it leaves the file to be replayed again at the next start:
// duplicates, never loss. While the writer keeps records (a full disk, a
// write error, a busy day file), the file stays too, and the thread asks for
// another pass at each turn instead of replaying the next file. When records
// are still kept at the stop, the file stays for the next start cut to its
// records that were not stored: the records pushed while a record is
// replayed carry its place (SqliteManager::SetPushOrigin), and the writer
// tells which of them it kept. With Trace set the file is deleted right after
// its replay. Every wait yields to a stop request.
//
// The file replayed is held open until it is deleted or cut, and only that
// file (by device and inode) is deleted or cut: another file renamed over its
// name meanwhile (an operator restoring a backlog) is replayed in its turn,
// whole, and the records kept at the stop of a file that has so lost its name
// are written, read from the file held open, under a free name of their own
// ("gps_1.kept.cache" for "gps_1.cache") with its age. Where the cut file
// cannot be written (no room left), the records stored are marked as such in
// place (a 4-byte type, no new room) and the replay passes over them.
//
// Threads: the thread body and everything it calls run on this thread;
// DeleteWrittenCacheFile belongs to the owner once the thread has ended. One
// process-wide instance (xSingleInstance), started and stopped by the main
// thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/xSingleInstance.h"
#include "framework/xThread.h"
#include "platform/Files.h"

namespace platform {
class Event;
}

// Hands one record of a gps cache file to the processor of its type (the
// device number a NUL-terminated text, data of length bytes). 1 when a
// processor took it, 0 when its type is skipped.
int ProcCacheRecord(uint32_t type, const char* devIDNO, const uint8_t* data, uint32_t length);

class CProcGpsFileThread : public xThread, public xSingleInstance<CProcGpsFileThread> {
 public:
  using RecordProcessor = int (*)(uint32_t type, const char* devIDNO, const uint8_t* data,
                                  uint32_t length);

  // Pause between two passes.
  static constexpr DWORD PASS_PAUSE_SECONDS = 2;
  // How often the waits for a file or for the writer look at the stop flag.
  static constexpr uint32_t WAIT_SLICE_MS = 100;
  // A file skipped again and again is logged at most this often.
  static constexpr uint64_t SKIP_LOG_MS = 600000;

  // The CacheData directory of the settings (CServerConfig), records to
  // ProcCacheRecord. Opens both handshake events.
  CProcGpsFileThread();
  // The given directory (narrow, system code page, ending in a backslash, or
  // empty for the working directory) and record processor.
  CProcGpsFileThread(std::string directory, RecordProcessor processor);
  ~CProcGpsFileThread() override;

  void Execute() override;
  // One pass: replays one file (waiting, a second at a time, until there is
  // one) and hands over to the writer; ends early on a stop request.
  void ProcCacheFiles();
  // The names (without directory) of the finished cache files, oldest first:
  // by last-write time, then by the number before ".cache" (files without
  // one after those with one), then by name.
  std::vector<std::string> FindCacheFiles() const;
  // The first of FindCacheFiles; empty when there is none.
  std::string FindCacheFile() const;
  // Replays the oldest finished file that opens, trying them in turn (every
  // one that does not is logged and skipped). 1 when a file was replayed.
  int ReplayOldestFile();
  // Replays every whole record of the file up to a short read or a length
  // over 4096 (but those marked as stored) and remembers it for deletion. 1 when it was opened and read,
  // 0 when it could not be opened, is no regular file or cannot be read to
  // its end (logged, at most every SKIP_LOG_MS for one name). Should a read
  // fail after all while the records are replayed, the file is not
  // remembered (it stays, and is replayed whole at a later try), and the
  // result tells whether records were handed on.
  int ProcCacheFile(const std::string& name);
  // Deletes the file replayed last, when there is one, and forgets it. One
  // that cannot be deleted is logged and not replayed again while it stays
  // as it was; its deletion is tried again at every look for a file.
  void DeleteCacheFile();
  // After the writer has stopped: deletes the file replayed last when a write
  // pass finished after its replay and the writer kept none of its records;
  // when it kept some, the file is cut to those; when no pass ran, it stays
  // whole for the next start.
  void DeleteWrittenCacheFile();

  const std::string& GetCacheDataDir() const { return m_strCacheDataDir; }
  // Full path of the file replayed and not yet deleted; empty when none.
  const std::string& GetReplayedFile() const { return m_strLastFile; }

 private:
  // True once "Write_Gps_Finsih" is set; false when the thread is stopping.
  bool WaitForWriteGpsFinish();
  // Whether this pass takes turns with the writer (Trace is 0).
  static bool UsesHandshake();
  // Whether the writer keeps records that it could not store yet.
  static bool WriterKeepsRecords();
  // Deletes again the files that could not be deleted, where they are as
  // they were; forgets those gone or changed (a new file: replayed).
  void RetryDeletes();
  // Whether a skipped file's log line is due: none for that name was
  // written within SKIP_LOG_MS (one is taken as written now).
  bool IsSkipLogDue(const std::string& name);
  // The log line for a file that did not open (errno `error`), when due.
  void LogSkipped(const std::string& name, int error);
  // After the stop, while the writer keeps records: the file replayed last
  // keeps only its records that the writer kept, or goes when it kept none.
  void KeepUnstoredRecords();
  // Rewrites the file replayed last to the records at the offsets (sorted;
  // null: every record), through a temporary file in the same directory,
  // keeping its last-write time; it stays whole, with a log line, when that
  // fails. When another file has taken its name, that one stays and the
  // records go under a free name (PlaceUnderFreeName).
  void CutToRecords(const std::vector<uint64_t>* offsets);
  // Where the cut file cannot be written (no room): marks the other records
  // of the file replayed last, in place, as stored (STORED_GPS_DATA),
  // keeping its last-write time; false when that could not be done.
  bool MarkStoredRecords(const std::vector<uint64_t>& offsets);
  // Renames the temporary file to the first free "<stem>.kept[N].cache" of
  // the file replayed last; that name, or empty (errno) when none could be
  // taken.
  std::string PlaceUnderFreeName(const std::string& temporary) const;
  // Whether the status is that of the file replayed last (device and inode).
  bool IsReplayedFile(const platform::FileStatus& status) const;
  // Whether its path still names the file replayed last.
  bool NamesReplayedFile() const;
  // Closes the file replayed last and forgets it.
  void ForgetReplayedFile();

  std::string m_strCacheDataDir;
  std::string m_strLastFile;
  // The file replayed last, held open while it is remembered, and its status
  // when it was opened.
  FILE* m_pLastFile = nullptr;
  platform::FileStatus m_lastStatus{};
  // The serial number of the latest file read (its records' origins carry
  // it); that of the file replayed last, and how many records it had.
  uint32_t m_nSerial = 0;
  uint32_t m_nLastSerial = 0;
  size_t m_nLastCount = 0;
  RecordProcessor m_pfnProcessor;
  // Names of files skipped since they were last listed, and when their log
  // line was written.
  std::map<std::string, uint64_t> m_skipLogged;
  // Replayed files that could not be deleted (by full path), as they were
  // then: last-write time and size.
  std::map<std::string, std::pair<uint64_t, uint64_t>> m_undeleted;
  std::shared_ptr<platform::Event> m_pReadGpsFinish;
  std::shared_ptr<platform::Event> m_pWriteGpsFinish;
};
