#include "xMiniDumper.h"

#include <atomic>
#include <cstring>

#include "InstanceIndex.h"
#include "PathHelpers.h"
#include "platform/TextConvert.h"
#include "platform/Files.h"
#include "platform/WinPath.h"
#include "platform/WinProfile.h"

namespace {

// The dumper is a global object of another file: its state must not depend
// on the order in which the globals of different files are constructed.
std::wstring& DumpBaseName() {
  static std::wstring name;
  return name;
}
int g_instanceIndex = 0;

// Prepared for the filter, which must not allocate.
char g_dumpDirectory[2048];  // native, ends with '/'
char g_nativeBaseName[512];
int g_dumpLevel = 2;
std::atomic<bool> g_ready{false};

bool CopyText(const std::string& text, char* buffer, size_t size) {
  if (text.size() >= size) return false;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

// The filter's formatter: appends to a fixed buffer, no allocation. False
// when the text did not fit.
bool Append(char* buffer, size_t size, size_t* length, const char* text) {
  while (*text != '\0' && *length + 1 < size) buffer[(*length)++] = *text++;
  buffer[*length] = '\0';
  return *text == '\0';
}

// The number in decimal, with leading zeros up to `width` digits.
bool AppendNumber(char* buffer, size_t size, size_t* length, unsigned value, int width) {
  char text[12];
  int count = 0;
  char reversed[12];
  do {
    reversed[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && count < 10);
  while (count < width && count < 10) reversed[count++] = '0';
  for (int i = 0; i < count; ++i) text[i] = reversed[count - 1 - i];
  text[count] = '\0';
  return Append(buffer, size, length, text);
}

}  // namespace

xMiniDumper::xMiniDumper(const std::wstring& programName) {
  DumpBaseName() = programName;
  g_instanceIndex = ParseInstanceIndex();
  PrepareDumpTarget();
  SetUnhandledExceptionFilter(&xMiniDumper::UnhandledExceptionFilter);
}

xMiniDumper::~xMiniDumper() {}

int xMiniDumper::ParseInstanceIndex() { return ParseInstanceIndexFromCommandLine(); }

int xMiniDumper::ParseInstanceIndex(const std::vector<std::wstring>& args) {
  return ParseInstanceIndexFromArgs(args);
}

std::wstring xMiniDumper::GetDumpBaseName() { return DumpBaseName(); }

void xMiniDumper::PrepareDumpTarget() {
  g_ready = false;
  const std::wstring modulePath = platform::ModulePath();
  if (modulePath.empty()) return;
  const std::wstring programDirectory = ExtractFileDirW(modulePath);
  std::wstring baseName = ExtractFileNameW(modulePath);
  const size_t dot = baseName.rfind(L'.');
  if (dot != std::wstring::npos) baseName.erase(dot);
  if (g_instanceIndex != 0) baseName += L"_" + std::to_wstring(g_instanceIndex);
  DumpBaseName() = baseName;

  // "LOG.ini" is the dumper's name for the file that the installation ships
  // as "LOG.INI"; on Windows both name the same file.
  std::wstring iniPath = programDirectory + L"LOG.ini";
  const std::wstring shippedPath = programDirectory + L"LOG.INI";
  if (platform::GetPathKind(iniPath) == platform::PathKind::kMissing &&
      platform::GetPathKind(shippedPath) != platform::PathKind::kMissing) {
    iniPath = shippedPath;
  }
  g_dumpLevel = static_cast<int>(GetPrivateProfileIntW(L"LOG", L"DUMP_LEVEL", 2, iniPath.c_str()));

  std::string directory = platform::ToNativePath(programDirectory + L"Mdump\\");
  if (directory.empty() || directory.back() != '/') directory += '/';
  if (!CopyText(directory, g_dumpDirectory, sizeof(g_dumpDirectory)) ||
      !CopyText(platform::Utf8FromWide(baseName), g_nativeBaseName, sizeof(g_nativeBaseName))) {
    return;
  }
  g_ready = true;
}

LONG xMiniDumper::UnhandledExceptionFilter(EXCEPTION_POINTERS* exception) {
  if (!g_ready || exception == nullptr) return EXCEPTION_CONTINUE_SEARCH;
  if (!platform::CreateCrashDirectory(g_dumpDirectory)) return EXCEPTION_CONTINUE_SEARCH;
  SYSTEMTIME now;
  platform::GetCrashLocalTime(&now);
  // "%s%s_%04d_%02d_%02d %02d-%02d-%02d.dmp"
  char path[sizeof(g_dumpDirectory) + sizeof(g_nativeBaseName) + 32];
  const size_t size = sizeof(path);
  size_t length = 0;
  const bool fits =
      Append(path, size, &length, g_dumpDirectory) &&
      Append(path, size, &length, g_nativeBaseName) &&
      Append(path, size, &length, "_") && AppendNumber(path, size, &length, now.wYear, 4) &&
      Append(path, size, &length, "_") && AppendNumber(path, size, &length, now.wMonth, 2) &&
      Append(path, size, &length, "_") && AppendNumber(path, size, &length, now.wDay, 2) &&
      Append(path, size, &length, " ") && AppendNumber(path, size, &length, now.wHour, 2) &&
      Append(path, size, &length, "-") && AppendNumber(path, size, &length, now.wMinute, 2) &&
      Append(path, size, &length, "-") && AppendNumber(path, size, &length, now.wSecond, 2) &&
      Append(path, size, &length, ".dmp");
  if (!fits) return EXCEPTION_CONTINUE_SEARCH;
  platform::WriteCrashReport(path, g_dumpLevel, exception);
  return EXCEPTION_CONTINUE_SEARCH;
}
