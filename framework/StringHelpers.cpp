/*
 * Wraps the C runtime's printf family and character classes and the platform converters. Narrow
 * formatting measures the text first and then writes it; wide formatting, which cannot measure,
 * retries into growing buffers. The code-page conversions turn an empty result into one space,
 * while UTF-8 output passes through as is.
 */
#include "framework/StringHelpers.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cctype>
#include <cwchar>
#include <cwctype>
#include <memory>

#include "platform/TextConvert.h"

namespace {

// Formats of up to this many characters (terminator included) use the stack.
constexpr int kStackFormatChars = 1024;
// Upper bound of a wide text; a format that still does not fit fails.
constexpr size_t kMaxWideFormatChars = 16u * 1024u * 1024u;

std::string VFormatA(const char* format, va_list args) {
  if (format == nullptr) return std::string();
  va_list measure;
  // vsnprintf consumes the va_list, so the measuring pass works on a copy and args stays usable
  // for the real write.
  va_copy(measure, args);
  const int n = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  // Zero covers an empty result and a negative value a formatting error; both give an empty text.
  if (n <= 0) return std::string();
  const size_t needed = static_cast<size_t>(n) + 1;
  // Texts of up to 1022 characters use the stack buffer; longer ones get a heap buffer one
  // character larger than needed.
  if (needed <= kStackFormatChars - 1) {
    char buffer[kStackFormatChars];
    const int r = std::vsnprintf(buffer, sizeof(buffer), format, args);
    return r > 0 ? std::string(buffer, static_cast<size_t>(r)) : std::string();
  }
  std::unique_ptr<char[]> heap(new char[needed + 1]);
  const int r = std::vsnprintf(heap.get(), needed + 1, format, args);
  return r > 0 ? std::string(heap.get(), static_cast<size_t>(r)) : std::string();
}

// One vswprintf attempt into `size` characters: the length, or -1 when the
// text did not fit, or -2 on a formatting error (errno EILSEQ: an argument
// that cannot be converted), which no bigger buffer mends.
int TryVFormatW(wchar_t* buffer, size_t size, const wchar_t* format, va_list args) {
  va_list attempt;
  // Each attempt copies args, since VFormatW passes the same list to several attempts.
  va_copy(attempt, args);
  errno = 0;
  const int r = std::vswprintf(buffer, size, format, attempt);
  const int error = errno;
  va_end(attempt);
  // A text that fills the buffer to its last character counts as not fitting: with size 1024, a
  // 1023-character result gives -1 and is retried larger.
  if (r >= 0 && static_cast<size_t>(r) + 1 < size) return r;
  return error == EILSEQ ? -2 : -1;
}

// vswprintf cannot measure, so the buffer grows until the text fits.
std::wstring VFormatW(const wchar_t* format, va_list args) {
  if (format == nullptr) return std::wstring();
  wchar_t buffer[kStackFormatChars];
  int r = TryVFormatW(buffer, kStackFormatChars, format, args);
  if (r >= 0) return std::wstring(buffer, static_cast<size_t>(r));
  // Sizes grow fourfold from 4096 to 16777216 characters, seven attempts at most; a -2, or passing
  // the bound, ends the loop with an empty text.
  for (size_t size = kStackFormatChars * 4; r == -1 && size <= kMaxWideFormatChars; size *= 4) {
    std::unique_ptr<wchar_t[]> heap(new wchar_t[size]);
    r = TryVFormatW(heap.get(), size, format, args);
    if (r >= 0) return std::wstring(heap.get(), static_cast<size_t>(r));
  }
  return std::wstring();
}

template <typename Text>
Text ReplaceAll(Text& text, const Text& search, const Text& replacement) {
  // An empty search would match at every position without moving; the text comes back unchanged.
  if (search.empty()) return text;
  size_t pos = 0;
  while ((pos = text.find(search, pos)) != Text::npos) {
    text.replace(pos, search.size(), replacement);
    // Skipping past the inserted text keeps a replacement that contains the search from matching
    // again: a to aa in aa gives aaaa.
    pos += replacement.size();
  }
  return text;
}

bool IsTrimmed(wchar_t c) { return c == L' ' || c == L'\r' || c == L'\n'; }

}  // namespace

std::string Int64ToStringA(int64_t value) {
  char buffer[64];
  // 64 bytes hold any %lld of a 64-bit value, at most 20 characters with the sign.
  std::snprintf(buffer, sizeof(buffer), "%lld", static_cast<long long>(value));
  return buffer;
}

std::wstring Int64ToStringW(int64_t value) {
  wchar_t buffer[64];
  std::swprintf(buffer, 64, L"%lld", static_cast<long long>(value));
  return buffer;
}

std::string IntToStringA(int32_t value) { return Int64ToStringA(value); }

std::wstring IntToStringW(int32_t value) { return Int64ToStringW(value); }

std::string UnicodeToAnsi(const std::wstring& text) {
  const std::string result = platform::GbkFromWide(text);
  // An empty result, from an empty source or a failed conversion alike, becomes one space.
  return result.empty() ? " " : result;
}

std::wstring AnsiToUnicode(const std::string& text) {
  const std::wstring result = platform::WideFromGbk(text);
  return result.empty() ? L" " : result;
}

std::string WStringToString(const std::wstring& text) { return UnicodeToAnsi(text); }

std::wstring StringToWString(const std::string& text) { return AnsiToUnicode(text); }

std::wstring CharPtrToString(const char* text) {
  if (text == nullptr) return std::wstring();
  return StringToWString(text);
}

std::string WStringToUtf8(const std::wstring& text) { return platform::Utf8FromWide(text); }

std::string FormatStringA(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string result = VFormatA(format, args);
  va_end(args);
  return result;
}

std::wstring FormatStringW(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::wstring result = VFormatW(format, args);
  va_end(args);
  return result;
}

void SplitString(const std::wstring& text, const std::wstring& delimiter,
                 std::vector<std::wstring>& pieces) {
  if (text.empty()) return;
  // An empty delimiter gives the whole text as one piece rather than splitting per character.
  if (delimiter.empty()) {
    pieces.push_back(text);
    return;
  }
  size_t start = 0;
  size_t pos;
  while ((pos = text.find(delimiter, start)) != std::wstring::npos) {
    pieces.push_back(text.substr(start, pos - start));
    start = pos + delimiter.size();
  }
  // The rest after the last delimiter is always added, so a trailing delimiter yields a final
  // empty piece.
  pieces.push_back(text.substr(start));
}

std::string ToLowerA(const std::string& text) {
  std::string result(text);
  // The cast to unsigned char keeps code-page bytes above 127 from reaching tolower as negative
  // values.
  for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return result;
}

std::string ToUpperA(const std::string& text) {
  std::string result(text);
  for (char& c : result) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return result;
}

std::wstring ToLowerW(const std::wstring& text) {
  std::wstring result(text);
  for (wchar_t& c : result) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return result;
}

std::wstring TrimLeft(const std::wstring& text) {
  size_t start = 0;
  while (start < text.size() && IsTrimmed(text[start])) ++start;
  return text.substr(start);
}

std::wstring TrimRight(const std::wstring& text) {
  size_t end = text.size();
  while (end > 0 && IsTrimmed(text[end - 1])) --end;
  return text.substr(0, end);
}

std::wstring Trim(const std::wstring& text) { return TrimLeft(TrimRight(text)); }

std::wstring ReplaceAllW(std::wstring& text, const std::wstring& search,
                         const std::wstring& replacement) {
  return ReplaceAll(text, search, replacement);
}

std::string ReplaceAllA(std::string& text, const std::string& search,
                        const std::string& replacement) {
  return ReplaceAll(text, search, replacement);
}

int FindSubstring(const std::wstring& text, const std::wstring& token, int start) {
  // A start equal to the length is allowed: an empty token then gives that length, any other token
  // -1.
  if (start < 0 || static_cast<size_t>(start) > text.size()) return -1;
  const size_t pos = text.find(token, static_cast<size_t>(start));
  return pos == std::wstring::npos ? -1 : static_cast<int>(pos);
}
