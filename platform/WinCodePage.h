// Code-page conversions with the semantics of the Win32 functions.
// CP_ACP, the system code page, is GBK (CP936): the terminals' texts (JT/T 808
// plate numbers, taxi texts) are GBK. Wide texts are wchar_t (UTF-32 here).
// Conversions go through iconv; invalid input is replaced, never read past.
// All functions are thread-safe.
#pragma once

#include "WinTypes.h"

constexpr UINT CP_ACP = 0;
constexpr UINT CP_UTF8 = 65001;
constexpr UINT CP_GBK = 936;

// sourceLength -1: the source is NUL-terminated and the terminator is
// converted too. destinationSize 0: returns the characters needed.
// Returns the characters written (or needed); 0 on failure (SetLastError:
// ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_PARAMETER).
int MultiByteToWideChar(UINT codePage, DWORD flags, const char* source, int sourceLength,
                        wchar_t* destination, int destinationSize);
int WideCharToMultiByte(UINT codePage, DWORD flags, const wchar_t* source, int sourceLength,
                        char* destination, int destinationSize, const char* defaultChar,
                        BOOL* usedDefaultChar);
