#include "framework/InstanceIndex.h"

#include <cerrno>
#include <climits>
#include <cwchar>

#include "platform/WinCommandLine.h"

namespace {

// A constant array rather than a std::wstring: the log and the dump writer
// read the index while the programs' global objects are constructed, before
// a string object of this file would be.
constexpr wchar_t kSwitch[] = L"/instanceindex=";
constexpr size_t kSwitchLength = sizeof(kSwitch) / sizeof(kSwitch[0]) - 1;

// The decimal number at the start of `text`, read as "%d" reads it (leading
// blanks and a sign allowed); 0 when there is none or it is out of range.
int ReadNumber(const wchar_t* text) {
  wchar_t* end = nullptr;
  errno = 0;
  const long long value = std::wcstoll(text, &end, 10);
  if (end == text || errno == ERANGE || value < INT_MIN || value > INT_MAX) return 0;
  return static_cast<int>(value);
}

}  // namespace

int ParseInstanceIndexFromArgs(const std::vector<std::wstring>& args) {
  if (args.size() <= 1) return 0;
  int index = 0;
  for (const std::wstring& arg : args) {
    if (arg.find(kSwitch) == std::wstring::npos) continue;
    if (arg.compare(0, kSwitchLength, kSwitch) == 0) index = ReadNumber(arg.c_str() + kSwitchLength);
    break;
  }
  return index < 0 ? 0 : index;
}

int ParseInstanceIndexFromCommandLine() {
  return ParseInstanceIndexFromArgs(platform::GetCommandLineArgs());
}
