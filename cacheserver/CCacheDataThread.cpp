// The gps cache file writer.
#include "cacheserver/CCacheDataThread.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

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
  FinishLeftFiles();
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
  const bool written = WriteCacheFile(tempName, finalName, items);
  m_nLastFlush = GetMonotonicMs();
  if (!written) {
    HoldOver(items);
    return;
  }
  Log()->Write("file %s write gps count is %d", finalName.c_str(),
               static_cast<int>(items.GetCount()));
}

bool CCacheDataThread::WriteCacheFile(const std::string& tempName, const std::string& finalName,
                                      const CGpsCacheItemList& items) {
  // Append, and read to check what an earlier run left in the file. The
  // file's lock, held until it is renamed and closed, keeps a Trossel that
  // starts meanwhile from finishing it while it is written (FinishLeftFiles).
  m_pFile = platform::OpenFile(WidePath(tempName), "a+b");
  if (m_pFile != nullptr && !platform::LockFileAtPath(m_pFile, WidePath(tempName), true)) {
    // Finished by such a Trossel while this one waited for it.
    std::fclose(m_pFile);
    m_pFile = nullptr;
  }
  if (m_pFile == nullptr) {
    Log()->Write("file %s could not be opened, %zu gps items kept for the next flush",
                 tempName.c_str(), items.GetCount());
    return false;
  }
  const uint64_t start = TrimToWholeRecords(m_pFile, tempName);
  size_t done = 0;
  items.ForEach([&](const tagGpsCacheItem& item) {
    if (WriteRecord(item) == 0) return false;
    ++done;
    return true;
  });
  if (done == items.GetCount() && platform::FlushToDisk(m_pFile)) {
    // A failed rename leaves the file under its temporary name; the next
    // flush finds the same number free and continues that file.
    if (!platform::RenameFile(WidePath(tempName), WidePath(finalName)))
      Log()->Write("file %s could not be renamed to %s", tempName.c_str(), finalName.c_str());
    std::fclose(m_pFile);
    m_pFile = nullptr;
    return true;
  }

  // Whatever of this flush reached the file is cut off again, so that the
  // items are written once, whole, by the next flush.
  std::fclose(m_pFile);
  m_pFile = nullptr;
  FILE* file = platform::OpenFile(WidePath(tempName), "r+b");
  const bool cut = file != nullptr && platform::TruncateFile(file, start);
  if (file != nullptr) std::fclose(file);
  Log()->Write("file %s could not be written%s, %zu gps items kept for the next flush",
               tempName.c_str(), cut ? "" : " (nor cut back)", items.GetCount());
  return false;
}

void CCacheDataThread::FinishLeftFiles() {
  std::unique_ptr<platform::Directory> directory =
      platform::Directory::Open(WidePath(m_strCacheDataDir.empty() ? "." : m_strCacheDataDir));
  if (directory == nullptr) return;
  std::vector<std::string> names;
  for (const platform::DirectoryEntry& entry : directory->List()) {
    if (entry.directory || entry.link) continue;
    const std::string name = UnicodeToAnsi(entry.name);
    if (IsTempFileName(name)) names.push_back(name);
  }
  // Those whose own final name is free first, so that they keep their number.
  std::sort(names.begin(), names.end());
  std::stable_partition(names.begin(), names.end(), [&](const std::string& name) {
    return !FileExistsA(RemoveExtension(m_strCacheDataDir + name));
  });
  for (const std::string& name : names) FinishLeftFile(m_strCacheDataDir + name);
}

void CCacheDataThread::FinishLeftFile(const std::string& tempName) {
  FILE* file = platform::OpenFile(WidePath(tempName), "r+b");
  if (file == nullptr) return;
  // Locked: another Trossel on the same directory writes it right now.
  if (!platform::LockFileAtPath(file, WidePath(tempName), false)) {
    std::fclose(file);
    return;
  }
  platform::FileStatus status{};
  const bool timeKnown = platform::GetFileStatus(WidePath(tempName), &status);
  size_t records = 0;
  const uint64_t size = TrimToWholeRecords(file, tempName, &records);
  if (size == 0) {
    platform::DeleteFile(WidePath(tempName));
    std::fclose(file);
    Log()->Write("file %s was left empty by an earlier run, deleted", tempName.c_str());
    return;
  }
  // Its own final name when that is free, else the first free one; the file
  // keeps its modification time, so that its records are replayed before
  // those of newer files.
  std::string finalName = RemoveExtension(tempName);
  if (FileExistsA(finalName)) finalName = RemoveExtension(MakeTempFileName());
  bool done = platform::FlushToDisk(file);
  // A cut record's removal made it look new; set back before the data
  // server can see it.
  if (done && timeKnown && size != status.size)
    platform::SetFileWriteTime(WidePath(tempName), status.lastWrite);
  done = done && platform::RenameFile(WidePath(tempName), WidePath(finalName));
  std::fclose(file);
  if (done)
    Log()->Write("file %s left by an earlier run is %s now, gps count is %zu", tempName.c_str(),
                 finalName.c_str(), records);
  else
    Log()->Write("file %s left by an earlier run could not be finished as %s", tempName.c_str(),
                 finalName.c_str());
}

bool CCacheDataThread::IsTempFileName(const std::string& name) {
  static const char kPrefix[] = "gps_";
  static const char kSuffix[] = ".cache.tmp";
  const size_t prefix = sizeof(kPrefix) - 1;
  const size_t suffix = sizeof(kSuffix) - 1;
  if (name.size() <= prefix + suffix || name.compare(0, prefix, kPrefix) != 0 ||
      name.compare(name.size() - suffix, suffix, kSuffix) != 0)
    return false;
  for (size_t i = prefix; i < name.size() - suffix; ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  return true;
}

uint64_t CCacheDataThread::TrimToWholeRecords(FILE* file, const std::string& tempName,
                                               size_t* records) {
  if (records != nullptr) *records = 0;
  if (std::fseek(file, 0, SEEK_END) != 0) return 0;
  const long size = std::ftell(file);
  if (size <= 0) return 0;
  std::fseek(file, 0, SEEK_SET);
  uint64_t whole = 0;
  uint8_t header[tagGpsCacheRecord::HEADER_SIZE];
  tagGpsCacheRecord record;
  // The reader stops at a short record or a length over 4096: the records
  // behind such a place would never be read, so the file is cut there.
  while (std::fread(header, 1, sizeof(header), file) == sizeof(header) &&
         record.ReadHeader(header, sizeof(header)) && record.LengthFits() &&
         whole + record.RecordSize() <= static_cast<uint64_t>(size) &&
         std::fseek(file, static_cast<long>(record.length), SEEK_CUR) == 0) {
    whole += record.RecordSize();
    if (records != nullptr) ++*records;
  }
  if (whole != static_cast<uint64_t>(size)) {
    const bool cut = platform::TruncateFile(file, whole);
    Log()->Write("file %s ended in a cut record: %s to %llu bytes", tempName.c_str(),
                 cut ? "cut back" : "could not be cut back",
                 static_cast<unsigned long long>(whole));
  }
  std::fseek(file, 0, SEEK_END);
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
