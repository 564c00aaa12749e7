// Conversions between wide texts (UTF-32 wchar_t) and the byte encodings the
// platform layer meets: UTF-8 (native file names, most ini files) and GBK (the
// system code page). Invalid input is replaced, never read past: U+FFFD when
// decoding UTF-8, '?' when decoding GBK or encoding to GBK. Thread-safe.
#pragma once

#include <string>

namespace platform {

std::wstring WideFromUtf8(const std::string& text);
std::string Utf8FromWide(const std::wstring& text);

std::wstring WideFromGbk(const std::string& text);
std::string GbkFromWide(const std::wstring& text);
// As above; characters GBK cannot hold become `replacement`, and *replaced
// (when given) is set to true when that happened.
std::string GbkFromWide(const std::wstring& text, const std::string& replacement,
                        bool* replaced);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates
// or code points above U+10FFFF).
bool IsValidUtf8(const std::string& text);

}  // namespace platform
