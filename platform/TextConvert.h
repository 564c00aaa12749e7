// Conversions between wide texts (UTF-32 wchar_t) and the byte encodings the
// programs meet: UTF-8 (native file names, the log, most ini files) and GBK,
// in its Windows form CP936, the system code page (the terminals' texts).
// Invalid input is replaced, never read past: U+FFFD when decoding UTF-8 and
// for a code point UTF-8 cannot hold, '?' when decoding GBK or for a
// character GBK cannot hold. Thread-safe, also while global objects are
// destroyed at exit.
#pragma once

#include <string>

namespace platform {

std::wstring WideFromUtf8(const std::string& text);
std::string Utf8FromWide(const std::wstring& text);

std::wstring WideFromGbk(const std::string& text);
std::string GbkFromWide(const std::wstring& text);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates
// or code points above U+10FFFF).
bool IsValidUtf8(const std::string& text);

}  // namespace platform
