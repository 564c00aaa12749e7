// The gps cache file replay (see CProcGpsFileThread.h for the threads).
#include "dataserver/core/CProcGpsFileThread.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <tuple>
#include <utility>

#include "cacheserver/tagGpsCacheRecord.h"
#include "dataserver/core/ByteOrder.h"
#include "dataserver/core/CRedisDevStatusCmd.h"
#include "dataserver/core/CServerConfig.h"
#include "dataserver/storage/SqliteManager.h"
#include "dataserver/storage/StoreTaxiRecord.h"
#include "framework/MonotonicClock.h"
#include "framework/StringHelpers.h"
#include "framework/xFileLog.h"
#include "platform/Event.h"
#include "platform/FileTimeMath.h"
#include "platform/Files.h"
#include "platform/NamedEvents.h"
#include "platform/StdioFile.h"

namespace {

xFileLog* Log() { return xSingleInstance<xFileLog>::GetInstance(); }

// The settings' directory in the system code page; an empty directory stays
// empty (the files are then looked for in the working directory).
std::string ConfiguredCacheDataDir() {
  const CServerConfig* config = GetServerConfig();
  const std::wstring directory = config != nullptr ? config->GetCacheDataDir() : std::wstring();
  return directory.empty() ? std::string() : WStringToString(directory);
}

// A Windows-form narrow path as the platform's file functions take it.
std::wstring WidePath(const std::string& path) { return AnsiToUnicode(path); }

// Last-write time and size of what the path names; false when it is missing.
bool FileIdentity(const std::string& path, std::pair<uint64_t, uint64_t>* identity) {
  platform::FileStatus status;
  if (!platform::GetFileStatus(WidePath(path), &status)) return false;
  *identity = {platform::FileTimeToUint64(status.lastWrite), status.size};
  return true;
}

// Whether the name is one of a finished file: "*.cache", letters in any case
// as the Windows search matches them, so "gps_1.cache.tmp" is not.
bool IsCacheFileName(const std::wstring& name) {
  static const wchar_t kExtension[] = L".cache";
  const size_t length = sizeof(kExtension) / sizeof(wchar_t) - 1;
  if (name.size() < length) return false;
  return ToLowerW(name.substr(name.size() - length)) == kExtension;
}

// A finished file as the replay orders them: oldest first, then by the
// number before ".cache" ("gps_9" before "gps_10"), numbered names first.
struct CacheFileAge {
  uint64_t lastWrite;
  bool unnumbered;
  std::string number;  // digits without leading zeros
  std::string name;

  CacheFileAge(uint64_t time, std::string fileName) : lastWrite(time), name(std::move(fileName)) {
    const size_t end = name.size() - (sizeof(".cache") - 1);
    size_t start = end;
    while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
    unnumbered = start == end;
    while (start < end && name[start] == '0' && end - start > 1) ++start;
    number = name.substr(start, end - start);
  }
  bool operator<(const CacheFileAge& o) const {
    const size_t digits = number.size();
    const size_t otherDigits = o.number.size();
    return std::tie(lastWrite, unnumbered, digits, number, name) <
           std::tie(o.lastWrite, o.unnumbered, otherDigits, o.number, o.name);
  }
};

// The place of a record of a replayed file, as the records pushed from it
// carry it: the file's serial number above the record's offset.
constexpr int kOffsetBits = 40;
constexpr uint64_t kOffsetMask = (uint64_t{1} << kOffsetBits) - 1;
constexpr uint32_t kMaxSerial = (uint32_t{1} << (64 - kOffsetBits)) - 1;

uint64_t RecordOrigin(uint32_t serial, uint64_t offset) {
  return (static_cast<uint64_t>(serial) << kOffsetBits) | (offset & kOffsetMask);
}

// How reading the next record of a cache file ended.
enum class RecordRead { kRecord, kEnd, kCut, kTooLong, kFailed };

// Reads the next record: its header into *record, its data into data (room
// for MAX_DATA_LENGTH bytes, zeroed first).
RecordRead ReadRecord(FILE* file, tagGpsCacheRecord* record, uint8_t* data) {
  uint8_t header[tagGpsCacheRecord::HEADER_SIZE];
  const size_t got = std::fread(header, 1, sizeof(header), file);
  if (got != sizeof(header)) {
    if (std::ferror(file) != 0) return RecordRead::kFailed;
    return got > 0 ? RecordRead::kCut : RecordRead::kEnd;
  }
  record->ReadHeader(header, sizeof(header));
  if (!record->LengthFits()) return RecordRead::kTooLong;
  std::memset(data, 0, tagGpsCacheRecord::MAX_DATA_LENGTH);
  if (std::fread(data, 1, record->length, file) != record->length)
    return std::ferror(file) != 0 ? RecordRead::kFailed : RecordRead::kCut;
  return RecordRead::kRecord;
}

// Whether the file reads to its end (then it is back at its start); *error
// gets the errno otherwise.
bool ReadsToTheEnd(FILE* file, int* error) {
  std::vector<char> buffer(64 * 1024);
  while (std::fread(buffer.data(), 1, buffer.size(), file) == buffer.size()) {
  }
  if (std::ferror(file) != 0) {
    *error = errno;
    return false;
  }
  return std::fseek(file, 0, SEEK_SET) == 0;
}

}  // namespace

int ProcCacheRecord(uint32_t type, const char* devIDNO, const uint8_t* data, uint32_t length) {
  CRedisDevStatusCmd* processor = GetDevStatusCmd();
  switch (type) {
    case ZORV_GPS_DATA:
      processor->ProcDevGpsData(devIDNO, nullptr, 0, data, length);
      return 1;
    case JT808_GPS_DATA:
      processor->ProcGpsData(devIDNO, nullptr, 0, data, length);
      return 1;
    case JT808_BATCH_GPS_DATA:
      processor->ProcBatchGpsData(devIDNO, data, length);
      return 1;
    case TAXI_GPS_DATA:
      processor->ProcTaxiGpsData(devIDNO, nullptr, 0, data, length);
      return 1;
    case DRIVER_OPERATION_GPS_DATA:
      StoreTaxiRecord(devIDNO, nullptr, 0, data, length);
      return 1;
    default:
      return 0;
  }
}

CProcGpsFileThread::CProcGpsFileThread()
    : CProcGpsFileThread(ConfiguredCacheDataDir(), ProcCacheRecord) {}

CProcGpsFileThread::CProcGpsFileThread(std::string directory, RecordProcessor processor)
    : m_strCacheDataDir(std::move(directory)),
      m_pfnProcessor(processor != nullptr ? processor : ProcCacheRecord),
      m_pReadGpsFinish(platform::OpenNamedEvent(SqliteManager::READ_GPS_FINISH, true, false)),
      m_pWriteGpsFinish(platform::OpenNamedEvent(SqliteManager::WRITE_GPS_FINISH, true, false)) {}

CProcGpsFileThread::~CProcGpsFileThread() { ForgetReplayedFile(); }

bool CProcGpsFileThread::UsesHandshake() {
  const CServerConfig* config = GetServerConfig();
  return config == nullptr || config->GetMongoTrace() == 0;
}

void CProcGpsFileThread::Execute() {
  while (!IsStopping()) {
    ProcCacheFiles();
    SleepSeconds(PASS_PAUSE_SECONDS);
  }
}

bool CProcGpsFileThread::WaitForWriteGpsFinish() {
  while (!IsStopping()) {
    if (m_pWriteGpsFinish->Wait(WAIT_SLICE_MS)) return true;
  }
  return false;
}

void CProcGpsFileThread::ProcCacheFiles() {
  const bool handshake = UsesHandshake();
  if (handshake) {
    // A stop here leaves the file replayed last to DeleteWrittenCacheFile.
    if (!WaitForWriteGpsFinish()) return;
    m_pWriteGpsFinish->Reset();
    if (WriterKeepsRecords()) {
      // Records are kept (a full disk, a write error, a busy day file): the
      // file replayed last stays until they are stored, and no more is
      // replayed meanwhile; the writer tries again.
      m_pReadGpsFinish->Set();
      return;
    }
    // The pass that has just finished stored the records of the file
    // replayed last: only now may it go.
    DeleteCacheFile();
  }
  for (;;) {
    if (ReplayOldestFile() != 0) {
      if (handshake) {
        m_pReadGpsFinish->Set();
      } else {
        DeleteCacheFile();
      }
      return;
    }
    // No file yet, or none could be opened: look again in a second.
    SleepSeconds(1);
    if (IsStopping()) return;
  }
}

std::vector<std::string> CProcGpsFileThread::FindCacheFiles() const {
  const std::wstring directory =
      m_strCacheDataDir.empty() ? std::wstring(L".") : WidePath(m_strCacheDataDir);
  const std::unique_ptr<platform::Directory> dir = platform::Directory::Open(directory);
  if (!dir) return {};
  std::vector<CacheFileAge> found;
  for (const platform::DirectoryEntry& entry : dir->List()) {
    if (entry.directory || !IsCacheFileName(entry.name)) continue;
    // A name that the system code page cannot hold could not be opened by it.
    std::string name = WStringToString(entry.name);
    if (AnsiToUnicode(name) != entry.name) continue;
    const std::string path = m_strCacheDataDir + name;
    if (entry.link && platform::GetPathKind(WidePath(path)) != platform::PathKind::kFile) continue;
    const uint64_t lastWrite = platform::FileTimeToUint64(entry.lastWrite);
    // Replayed already, and it could not be deleted.
    const auto undeleted = m_undeleted.find(path);
    if (undeleted != m_undeleted.end() &&
        undeleted->second == std::make_pair(lastWrite, entry.size))
      continue;
    found.emplace_back(lastWrite, std::move(name));
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> names;
  names.reserve(found.size());
  for (CacheFileAge& file : found) names.push_back(std::move(file.name));
  return names;
}

std::string CProcGpsFileThread::FindCacheFile() const {
  const std::vector<std::string> names = FindCacheFiles();
  return names.empty() ? std::string() : names.front();
}

int CProcGpsFileThread::ReplayOldestFile() {
  RetryDeletes();
  const std::vector<std::string> names = FindCacheFiles();
  // Names no longer listed are forgotten: a new file under one is logged again.
  for (auto skipped = m_skipLogged.begin(); skipped != m_skipLogged.end();) {
    if (std::find(names.begin(), names.end(), skipped->first) == names.end()) {
      skipped = m_skipLogged.erase(skipped);
    } else {
      ++skipped;
    }
  }
  for (const std::string& name : names) {
    if (ProcCacheFile(name) != 0) return 1;
  }
  return 0;
}

bool CProcGpsFileThread::IsSkipLogDue(const std::string& name) {
  const uint64_t now = GetMonotonicMs();
  const auto logged = m_skipLogged.find(name);
  if (logged != m_skipLogged.end() && now - logged->second < SKIP_LOG_MS) return false;
  m_skipLogged[name] = now;
  return true;
}

void CProcGpsFileThread::LogSkipped(const std::string& name, int error) {
  if (!IsSkipLogDue(name)) return;
  // The open refuses what is no regular file (EINVAL) before it could block.
  if (error == EINVAL &&
      platform::GetPathKind(WidePath(m_strCacheDataDir + name)) == platform::PathKind::kOther) {
    Log()->Write("cache file %s is no regular file, skipped", name.c_str());
  } else {
    Log()->Write("cache file %s cannot be opened (%s), skipped", name.c_str(),
                 std::generic_category().message(error).c_str());
  }
}

int CProcGpsFileThread::ProcCacheFile(const std::string& name) {
  const std::string path = m_strCacheDataDir + name;
  FILE* file = platform::OpenFile(WidePath(path), "rb");
  // Which file this is: another may take its name before it is deleted.
  platform::FileStatus status;
  if (file != nullptr && !platform::GetOpenFileStatus(file, &status)) {
    const int error = errno;
    std::fclose(file);
    file = nullptr;
    errno = error;
  }
  if (file == nullptr) {
    LogSkipped(name, errno);
    return 0;
  }
  // Nothing is handed on from a file that cannot be read whole (a failing
  // disk): it stays, and its records are replayed once it can be read,
  // rather than those before the fault again at every try.
  int readError = 0;
  if (!ReadsToTheEnd(file, &readError)) {
    std::fclose(file);
    if (IsSkipLogDue(name)) {
      Log()->Write("cache file %s cannot be read (%s), kept for a later try", name.c_str(),
                   std::generic_category().message(readError).c_str());
    }
    return 0;
  }
  m_skipLogged.erase(name);
  m_nSerial = m_nSerial % kMaxSerial + 1;

  uint8_t data[tagGpsCacheRecord::MAX_DATA_LENGTH];
  // One byte more than the field, so that a number without its NUL ends too.
  char devIDNO[tagGpsCacheRecord::DEVIDNO_SIZE + 1] = {};
  int count = 0;
  int skipped = 0;
  unsigned long long offset = 0;  // of the record being read
  tagGpsCacheRecord record;
  RecordRead read;
  while ((read = ReadRecord(file, &record, data)) == RecordRead::kRecord) {
    std::memcpy(devIDNO, record.devIDNO, tagGpsCacheRecord::DEVIDNO_SIZE);
    if (std::memchr(record.devIDNO, '\0', tagGpsCacheRecord::DEVIDNO_SIZE) == nullptr) {
      // Cutting the number would file the position under another device.
      Log()->Write("cache file %s: record at byte %llu has a device number without end, skipped",
                   name.c_str(), offset);
      ++skipped;
    } else if (record.type == STORED_GPS_DATA) {
      ++skipped;  // stored before a stop, see MarkStoredRecords
    } else {
      SqliteManager::SetPushOrigin(RecordOrigin(m_nSerial, offset));
      if (m_pfnProcessor(record.type, devIDNO, data, record.length) == 0) ++skipped;
    }
    std::memset(devIDNO, 0, sizeof(devIDNO));
    offset += record.RecordSize();
    ++count;
  }
  SqliteManager::SetPushOrigin(0);
  const int readErrno = errno;
  if (read == RecordRead::kTooLong) {
    Log()->Write("cache file %s: record at byte %llu announces %u bytes, the rest is not read",
                 name.c_str(), offset, record.length);
  }
  if (read == RecordRead::kCut)
    Log()->Write("cache file %s ends in a cut record at byte %llu", name.c_str(), offset);
  if (read == RecordRead::kFailed) {
    // It read whole a moment ago: the rest is replayed at a later try, and
    // with it the records before the fault once more.
    Log()->Write("cache file %s: read error at byte %llu (%s), kept for a later try", name.c_str(),
                 offset, std::generic_category().message(readErrno).c_str());
  }
  Log()->Write("cache file %s gps count is %d", name.c_str(), count);
  if (skipped > 0) Log()->Write("cache file %s: %d records skipped", name.c_str(), skipped);
  if (read == RecordRead::kFailed) {
    std::fclose(file);
    return count > 0 ? 1 : 0;
  }
  ForgetReplayedFile();
  // Held open until it is deleted or cut: a cut reads the records replayed
  // even when another file has taken the name since.
  m_pLastFile = file;
  m_lastStatus = status;
  m_strLastFile = path;
  m_nLastSerial = m_nSerial;
  m_nLastCount = static_cast<size_t>(count);
  return 1;
}

bool CProcGpsFileThread::IsReplayedFile(const platform::FileStatus& status) const {
  return status.device == m_lastStatus.device && status.inode == m_lastStatus.inode;
}

bool CProcGpsFileThread::NamesReplayedFile() const {
  platform::FileStatus status;
  return platform::GetFileStatus(WidePath(m_strLastFile), &status) && IsReplayedFile(status);
}

void CProcGpsFileThread::ForgetReplayedFile() {
  if (m_pLastFile != nullptr) std::fclose(m_pLastFile);
  m_pLastFile = nullptr;
  m_strLastFile.clear();
}

void CProcGpsFileThread::DeleteCacheFile() {
  if (m_strLastFile.empty()) return;
  platform::FileStatus status;
  if (platform::GetFileStatus(WidePath(m_strLastFile), &status) && !IsReplayedFile(status)) {
    // Another file was renamed over it since its replay (the replayed one
    // is gone with that): the file under the name now is replayed in its
    // turn, never deleted unread.
    Log()->Write("cache file %s was replaced since its replay, the file now under its name is "
                 "replayed in its turn",
                 m_strLastFile.substr(m_strCacheDataDir.size()).c_str());
    ForgetReplayedFile();
    return;
  }
  // Replayed again at every pass, a file that stays would be stored again
  // and again, and hold back every newer file.
  std::pair<uint64_t, uint64_t> identity;
  if (!platform::DeleteFile(WidePath(m_strLastFile))) {
    const int error = errno;
    if (FileIdentity(m_strLastFile, &identity)) {
      m_undeleted[m_strLastFile] = identity;
      Log()->Write("cache file %s cannot be deleted (%s), not replayed again while it stays",
                   m_strLastFile.substr(m_strCacheDataDir.size()).c_str(),
                   std::generic_category().message(error).c_str());
    }
  }
  ForgetReplayedFile();
}

void CProcGpsFileThread::RetryDeletes() {
  for (auto file = m_undeleted.begin(); file != m_undeleted.end();) {
    std::pair<uint64_t, uint64_t> identity;
    if (!FileIdentity(file->first, &identity) || identity != file->second ||
        platform::DeleteFile(WidePath(file->first))) {
      file = m_undeleted.erase(file);
    } else {
      ++file;
    }
  }
}

void CProcGpsFileThread::DeleteWrittenCacheFile() {
  if (m_strLastFile.empty()) return;
  if (UsesHandshake()) {
    // "Write_Gps_Finsih" set since the replay means a pass ran after it (the
    // writer sets it after its final pass too); without it the records may
    // not be stored, so the file is replayed again at the next start.
    if (!m_pWriteGpsFinish->Wait(0)) {
      // Its records are then only in the file held open, when another file
      // has taken its name: they are kept under a name of their own.
      if (!NamesReplayedFile()) CutToRecords(nullptr);
      return;
    }
    if (WriterKeepsRecords()) {
      KeepUnstoredRecords();
      return;
    }
  }
  DeleteCacheFile();
}

void CProcGpsFileThread::KeepUnstoredRecords() {
  std::vector<uint64_t> offsets;
  for (const uint64_t origin : xSingleInstance<SqliteManager>::GetInstance()->GetUnstoredOrigins())
    if ((origin >> kOffsetBits) == m_nLastSerial) offsets.push_back(origin & kOffsetMask);
  // The records kept at the stop came from elsewhere (live ones): every
  // record of the file is stored.
  if (offsets.empty()) {
    DeleteCacheFile();
    return;
  }
  // Replayed whole at the next start, the file would store its other
  // records twice; one that has lost its name keeps them under another.
  if (offsets.size() < m_nLastCount || !NamesReplayedFile()) CutToRecords(&offsets);
}

void CProcGpsFileThread::CutToRecords(const std::vector<uint64_t>* offsets) {
  const std::string name = m_strLastFile.substr(m_strCacheDataDir.size());
  // Not "*.cache" nor the cache server's "*.cache.tmp": neither the replay
  // nor the cache server takes it for one of theirs.
  const std::string temporary = m_strLastFile + ".kept";
  const size_t keep = offsets != nullptr ? offsets->size() : m_nLastCount;
  // The records are read from the file replayed, held open since.
  FILE* in = m_pLastFile;
  FILE* out = platform::OpenFile(WidePath(temporary), "wb");
  bool done = in != nullptr && out != nullptr && std::fseek(in, 0, SEEK_SET) == 0;
  int error = errno;
  uint8_t header[tagGpsCacheRecord::HEADER_SIZE];
  uint8_t data[tagGpsCacheRecord::MAX_DATA_LENGTH];
  tagGpsCacheRecord record;
  uint64_t offset = 0;
  size_t next = 0;  // of offsets, which are sorted
  while (done && next < keep) {
    if (ReadRecord(in, &record, data) != RecordRead::kRecord) {
      done = false;
      error = std::ferror(in) != 0 ? errno : EIO;
      break;
    }
    if (offsets == nullptr || offset == (*offsets)[next]) {
      record.WriteHeader(header);
      done = std::fwrite(header, 1, sizeof(header), out) == sizeof(header) &&
             std::fwrite(data, 1, record.length, out) == record.length;
      error = errno;
      ++next;
    }
    offset += record.RecordSize();
  }
  if (done) {
    done = platform::FlushToDisk(out);
    error = errno;
  }
  if (out != nullptr && std::fclose(out) != 0 && done) {
    done = false;
    error = errno;
  }
  // It keeps its age, so that it is replayed before the files written since.
  if (done && !platform::SetFileWriteTime(WidePath(temporary), m_lastStatus.lastWrite)) {
    done = false;
    error = errno;
  }
  if (done && NamesReplayedFile()) {
    if (platform::ReplaceFile(WidePath(temporary), WidePath(m_strLastFile))) {
      Log()->Write("cache file %s keeps the %zu of its %zu records not stored before the stop",
                   name.c_str(), keep, m_nLastCount);
      return;
    }
    error = errno;
  } else if (done) {
    // Another file has taken the name: that one stays as it is, and the
    // records go under a free name of their own.
    const std::string kept = PlaceUnderFreeName(temporary);
    if (!kept.empty()) {
      Log()->Write(
          "cache file %s was replaced since its replay, its %zu of %zu records not stored before "
          "the stop are kept in %s",
          name.c_str(), keep, m_nLastCount, kept.c_str());
      return;
    }
    error = errno;
  }
  platform::DeleteFile(WidePath(temporary));
  // Without room for the cut file, the records stored are marked so where
  // they are, which takes no room: the next start stores only the others.
  if (offsets != nullptr && MarkStoredRecords(*offsets)) {
    Log()->Write(
        "cache file %s could not be cut to the %zu of its %zu records not stored before the stop "
        "(%s), the others are marked as stored in it",
        name.c_str(), keep, m_nLastCount, std::generic_category().message(error).c_str());
    return;
  }
  if (!NamesReplayedFile()) {
    Log()->Write(
        "cache file %s was replaced since its replay, its %zu of %zu records not stored before "
        "the stop could not be kept (%s)",
        name.c_str(), keep, m_nLastCount, std::generic_category().message(error).c_str());
    return;
  }
  Log()->Write(
      "cache file %s could not be cut to the %zu of its %zu records not stored before the stop "
      "(%s), it stays whole",
      name.c_str(), keep, m_nLastCount, std::generic_category().message(error).c_str());
}

bool CProcGpsFileThread::MarkStoredRecords(const std::vector<uint64_t>& offsets) {
  // Opened by name, and written only when it is the file replayed.
  FILE* out = platform::OpenFile(WidePath(m_strLastFile), "r+b");
  platform::FileStatus status;
  bool done = out != nullptr && platform::GetOpenFileStatus(out, &status) &&
              IsReplayedFile(status) && std::fseek(m_pLastFile, 0, SEEK_SET) == 0;
  uint8_t data[tagGpsCacheRecord::MAX_DATA_LENGTH];
  uint8_t type[4];
  WriteLE32(type, STORED_GPS_DATA);
  tagGpsCacheRecord record;
  uint64_t offset = 0;
  size_t next = 0;  // of offsets, which are sorted
  RecordRead read = RecordRead::kEnd;
  // Each mark is a write of 4 bytes into the file's own blocks; a stop
  // between two leaves records unmarked (stored twice), none lost.
  while (done && (read = ReadRecord(m_pLastFile, &record, data)) == RecordRead::kRecord) {
    if (next < offsets.size() && offsets[next] == offset) {
      ++next;
    } else if (record.type != STORED_GPS_DATA) {
      done = std::fseek(out, static_cast<long>(offset + tagGpsCacheRecord::TYPE_OFFSET),
                        SEEK_SET) == 0 &&
             std::fwrite(type, 1, sizeof(type), out) == sizeof(type);
    }
    offset += record.RecordSize();
  }
  if (done) done = read != RecordRead::kFailed && platform::FlushToDisk(out);
  if (out != nullptr && std::fclose(out) != 0) done = false;
  // It keeps its age, so that it is replayed before the files written since.
  return done && platform::SetFileWriteTime(WidePath(m_strLastFile), m_lastStatus.lastWrite);
}

std::string CProcGpsFileThread::PlaceUnderFreeName(const std::string& temporary) const {
  // "gps_1.cache" gives "gps_1.kept.cache", then "gps_1.kept2.cache" and so
  // on: never a name that the cache server numbers.
  const std::string name = m_strLastFile.substr(m_strCacheDataDir.size());
  const std::string stem = name.substr(0, name.size() - (sizeof(".cache") - 1));
  for (int number = 1; number <= 100; ++number) {
    const std::string kept =
        stem + ".kept" + (number > 1 ? std::to_string(number) : std::string()) + ".cache";
    if (platform::RenameFile(WidePath(temporary), WidePath(m_strCacheDataDir + kept)))
      return kept;
    if (errno != EEXIST) break;
  }
  return std::string();
}

bool CProcGpsFileThread::WriterKeepsRecords() {
  return xSingleInstance<SqliteManager>::GetInstance()->GetUnstoredCount() != 0;
}
