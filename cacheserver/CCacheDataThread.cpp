// The gps cache file writer.
#include "cacheserver/CCacheDataThread.h"

#include <climits>
#include <cstring>
#include <utility>

#include "cacheserver/CCacheConfig.h"
#include "cacheserver/tagGpsCacheRecord.h"
#include "framework/FileHelpers.h"
#include "framework/MonotonicClock.h"
#include "framework/StringHelpers.h"
#include "framework/xAutoLock.h"
#include "framework/xFileLog.h"
#include "platform/Files.h"
#include "platform/StdioFile.h"

namespace {

xFileLog* Log() { return xSingleInstance<xFileLog>::GetInstance(); }

// The settings' directory in the system code page; an empty directory stays
// empty (the files then go to the working directory).
std::string ConfiguredCacheDataDir() {
  const CCacheConfig* config = GetCacheConfig();
  const std::wstring directory = config != nullptr ? config->GetCacheDataDir() : std::wstring();
  return directory.empty() ? std::string() : WStringToString(directory);
}

// A Windows-form narrow path as the platform's file functions take it.
std::wstring WidePath(const std::string& path) { return AnsiToUnicode(path); }

}  // namespace

CCacheDataThread::CCacheDataThread() : CCacheDataThread(ConfiguredCacheDataDir()) {}

CCacheDataThread::CCacheDataThread(std::string directory)
    : m_nLastFlush(GetMonotonicMs()), m_strCacheDataDir(std::move(directory)) {}

CCacheDataThread::~CCacheDataThread() {
  if (m_pFile != nullptr) std::fclose(m_pFile);
  m_pFile = nullptr;
}

void CCacheDataThread::SetFlushTiming(uint64_t flushIntervalMs, DWORD checkIntervalMs) {
  m_nFlushIntervalMs = flushIntervalMs;
  m_nCheckIntervalMs = checkIntervalMs;
}

int CCacheDataThread::Add(uint32_t type, const void* devIDNO, const void* data, uint32_t length) {
  if (length == 0 || length > tagGpsCacheRecord::MAX_DATA_LENGTH) return 0;
  xAutoLock guard(&m_lock);
  return m_items.Append(type, static_cast<const uint8_t*>(devIDNO),
                        static_cast<const uint8_t*>(data), length)
             ? 1
             : 0;
}

size_t CCacheDataThread::GetKeptCount() {
  xAutoLock guard(&m_lock);
  return m_items.GetCount();
}

void CCacheDataThread::Execute() {
  while (!IsStopping()) {
    FlushWhenDue();
    SleepMs(m_nCheckIntervalMs);
  }
  // The intake has stopped before this thread: what it kept is written now
  // instead of being lost with the process.
  Flush();
  if (!m_held.IsEmpty()) {
    Log()->Write("%zu gps items could not be written before the stop", m_held.GetCount());
    m_held.Clear();
  }
}

void CCacheDataThread::FlushWhenDue() {
  if (GetMonotonicMs() - m_nLastFlush > m_nFlushIntervalMs) Flush();
}

void CCacheDataThread::Flush() {
  CGpsCacheItemList items;
  {
    xAutoLock guard(&m_lock);
    items = std::move(m_items);
  }
  // Items held over from a failed file are older: they go first.
  if (!m_held.IsEmpty()) {
    m_held.Splice(items);
    items = std::move(m_held);
  }
  if (items.IsEmpty()) return;

  const std::string tempName = MakeTempFileName();
  const std::string finalName = RemoveExtension(tempName);
  const bool written = WriteCacheFile(tempName, items);
  m_nLastFlush = GetMonotonicMs();
  if (!written) {
    HoldOver(items);
    return;
  }
  // A failed rename leaves the file under its temporary name; the next flush
  // finds the same number free and continues that file.
  if (!platform::RenameFile(WidePath(tempName), WidePath(finalName)))
    Log()->Write("file %s could not be renamed to %s", tempName.c_str(), finalName.c_str());
  Log()->Write("file %s write gps count is %d", finalName.c_str(),
               static_cast<int>(items.GetCount()));
}

bool CCacheDataThread::WriteCacheFile(const std::string& tempName,
                                      const CGpsCacheItemList& items) {
  // Append, and read to check what an earlier run left in the file.
  m_pFile = platform::OpenFile(WidePath(tempName), "a+b");
  if (m_pFile == nullptr) {
    Log()->Write("file %s could not be opened, %zu gps items kept for the next flush",
                 tempName.c_str(), items.GetCount());
    return false;
  }
  const uint64_t start = TrimToWholeRecords(tempName);
  size_t done = 0;
  items.ForEach([&](const tagGpsCacheItem& item) {
    if (WriteRecord(item) == 0) return false;
    ++done;
    return true;
  });
  bool written = done == items.GetCount() && platform::FlushToDisk(m_pFile);
  std::fclose(m_pFile);
  m_pFile = nullptr;
  if (written) return true;

  // Whatever of this flush reached the file is cut off again, so that the
  // items are written once, whole, by the next flush.
  FILE* file = platform::OpenFile(WidePath(tempName), "r+b");
  const bool cut = file != nullptr && platform::TruncateFile(file, start);
  if (file != nullptr) std::fclose(file);
  Log()->Write("file %s could not be written%s, %zu gps items kept for the next flush",
               tempName.c_str(), cut ? "" : " (nor cut back)", items.GetCount());
  return false;
}

uint64_t CCacheDataThread::TrimToWholeRecords(const std::string& tempName) {
  if (std::fseek(m_pFile, 0, SEEK_END) != 0) return 0;
  const long size = std::ftell(m_pFile);
  if (size <= 0) return 0;
  std::fseek(m_pFile, 0, SEEK_SET);
  uint64_t whole = 0;
  uint8_t header[tagGpsCacheRecord::HEADER_SIZE];
  tagGpsCacheRecord record;
  // The reader stops at a short record or a length over 4096: the records
  // behind such a place would never be read, so the file is cut there.
  while (std::fread(header, 1, sizeof(header), m_pFile) == sizeof(header) &&
         record.ReadHeader(header, sizeof(header)) && record.LengthFits() &&
         whole + record.RecordSize() <= static_cast<uint64_t>(size) &&
         std::fseek(m_pFile, static_cast<long>(record.length), SEEK_CUR) == 0) {
    whole += record.RecordSize();
  }
  if (whole != static_cast<uint64_t>(size)) {
    const bool cut = platform::TruncateFile(m_pFile, whole);
    Log()->Write("file %s ended in a cut record: %s to %llu bytes", tempName.c_str(),
                 cut ? "cut back" : "could not be cut back",
                 static_cast<unsigned long long>(whole));
  }
  std::fseek(m_pFile, 0, SEEK_END);
  return whole;
}

void CCacheDataThread::HoldOver(CGpsCacheItemList& items) {
  const size_t dropped = items.DropOldest(m_nMaxHeldBytes);
  if (dropped > 0)
    Log()->Write("%zu oldest gps items dropped, more than %zu bytes were waiting", dropped,
                 m_nMaxHeldBytes);
  m_held = std::move(items);
}

std::string CCacheDataThread::MakeTempFileName() const {
  for (int number = 1; number < INT_MAX; ++number) {
    std::string name = FormatStringA("%sgps_%d.cache.tmp", m_strCacheDataDir.c_str(), number);
    if (!FileExistsA(RemoveExtension(name))) return name;
  }
  return FormatStringA("%sgps_%d.cache.tmp", m_strCacheDataDir.c_str(), INT_MAX);
}

std::string CCacheDataThread::RemoveExtension(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

int CCacheDataThread::WriteRecord(const tagGpsCacheItem& item) {
  return WriteRecordFields(item.type, item.devIDNO, item.data, item.length);
}

int CCacheDataThread::WriteRecordFields(uint32_t type, const uint8_t* devIDNO,
                                        const uint8_t* data, uint32_t length) {
  if (m_pFile == nullptr) return 0;
  tagGpsCacheRecord record;
  record.type = type;
  std::memcpy(record.devIDNO, devIDNO, tagGpsCacheRecord::DEVIDNO_SIZE);
  record.length = length;
  uint8_t header[tagGpsCacheRecord::HEADER_SIZE];
  record.WriteHeader(header);
  if (std::fwrite(header, 1, sizeof(header), m_pFile) != sizeof(header)) return 0;
  return std::fwrite(data, 1, length, m_pFile) == length ? 1 : 0;
}
