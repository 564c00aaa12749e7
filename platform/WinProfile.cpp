// The private-profile functions. Every call reads the file afresh (the files
// are small and both programs change them), parses it line by line, and a
// write edits only the lines it must: every other byte of the file, line
// endings and comments included, stays as it was.
//
// Writers serialise on an exclusive flock of the ini file itself. Because a
// write replaces the file by renaming a new one over it, a writer that waited
// for the lock checks afterwards that the path still names the file it
// locked, and starts again on the new file when it does not. So no lock file
// is left beside the ini file, and readers never see a half-written file.
#include "platform/WinProfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <string>
#include <vector>

#include "platform/TextConvert.h"
#include "platform/WinPath.h"

namespace {

const char kUtf8Bom[] = "\xEF\xBB\xBF";

// One line of the file as raw bytes: [begin, end) without its line break,
// [end, next) the line break itself.
struct RawLine {
  size_t begin;
  size_t end;
  size_t next;
};

enum class LineKind { kOther, kSection, kKey };

struct ParsedLine {
  LineKind kind = LineKind::kOther;
  std::wstring name;   // section or key name, blanks trimmed
  std::wstring value;  // key value, blanks trimmed (quotes still on)
  bool hasValue = false;
};

// The content of one ini file with its encoding.
struct IniText {
  std::string bytes;
  bool gbk = false;
  size_t bodyStart = 0;  // after a UTF-8 byte-order mark
  std::vector<RawLine> lines;
};

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\v' || c == L'\f'; }

std::wstring Trim(const std::wstring& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

wchar_t FoldCase(wchar_t c) {
  if (c >= L'A' && c <= L'Z') return static_cast<wchar_t>(c - L'A' + L'a');
  return static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
}

bool SameName(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  }
  return true;
}

void SplitLines(IniText* text) {
  const std::string& bytes = text->bytes;
  text->bodyStart = bytes.compare(0, 3, kUtf8Bom) == 0 ? 3 : 0;
  size_t position = text->bodyStart;
  while (position < bytes.size()) {
    size_t newline = bytes.find('\n', position);
    RawLine line;
    line.begin = position;
    if (newline == std::string::npos) {
      line.end = bytes.size();
      line.next = bytes.size();
    } else {
      line.end = newline;
      if (line.end > position && bytes[line.end - 1] == '\r') --line.end;
      line.next = newline + 1;
    }
    text->lines.push_back(line);
    position = line.next;
  }
}

IniText MakeText(std::string bytes) {
  IniText text;
  text.bytes = std::move(bytes);
  bool bom = text.bytes.compare(0, 3, kUtf8Bom) == 0;
  text.gbk = !bom && !platform::IsValidUtf8(text.bytes);
  SplitLines(&text);
  return text;
}

std::wstring Decode(const IniText& text, const std::string& bytes) {
  return text.gbk ? platform::WideFromGbk(bytes) : platform::WideFromUtf8(bytes);
}

std::string Encode(const IniText& text, const std::wstring& wide) {
  return text.gbk ? platform::GbkFromWide(wide) : platform::Utf8FromWide(wide);
}

std::string RawContent(const IniText& text, const RawLine& line) {
  return text.bytes.substr(line.begin, line.end - line.begin);
}

ParsedLine ParseLine(const std::wstring& raw) {
  ParsedLine parsed;
  std::wstring line = Trim(raw);
  if (line.empty() || line[0] == L';') return parsed;
  if (line[0] == L'[') {
    size_t close = line.find(L']');
    parsed.kind = LineKind::kSection;
    parsed.name = Trim(line.substr(1, close == std::wstring::npos ? std::wstring::npos : close - 1));
    return parsed;
  }
  parsed.kind = LineKind::kKey;
  size_t equals = line.find(L'=');
  if (equals == std::wstring::npos) {
    parsed.name = line;
    return parsed;
  }
  parsed.name = Trim(line.substr(0, equals));
  parsed.value = Trim(line.substr(equals + 1));
  parsed.hasValue = true;
  return parsed;
}

std::vector<ParsedLine> ParseAll(const IniText& text) {
  std::vector<ParsedLine> parsed;
  parsed.reserve(text.lines.size());
  for (const RawLine& line : text.lines) parsed.push_back(ParseLine(Decode(text, RawContent(text, line))));
  return parsed;
}

bool ReadWholeFile(const std::string& native, std::string* bytes) {
  int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bytes->clear();
  char buffer[8192];
  for (;;) {
    ssize_t count = ::read(fd, buffer, sizeof(buffer));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    bytes->append(buffer, static_cast<size_t>(count));
  }
  ::close(fd);
  return true;
}

bool ReadFd(int fd, std::string* bytes) {
  bytes->clear();
  if (::lseek(fd, 0, SEEK_SET) < 0) return false;
  char buffer[8192];
  for (;;) {
    ssize_t count = ::read(fd, buffer, sizeof(buffer));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return false;
    if (count == 0) return true;
    bytes->append(buffer, static_cast<size_t>(count));
  }
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t count = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    done += static_cast<size_t>(count);
  }
  return true;
}

std::wstring StripQuotes(const std::wstring& value) {
  if (value.size() >= 2 && (value[0] == L'"' || value[0] == L'\'') && value.back() == value[0])
    return value.substr(1, value.size() - 2);
  return value;
}

// The value of `key` in `section` (quotes removed); false when the file, the
// section or the key is missing, or the key has no "=".
bool LookUp(const std::wstring& section, const std::wstring& key, const std::wstring& fileName,
            std::wstring* result) {
  std::string bytes;
  if (!ReadWholeFile(platform::ToNativePath(fileName), &bytes)) return false;
  IniText text = MakeText(std::move(bytes));
  bool inSection = section.empty();  // keys before any header belong to ""
  bool seenSection = inSection;
  for (const ParsedLine& line : ParseAll(text)) {
    if (line.kind == LineKind::kSection) {
      if (seenSection && inSection) break;  // only the first section of that name counts
      inSection = SameName(line.name, section);
      seenSection = seenSection || inSection;
      continue;
    }
    if (!inSection || line.kind != LineKind::kKey || !SameName(line.name, key)) continue;
    if (!line.hasValue) return false;
    *result = StripQuotes(line.value);
    return true;
  }
  return false;
}

DWORD CopyValue(const std::wstring& value, wchar_t* buffer, DWORD size) {
  size_t length = value.size() < size - 1 ? value.size() : size - 1;
  std::memcpy(buffer, value.data(), length * sizeof(wchar_t));
  buffer[length] = L'\0';
  return static_cast<DWORD>(length);
}

// The default as Windows copies it: trailing blanks removed.
std::wstring DefaultOf(const wchar_t* defaultValue) {
  std::wstring value = defaultValue ? defaultValue : L"";
  while (!value.empty() && value.back() == L' ') value.pop_back();
  return value;
}

std::wstring WideFromAnsi(const char* text) { return platform::WideFromGbk(text); }

// The file content with `key` set to `value` in `section`.
std::string Edit(const IniText* text, const std::wstring& section, const std::wstring& key,
                 const std::wstring& value) {
  std::vector<ParsedLine> parsed = ParseAll(*text);
  const std::string& bytes = text->bytes;
  // The file's own line break: that of its first line, else "\n".
  std::string lineBreak = "\n";
  if (!text->lines.empty()) {
    const RawLine& first = text->lines.front();
    if (first.next > first.end) lineBreak = bytes.substr(first.end, first.next - first.end);
  }
  size_t header = SIZE_MAX;  // index of the section's header line
  size_t sectionEnd = text->lines.size();  // index of the line after the section
  for (size_t i = 0; i < parsed.size(); ++i) {
    if (parsed[i].kind != LineKind::kSection) continue;
    if (header != SIZE_MAX) {
      sectionEnd = i;
      break;
    }
    if (SameName(parsed[i].name, section)) header = i;
  }
  auto whole = [&](size_t i) {
    return bytes.substr(text->lines[i].begin, text->lines[i].next - text->lines[i].begin);
  };
  auto emitRange = [&](size_t from, size_t to, std::string* target) {
    for (size_t i = from; i < to; ++i) *target += whole(i);
  };
  auto ensureBreak = [&](std::string* target) {
    if (!target->empty() && target->back() != '\n') *target += lineBreak;
  };
  std::string result(bytes, 0, text->bodyStart);
  std::string* out = &result;

  if (header == SIZE_MAX) {
    emitRange(0, text->lines.size(), out);
    ensureBreak(out);
    *out += Encode(*text, L"[" + section + L"]") + lineBreak;
    *out += Encode(*text, key + L"=" + value) + lineBreak;
    return result;
  }
  size_t found = SIZE_MAX;
  size_t lastKey = header;
  for (size_t i = header + 1; i < sectionEnd; ++i) {
    if (parsed[i].kind != LineKind::kKey) continue;
    lastKey = i;
    if (found == SIZE_MAX && SameName(parsed[i].name, key)) found = i;
  }
  if (found != SIZE_MAX) {
    emitRange(0, found, out);
    // Keep the key as it is written; the value follows the '='.
    std::string raw = RawContent(*text, text->lines[found]);
    std::string rawKey = raw.substr(0, raw.find('='));
    size_t b = rawKey.find_first_not_of(" \t");
    size_t e = rawKey.find_last_not_of(" \t");
    rawKey = b == std::string::npos ? std::string() : rawKey.substr(b, e - b + 1);
    const RawLine& line = text->lines[found];
    *out += rawKey + "=" + Encode(*text, value) + bytes.substr(line.end, line.next - line.end);
    emitRange(found + 1, text->lines.size(), out);
    return result;
  }
  emitRange(0, lastKey + 1, out);
  ensureBreak(out);
  *out += Encode(*text, key + L"=" + value) + lineBreak;
  emitRange(lastKey + 1, text->lines.size(), out);
  return result;
}

// Opens and locks the ini file that `native` names now, creating it when
// missing. Returns the descriptor (and whether this call created the file),
// or -1 with *error set.
int OpenLocked(const std::string& native, bool* created, DWORD* error) {
  *created = false;
  for (;;) {
    int fd = ::open(native.c_str(), O_RDWR | O_CLOEXEC);
    bool madeNow = false;
    if (fd < 0 && errno == ENOENT) {
      fd = ::open(native.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0 && errno == EEXIST) continue;
      madeNow = fd >= 0;
    }
    if (fd < 0) {
      int err = errno;
      *error = err == ENOENT || err == ENOTDIR ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED;
      return -1;
    }
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) break;
    }
    struct stat locked;
    struct stat current;
    if (::fstat(fd, &locked) == 0 && ::stat(native.c_str(), &current) == 0 &&
        locked.st_dev == current.st_dev && locked.st_ino == current.st_ino) {
      *created = madeNow;
      return fd;
    }
    ::close(fd);  // replaced (or removed) while we waited: lock the new file
  }
}

// The path that a write should replace: symbolic links are followed, so a
// linked ini file stays linked.
std::string ResolveTarget(const std::string& native) {
  char* resolved = ::realpath(native.c_str(), nullptr);
  if (!resolved) return native;
  std::string result(resolved);
  std::free(resolved);
  return result;
}

}  // namespace

BOOL WritePrivateProfileStringW(const wchar_t* section, const wchar_t* key, const wchar_t* value,
                                const wchar_t* fileName) {
  if (!fileName || !section || !key || !value) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string native = ResolveTarget(platform::ToNativePath(fileName));
  bool created = false;
  DWORD error = ERROR_SUCCESS;
  int fd = OpenLocked(native, &created, &error);
  if (fd < 0) {
    SetLastError(error);
    return FALSE;
  }
  std::string bytes;
  if (!ReadFd(fd, &bytes)) {
    ::close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  IniText text = MakeText(std::move(bytes));
  const std::string updated = Edit(&text, section, key, value);
  struct stat st;
  ::fstat(fd, &st);
  std::string temporary = native + ".XXXXXX";
  std::vector<char> name(temporary.begin(), temporary.end());
  name.push_back('\0');
  int out = ::mkostemp(name.data(), O_CLOEXEC);
  bool ok = out >= 0;
  if (ok) {
    ok = WriteAll(out, updated);
    if (::fchown(out, st.st_uid, st.st_gid) != 0) {
      // Not owner of the old file's owner: the new file stays ours.
    }
    ok = ok && ::fchmod(out, st.st_mode & 07777) == 0;
    ok = ok && ::fsync(out) == 0;
    ok = ::close(out) == 0 && ok;
    ok = ok && ::rename(name.data(), native.c_str()) == 0;
    if (!ok) ::unlink(name.data());
  }
  if (!ok && created) ::unlink(native.c_str());
  ::close(fd);
  if (!ok) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return TRUE;
}

DWORD GetPrivateProfileStringW(const wchar_t* section, const wchar_t* key,
                               const wchar_t* defaultValue, wchar_t* buffer, DWORD size,
                               const wchar_t* fileName) {
  if (!buffer || size == 0) return 0;
  std::wstring result;
  if (!section || !key || !fileName || !LookUp(section, key, fileName, &result))
    result = DefaultOf(defaultValue);
  return CopyValue(result, buffer, size);
}

DWORD GetPrivateProfileStringA(const char* section, const char* key, const char* defaultValue,
                               char* buffer, DWORD size, const char* fileName) {
  if (!buffer || size == 0) return 0;
  std::wstring result;
  if (!section || !key || !fileName ||
      !LookUp(WideFromAnsi(section), WideFromAnsi(key), WideFromAnsi(fileName), &result)) {
    result = DefaultOf(defaultValue ? WideFromAnsi(defaultValue).c_str() : nullptr);
  }
  const std::string bytes = platform::GbkFromWide(result);
  size_t length = bytes.size() < size - 1 ? bytes.size() : size - 1;
  std::memcpy(buffer, bytes.data(), length);
  buffer[length] = '\0';
  return static_cast<DWORD>(length);
}

UINT GetPrivateProfileIntW(const wchar_t* section, const wchar_t* key, INT defaultValue,
                           const wchar_t* fileName) {
  std::wstring value;
  if (!section || !key || !fileName || !LookUp(section, key, fileName, &value) || value.empty())
    return static_cast<UINT>(defaultValue);
  // The number the text begins with: sign, then 0x hex or decimal digits.
  size_t i = 0;
  while (i < value.size() && IsBlank(value[i])) ++i;
  bool negative = false;
  if (i < value.size() && (value[i] == L'-' || value[i] == L'+')) negative = value[i++] == L'-';
  unsigned base = 10;
  if (i + 1 < value.size() && value[i] == L'0' && (value[i + 1] == L'x' || value[i + 1] == L'X')) {
    base = 16;
    i += 2;
  }
  uint32_t number = 0;
  for (; i < value.size(); ++i) {
    wchar_t c = value[i];
    unsigned digit;
    if (c >= L'0' && c <= L'9') {
      digit = static_cast<unsigned>(c - L'0');
    } else if (base == 16 && c >= L'a' && c <= L'f') {
      digit = static_cast<unsigned>(c - L'a' + 10);
    } else if (base == 16 && c >= L'A' && c <= L'F') {
      digit = static_cast<unsigned>(c - L'A' + 10);
    } else {
      break;
    }
    number = number * base + digit;  // wraps as the 32-bit Windows result does
  }
  return negative ? 0u - number : number;
}
