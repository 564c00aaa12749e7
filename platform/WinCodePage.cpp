// MultiByteToWideChar and WideCharToMultiByte over the conversions of
// TextConvert: the Win32 argument checks, the -1 length that takes the
// terminator along, measuring with a zero size, and ERROR_INSUFFICIENT_BUFFER.
#include "platform/WinCodePage.h"

#include <cstring>
#include <string>

#include "platform/TextConvert.h"

namespace {

enum class Encoding { kUtf8, kGbk, kUnknown };

// CP_ACP and CP_GBK both select GBK; any other page, 1252 for one, gives kUnknown, which both
// converters reject with ERROR_INVALID_PARAMETER before reading the source.
Encoding EncodingOf(UINT codePage) {
  switch (codePage) {
    case CP_UTF8:
      return Encoding::kUtf8;
    case CP_ACP:
    case CP_GBK:
      return Encoding::kGbk;
    default:
      return Encoding::kUnknown;
  }
}

// The default character as Windows takes it: one character of the code
// page, so one byte, or two when the first is a GBK lead byte.
std::string DefaultCharOf(const char* defaultChar) {
  // A null or empty default character falls back to "?".
  if (!defaultChar || defaultChar[0] == '\0') return "?";
  unsigned char lead = static_cast<unsigned char>(defaultChar[0]);
  // Only a lead byte in 0x81..0xFE followed by a non-NUL byte takes two bytes; "AB" gives "A",
  // since 0x41 is below the lead range.
  if (lead >= 0x81 && lead <= 0xFE && defaultChar[1] != '\0') return std::string(defaultChar, 2);
  return std::string(defaultChar, 1);
}

}  // namespace

int MultiByteToWideChar(UINT codePage, DWORD flags, const char* source, int sourceLength,
                        wchar_t* destination, int destinationSize) {
  Encoding encoding = EncodingOf(codePage);
  if (!source || sourceLength == 0 || sourceLength < -1 || destinationSize < 0 ||
      (destinationSize > 0 && !destination) || encoding == Encoding::kUnknown) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // With -1 the terminator is counted: "abc" gives a length of 4, so the NUL goes through the
  // conversion and into the count with the text.
  size_t length = sourceLength == -1 ? std::strlen(source) + 1 : static_cast<size_t>(sourceLength);
  std::string bytes(source, length);
  std::wstring wide = encoding == Encoding::kUtf8 ? platform::WideFromUtf8(bytes)
                                                  : platform::WideFromGbk(bytes);
  // A zero size only measures, and destination may then be null; nothing is written.
  if (destinationSize == 0) return static_cast<int>(wide.size());
  // The whole text is converted before the size check, so a short buffer receives nothing at all,
  // not a truncated prefix.
  if (wide.size() > static_cast<size_t>(destinationSize)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // No terminator is appended; the output has one only when the source length included it.
  std::memcpy(destination, wide.data(), wide.size() * sizeof(wchar_t));
  return static_cast<int>(wide.size());
}

int WideCharToMultiByte(UINT codePage, DWORD flags, const wchar_t* source, int sourceLength,
                        char* destination, int destinationSize, const char* defaultChar,
                        BOOL* usedDefaultChar) {
  Encoding encoding = EncodingOf(codePage);
  if (!source || sourceLength == 0 || sourceLength < -1 || destinationSize < 0 ||
      (destinationSize > 0 && !destination) || encoding == Encoding::kUnknown) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // As on Windows, UTF-8 has no default character.
  if (encoding == Encoding::kUtf8 && (defaultChar || usedDefaultChar)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t length = sourceLength == -1 ? std::wcslen(source) + 1 : static_cast<size_t>(sourceLength);
  std::wstring wide(source, length);
  std::string bytes;
  if (encoding == Encoding::kUtf8) {
    bytes = platform::Utf8FromWide(wide);
  } else {
    bool replaced = false;
    bytes = platform::GbkFromWide(wide, DefaultCharOf(defaultChar), &replaced);
    // usedDefaultChar is written only on the GBK path; on UTF-8 it must be null, as checked above.
    if (usedDefaultChar) *usedDefaultChar = replaced ? TRUE : FALSE;
  }
  if (destinationSize == 0) return static_cast<int>(bytes.size());
  if (bytes.size() > static_cast<size_t>(destinationSize)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(destination, bytes.data(), bytes.size());
  return static_cast<int>(bytes.size());
}
