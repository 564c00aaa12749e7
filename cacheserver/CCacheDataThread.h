// The writer of gps cache files. The intake's draining threads (the channel
// thread and its 20 workers) Add the position messages that the cache
// handlers recognise; the writer thread checks every 10 seconds and, once
// more than 60 seconds have passed since its last flush, writes everything
// kept as one gps cache file "gps_N.cache" in the CacheData directory: under
// the temporary name "gps_N.cache.tmp" first (N the first number whose final
// name is free; a leftover temporary file is continued), on the disk, then
// renamed, after which the file belongs to the data server. Temporary files
// that an earlier run left are finished when the thread starts. A flush that
// finds nothing leaves the last-flush time as it was, so after a quiet spell
// the next item is written at the next check.
//
// A flush either lands whole or leaves the file as it was: when the file
// cannot be opened or written, its items are kept for the next flush, at
// most MAX_HELD_BYTES of records, the oldest dropped beyond that. When the
// thread is stopped (after the intake, so no more items come) it flushes
// once more.
//
// Threads: Add from any thread, under the list lock, which it holds only to
// append; everything else runs on the writer thread alone (Flush holds the
// lock only to take the list). One process-wide instance (xSingleInstance).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "cacheserver/CGpsCacheItemList.h"
#include "cacheserver/tagGpsCacheItem.h"
#include "framework/xCriticalSection.h"
#include "framework/xSingleInstance.h"
#include "framework/xThread.h"

class CCacheDataThread : public xThread, public xSingleInstance<CCacheDataThread> {
 public:
  // A flush comes when strictly more than this has passed since the last.
  static constexpr uint64_t FLUSH_INTERVAL_MS = 60000;
  // How often the writer looks.
  static constexpr DWORD CHECK_INTERVAL_MS = 10000;
  // Records kept over for the next flush after a file failed (128 MiB).
  static constexpr size_t MAX_HELD_BYTES = size_t{128} << 20;

  // The CacheData directory of the program's settings (CCacheConfig), taken
  // now; the last-flush time is now.
  CCacheDataThread();
  // The given directory (narrow, system code page, ending in a backslash, or
  // empty for the working directory).
  explicit CCacheDataThread(std::string directory);
  // Closes a file left open.
  ~CCacheDataThread() override;

  // Keeps one item: 32 bytes of devIDNO and length bytes of data. 1 when
  // kept; 0 for a length of 0 or above 4096. Any thread.
  int Add(uint32_t type, const void* devIDNO, const void* data, uint32_t length);

  // Finishes the temporary files that a killed or crashed run left, then
  // writes a file whenever a flush is due, and once more at the stop.
  void Execute() override;
  // Finishes every "gps_<N>.cache.tmp" of the directory that no running
  // Trossel holds (its lock is free): cut to its whole records and renamed to
  // its own final name when that is free, else to the first free one, with
  // a log line; an empty one is deleted. Otherwise such a file waited until
  // its number happened to be the lowest free one at a flush.
  void FinishLeftFiles();
  // Whether the name is "gps_<digits>.cache.tmp".
  static bool IsTempFileName(const std::string& name);
  // Flush when more than the flush interval has passed since the last one.
  void FlushWhenDue();
  // Writes every kept item (those held over first) as one gps cache file.
  void Flush();

  // The temporary name of the next file: "<dir>gps_<N>.cache.tmp" with the
  // first N from 1 whose final name is not an existing file.
  std::string MakeTempFileName() const;
  // The name before its last "." (the whole name when it has none).
  static std::string RemoveExtension(const std::string& name);
  // One item as one record into the open file; 1 when written in full.
  int WriteRecord(const tagGpsCacheItem& item);
  // 1 when the header and the data were written in full; 0 when no file is
  // open or a write fell short.
  int WriteRecordFields(uint32_t type, const uint8_t* devIDNO, const uint8_t* data,
                        uint32_t length);

  const std::string& GetCacheDataDir() const { return m_strCacheDataDir; }
  // Items added since the last flush took the list. Any thread.
  size_t GetKeptCount();

  // Shorter timing for tests of the whole program; call before Start.
  void SetFlushTiming(uint64_t flushIntervalMs, DWORD checkIntervalMs);
  // A smaller bound for what is held over; writer thread or before Start.
  void SetMaxHeldBytes(size_t bytes) { m_nMaxHeldBytes = bytes; }

 private:
  // Writes items to the temporary file, locked while it is written, and
  // renames it to finalName; false (the file cut back to its whole records)
  // when it could not be opened or written in full.
  bool WriteCacheFile(const std::string& tempName, const std::string& finalName,
                      const CGpsCacheItemList& items);
  // FinishLeftFiles for one file.
  void FinishLeftFile(const std::string& tempName);
  // Length of the whole records at the start of the open file, and their
  // count (when records is given); a cut record at its end (a write cut
  // short by a crash) is removed.
  static uint64_t TrimToWholeRecords(FILE* file, const std::string& tempName,
                                     size_t* records = nullptr);
  // Keeps items that could not be written for the next flush, within the bound.
  void HoldOver(CGpsCacheItemList& items);

  CGpsCacheItemList m_items;
  xCriticalSection m_lock;
  FILE* m_pFile = nullptr;
  uint64_t m_nLastFlush = 0;
  std::string m_strCacheDataDir;
  // Writer thread only.
  CGpsCacheItemList m_held;
  uint64_t m_nFlushIntervalMs = FLUSH_INTERVAL_MS;
  DWORD m_nCheckIntervalMs = CHECK_INTERVAL_MS;
  size_t m_nMaxHeldBytes = MAX_HELD_BYTES;
};
