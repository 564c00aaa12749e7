// The replay of the gps cache files that the cache server leaves in the
// CacheData directory: one finished file ("*.cache") per pass, its records
// handed one by one to the data server's position processors by type, then
// the file deleted.
//
// With the storage path selector (Trace) at 0 the thread takes turns with the
// track writer (SqliteManager) through the process's events: it waits for
// "Write_Gps_Finsih", replays one file and sets "Read_Gps_Finish", after which
// the writer stores what the replay pushed. A replayed file is deleted only
// once that write pass has finished (at the start of the next pass, or by
// DeleteWrittenCacheFile after the writer's final pass at stop), so a crash
// before it leaves the file to be replayed again at the next start:
// duplicates, never loss. While the writer keeps records that a full disk
// refused, the file stays too, and the thread asks for another pass at each
// turn instead of replaying the next file. With Trace set the file is
// deleted right after its replay. Every wait yields to a stop request.
//
// Threads: the thread body and everything it calls run on this thread;
// DeleteWrittenCacheFile belongs to the owner once the thread has ended. One
// process-wide instance (xSingleInstance), started and stopped by the main
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "framework/xSingleInstance.h"
#include "framework/xThread.h"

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
  // The name (without directory) of the first finished cache file that the
  // directory listing gives; empty when there is none.
  std::string FindCacheFile() const;
  // Replays every whole record of the file up to a short read or a length
  // over 4096 and remembers it for deletion. 1 when it was opened and read,
  // 0 when it could not be opened.
  int ProcCacheFile(const std::string& name);
  // Deletes the file replayed last, when there is one, and forgets it.
  void DeleteCacheFile();
  // After the writer has stopped: deletes the file replayed last when a write
  // pass finished after its replay; otherwise it stays for the next start.
  void DeleteWrittenCacheFile();

  const std::string& GetCacheDataDir() const { return m_strCacheDataDir; }
  // Full path of the file replayed and not yet deleted; empty when none.
  const std::string& GetReplayedFile() const { return m_strLastFile; }

 private:
  // True once "Write_Gps_Finsih" is set; false when the thread is stopping.
  bool WaitForWriteGpsFinish();
  // Whether this pass takes turns with the writer (Trace is 0).
  static bool UsesHandshake();
  // Whether the writer could not store records for lack of space.
  static bool WriterKeepsRecords();

  std::string m_strCacheDataDir;
  std::string m_strLastFile;
  RecordProcessor m_pfnProcessor;
  std::shared_ptr<platform::Event> m_pReadGpsFinish;
  std::shared_ptr<platform::Event> m_pWriteGpsFinish;
};
