// Text helpers: number texts, code-page conversions, printf-style formatting
// into strings, splitting, case changes, trimming and replacement.
// "Narrow" texts are in the system code page (GBK) unless UTF-8 is said;
// "wide" texts are std::wstring. No function throws for bad input; each
// conversion answers the text named below on failure. All functions may be
// called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Decimal texts of signed numbers.
std::string Int64ToStringA(int64_t value);
std::wstring Int64ToStringW(int64_t value);
std::string IntToStringA(int32_t value);
std::wstring IntToStringW(int32_t value);

// Wide <-> system code page. An empty source or a failed conversion gives a
// text of one space (" " / L" "), which callers rely on.
std::string UnicodeToAnsi(const std::wstring& text);
std::wstring AnsiToUnicode(const std::string& text);
std::string WStringToString(const std::wstring& text);
std::wstring StringToWString(const std::string& text);

// A null pointer gives an empty text, otherwise StringToWString (so "" -> L" ").
std::wstring CharPtrToString(const char* text);

// Wide -> UTF-8; an empty source or a failed conversion gives an empty text.
std::string WStringToUtf8(const std::wstring& text);

// printf-style formatting of any length; a null format or an empty or failed
// result gives an empty text.
std::string FormatStringA(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::wstring FormatStringW(const wchar_t* format, ...);

// Appends the pieces of `text` between occurrences of `delimiter` to `pieces`
// (not cleared first). Empty pieces are kept: "a,,b," gives a, "", b, "".
// An empty text adds nothing.
void SplitString(const std::wstring& text, const std::wstring& delimiter,
                 std::vector<std::wstring>& pieces);

// Per-character casing of the C runtime (A-Z / a-z in the default locale).
std::string ToLowerA(const std::string& text);
std::string ToUpperA(const std::string& text);
std::wstring ToLowerW(const std::wstring& text);

// Remove leading / trailing blanks, carriage returns and line feeds; tabs stay.
std::wstring TrimLeft(const std::wstring& text);
std::wstring TrimRight(const std::wstring& text);
std::wstring Trim(const std::wstring& text);

// Replace every occurrence of `search` in `text` (in place, left to right,
// continuing after each replacement) and return the changed text.
std::wstring ReplaceAllW(std::wstring& text, const std::wstring& search,
                         const std::wstring& replacement);
std::string ReplaceAllA(std::string& text, const std::string& search,
                        const std::string& replacement);

// Position of the first `token` at or after `start`, or -1 (also for a start
// of -1 or past the end).
int FindSubstring(const std::wstring& text, const std::wstring& token, int start);
