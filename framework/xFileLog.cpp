#include "framework/xFileLog.h"

#include <cerrno>
#include <cstring>
#include <cwchar>

#include "framework/FileHelpers.h"
#include "framework/InstanceIndex.h"
#include "framework/LinePrefix.h"
#include "framework/PathHelpers.h"
#include "framework/StringHelpers.h"
#include "framework/xAutoLock.h"
#include "framework/xDateTime.h"
#include "framework/xIniFile.h"
#include "platform/Files.h"
#include "platform/TextConvert.h"
#include "platform/ThreadId.h"
#include "platform/WinPath.h"
#include "platform/WinTime.h"

namespace {

constexpr size_t kTextChars = 10240;  // longer texts are cut
// A line of Write: prefix, text and "\r\n", with room for the terminator
// that formatting writes.
constexpr size_t kLineSize = kLinePrefixSize + kTextChars + 3;
constexpr int kKeepDays = 3;
// What the log's files may hold together unless LOG.INI says otherwise.
constexpr int kDefaultTotalMb = 512;
// How long a new file waits for the writer before the old files are weighed.
constexpr uint32_t kFlushBeforeCleanUpMs = 2000;

// The name without the extension of its last piece ("kelvane.txt" ->
// "kelvane"); a dot in a directory name is left alone.
std::wstring WithoutExtension(const std::wstring& name) {
  const size_t dot = name.rfind(L'.');
  const size_t slash = name.rfind(L'\\');
  if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash)) return name;
  return name.substr(0, dot);
}

// True when `fileName` has exactly the form of the names this log gives its
// files, `<stem>_<yyyy-mm-dd_hh_mi_ss>[_<n>].txt` (MakeFileName, then
// UnusedFileName): other files whose names merely hold the stem
// ("<stem>_notes.txt", "old-<stem>_...") are not this log's.
bool IsLogFileName(const std::wstring& fileName, const std::wstring& stem) {
  static const wchar_t kTime[] = L"0000-00-00_00_00_00";  // 0: a digit
  constexpr size_t kTimeLength = sizeof(kTime) / sizeof(kTime[0]) - 1;
  const std::wstring extension = L".txt";
  if (fileName.size() < stem.size() + 1 + kTimeLength + extension.size() ||
      fileName.compare(0, stem.size(), stem) != 0 || fileName[stem.size()] != L'_' ||
      fileName.compare(fileName.size() - extension.size(), extension.size(), extension) != 0)
    return false;
  const auto isDigit = [](wchar_t c) { return c >= L'0' && c <= L'9'; };
  size_t at = stem.size() + 1;
  for (size_t i = 0; i < kTimeLength; ++i, ++at) {
    const wchar_t c = fileName[at];
    if (kTime[i] == L'0' ? !isDigit(c) : c != kTime[i]) return false;
  }
  const size_t end = fileName.size() - extension.size();
  if (at == end) return true;
  // "_<n>": the number of a further file opened in the same second.
  if (fileName[at] != L'_' || at + 1 == end) return false;
  for (++at; at < end; ++at)
    if (!isDigit(fileName[at])) return false;
  return true;
}

bool PathExists(const std::wstring& path) {
  return platform::GetPathKind(path) != platform::PathKind::kMissing;
}

// `path` when nothing is there yet, else the first free "<stem>_<n>.txt", so
// that an existing log file is never opened for writing from the start.
std::wstring UnusedFileName(const std::wstring& path) {
  if (!PathExists(path)) return path;
  const std::wstring stem = WithoutExtension(path);
  const std::wstring extension = path.substr(stem.size());
  for (int n = 1;; ++n) {
    std::wstring candidate = stem + L"_" + IntToStringW(n) + extension;
    if (!PathExists(candidate)) return candidate;
  }
}

// Formats the prefix of a line written now by this thread; returns its length.
size_t StartLine(char* line) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  return FormatLinePrefix(line, now, true, GetCurrentThreadId());
}

}  // namespace

int SafeVsnprintf(char* buffer, size_t count, const char* format, va_list args) {
  const int r = std::vsnprintf(buffer, count + 1, format, args);
  if (r < 0) {
    buffer[0] = '\0';
    return -1;
  }
  return static_cast<size_t>(r) > count ? -1 : r;
}

xFileLog::xFileLog() : m_nInstanceIndex(ParseInstanceIndex()) {}

xFileLog::~xFileLog() {
  if (m_bOpen) {
    WriteW(L"---------------Application [%ls] Ends----------------", m_strLogName.c_str());
  }
  {
    xAutoLock guard(m_bThreadSafe ? &m_lock : nullptr);
    UseFile(nullptr, 0);
  }
  // The file's writer writes out and closes as it is destroyed; the echo of
  // a log that was ever opened goes out now.
  if (!m_strCurPath.empty()) platform::StandardOutput().Flush();
}

int xFileLog::ParseInstanceIndex() { return ParseInstanceIndexFromCommandLine(); }

void xFileLog::Init(std::wstring directory, std::wstring name) {
  size_t deleted = 0;
  {
    xAutoLock guard(m_bThreadSafe ? &m_lock : nullptr);
    UseFile(nullptr, 0);  // a second Init starts a further file
    m_strLogRoot = L"C:\\Log\\";
    const std::wstring modulePath = platform::ModulePath();
    if (!modulePath.empty() && modulePath.size() < MAX_PATH) {
      const std::wstring programDirectory = ExtractFileDirW(modulePath);
      m_strLogRoot = programDirectory + L"Log\\";
      m_strProgramName = WStringToString(ExtractFileNameW(modulePath));
      xIniFile settings(programDirectory + L"LOG.INI");
      m_nLevel = settings.ReadInt(L"LOG", L"LEVEL", 1);
      const int totalMb = settings.ReadInt(L"LOG", L"MAX_TOTAL_MB", kDefaultTotalMb);
      m_nMaxTotalSize = static_cast<uint64_t>(totalMb > 0 ? totalMb : kDefaultTotalMb) << 20;
    }
    if (directory.empty()) {
      directory = m_strLogRoot;
    } else {
      AppendBackslashW(directory);
      if (!DirectoryExists(directory)) CreateDirectoryTree(directory);
    }
    // This log's own files ("<name>_<time>.txt") older than the kept days.
    const std::wstring stem = WithoutExtension(name);
    DeleteOldFiles(
        directory, kKeepDays,
        [&stem](const std::wstring& file) { return IsLogFileName(file, stem); }, true, false);
    m_strLogRoot = directory;
    m_strLogName = name;
    m_strCurPath = MakeFileName();
    FILE* file = platform::OpenFile(m_strCurPath, "a+");
    if (file == nullptr) return;
    std::fseek(file, 0, SEEK_END);
    const long size = std::ftell(file);
    if (size > m_nMaxFileSize) {
      std::fclose(file);
      m_strCurPath = OpenNewFile();
    } else {
      UseFile(file, size > 0 ? static_cast<uint64_t>(size) : 0);
    }
    if (!m_bOpen) return;
    deleted = KeepWithinTotal();
  }
  WriteW(L"---------------Application [%ls] Begins [Level=%d][%d]----------------",
         m_strLogName.c_str(), m_nLevel, m_nInstanceIndex);
  ReportDeleted(deleted);
}

std::wstring xFileLog::FileDirectory() const {
  std::wstring stem;
  if (!m_strProgramName.empty()) stem = WithoutExtension(StringToWString(m_strProgramName));
  if (m_nInstanceIndex != 0) stem = FormatStringW(L"%ls_%d", stem.c_str(), m_nInstanceIndex);
  return m_strLogRoot + stem + L"\\";
}

std::wstring xFileLog::MakeFileName() {
  const std::wstring directory = FileDirectory();
  if (!DirectoryExists(directory)) CreateDirectoryTree(directory);
  return directory + WithoutExtension(m_strLogName) + L"_" +
         xDateTime::Format(L"yyyy-mm-dd_hh_mi_ss", xDateTime::Now()) + L".txt";
}

std::wstring xFileLog::OpenNewFile() {
  const std::wstring path = UnusedFileName(MakeFileName());
  UseFile(platform::OpenFile(path, "w+"), 0);
  return path;
}

void xFileLog::UseFile(FILE* file, uint64_t size) {
  m_file.SetTarget(file, true);
  m_nFileSize = size;
  m_bOpen = file != nullptr;
}

void xFileLog::Write(const char* format, ...) {
  if (!m_bOpen || format == nullptr) return;
  char line[kLineSize];
  const size_t prefix = StartLine(line);
  char* const text = line + prefix;
  va_list args;
  va_start(args, format);
  const int n = SafeVsnprintf(text, kTextChars, format, args);
  va_end(args);
  text[kTextChars] = '\0';
  const size_t length = (n >= 1 && static_cast<size_t>(n) <= kTextChars) ? n : std::strlen(text);
  text[length] = '\r';
  text[length + 1] = '\n';
  WriteLine(line, prefix + length + 2);
}

void xFileLog::WriteW(const wchar_t* format, ...) {
  if (!m_bOpen || format == nullptr) return;
  char prefix[kLinePrefixSize];
  const size_t prefixLength = StartLine(prefix);
  wchar_t text[kTextChars + 1];
  va_list args;
  va_start(args, format);
  errno = 0;
  const int n = std::vswprintf(text, kTextChars + 1, format, args);
  const int error = errno;
  va_end(args);
  // A cut text keeps its first characters; a failed conversion leaves nothing.
  if (n < 0 && error == EILSEQ) text[0] = L'\0';
  text[kTextChars] = L'\0';
  const size_t length = (n >= 1 && static_cast<size_t>(n) <= kTextChars) ? n : std::wcslen(text);
  // The file and the console take UTF-8, as every Write line is.
  const std::string line = std::string(prefix, prefixLength) +
                           platform::Utf8FromWide(std::wstring(text, length)) + "\r\n";
  WriteLine(line.data(), line.size());
}

void xFileLog::WriteLine(const char* line, size_t length) {
  // Without a file the line is neither written nor echoed.
  if (!m_file.Append(line, length)) return;
  if (m_nConsole != 0) platform::StandardOutput().Append(line, length);
  if (m_nFileSize.fetch_add(length) + length > static_cast<uint64_t>(m_nMaxFileSize)) {
    size_t deleted = 0;
    {
      xAutoLock guard(m_bThreadSafe ? &m_lock : nullptr);
      // The first thread past the limit rolls over; on failure the log stays
      // closed until the next start.
      if (m_bOpen && m_nFileSize > static_cast<uint64_t>(m_nMaxFileSize)) {
        m_strCurPath = OpenNewFile();
        if (m_bOpen) deleted = KeepWithinTotal();
      }
    }
    ReportDeleted(deleted);
  }
}

size_t xFileLog::KeepWithinTotal() {
  // The files listed must hold what was handed over for them: a file whose
  // lines the writer has not yet written still bears the time it was
  // opened, and would pass for older than the files before it. When the
  // writer cannot catch up (a disk that hangs), nothing is deleted this time.
  if (!m_file.Flush(kFlushBeforeCleanUpMs)) return 0;
  // Room for the new file to grow to its limit beside the files kept.
  const uint64_t room = static_cast<uint64_t>(m_nMaxFileSize);
  const uint64_t kept = m_nMaxTotalSize > room ? m_nMaxTotalSize - room : 0;
  const std::wstring stem = WithoutExtension(m_strLogName);
  return DeleteOldestFiles(
      FileDirectory(), [&stem](const std::wstring& file) { return IsLogFileName(file, stem); },
      kept, ExtractFileNameW(m_strCurPath));
}

void xFileLog::ReportDeleted(size_t deleted) {
  if (deleted == 0) return;
  Write("xFileLog, %zu oldest files deleted: the log's files may hold %llu MB", deleted,
        static_cast<unsigned long long>(m_nMaxTotalSize >> 20));
}

void xFileLog::EscapePercent(const std::string& line) {
  platform::StandardOutput().Append(line.data(), line.size());
}
