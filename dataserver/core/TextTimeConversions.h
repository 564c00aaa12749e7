// Text and time conversions shared by the device-message processors and the
// storage code: the 6-byte BCD time of JT/T 808 and JT/T 905 bodies, the
// 32-bit PackedDateTime of the platform's own records, minute-precision time
// texts, the GBK -> UTF-8 conversion that every text bound for MongoDB takes,
// and the bounded copy into 30-byte plate fields.
// Stateless; every function is safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "platform/WinTypes.h"

// Bits 0-5 year - 2000, 6-9 month, 10-14 day, 15-19 hour, 20-25 minute,
// 26-31 second.
typedef uint32_t PackedDateTime;

// Size of the text that BcdTimeToString writes, NUL included.
constexpr size_t BCD_TIME_TEXT_SIZE = 20;

// The number of one BCD byte: 10 x its high nibble + its low nibble, without
// a digit check (so 0x1A gives 20).
int BcdByte(uint8_t value);

// Sets year (2000 + YY), month, day, hour, minute and second from the six BCD
// bytes YY MM DD hh mm ss; day of week and milliseconds are left as they
// were. No digit check is made. Returns 1.
int BcdTimeToFields(const uint8_t* bcd, SYSTEMTIME* time);

// Writes "yyyy-mm-dd hh:mi:ss" of the six BCD bytes into text, which holds
// BCD_TIME_TEXT_SIZE bytes; returns 1, or 0 for a null text. Bytes that are
// not BCD give fields of three digits: the text is then cut so that it never
// runs past those 20 bytes.
int BcdTimeToString(const uint8_t* bcd, char* text);

// Reads "yyyy-mm-dd hh:mi" (fields that do not match count as 0) as local
// time and stores the whole minutes since 1970 in *minutes. Times that the
// calendar cannot hold (before 1970 or after 3000) count as -1 seconds, so
// they give 0 minutes. Returns 1.
int TimeStringToMinutes(const char* text, int* minutes);

// Seconds since 1970 of the packed fields taken as local time.
time_t PackedTimeToTime(PackedDateTime packed);

// "yyyy-mm-dd hh:mi:ss" of the packed fields, taken as they come.
std::string PackedTimeToString(PackedDateTime packed);
// The same text written into `text` (PACKED_TIME_TEXT_SIZE bytes, NUL
// included) without allocating; returns its length, 19.
constexpr size_t PACKED_TIME_TEXT_SIZE = 20;
size_t PackedTimeToText(PackedDateTime packed, char* text);

// The local time now as "yyyy-mm-dd hh:mi:ss" (GetLocalTime): the create
// time of documents.
std::string LocalTimeText();

// System code page (GBK) text to wide text; bytes that are no GBK become
// '?'. Empty for a null text.
std::wstring AnsiToWide(const char* text);

// Wide text, up to its first NUL, to UTF-8 (code points UTF-8 cannot hold
// become U+FFFD). Replaces out and returns true.
bool WideToUtf8(std::string& out, const std::wstring& wide);

// GBK text to UTF-8 through AnsiToWide and WideToUtf8. Returns 1.
int AnsiToUtf8(std::string& out, const std::string& ansi);

// A device text that the system stores without conversion (alarm
// descriptions, driver names and numbers) as UTF-8 for a document: valid
// UTF-8 stays as it is, anything else is taken as GBK and converted, so a
// document never carries bytes that a MongoDB server refuses. Returns 1.
int StoredTextToUtf8(std::string& out, const std::string& text);
// The same rule for a C text, such as a device number, as the result (empty
// for a null text): what documents and the selectors that find them again
// hold, so that both spell a device alike.
std::string StoredTextToUtf8(const char* text);

// Bytes of the longest prefix of a GBK text, at most `limit` bytes, that
// does not end inside a double-byte character (0 for a null text).
size_t GbkPrefixLength(const char* text, size_t limit);

// Copies text with its NUL into a 30-byte field. Longer texts are cut to at
// most 29 bytes, never inside a GBK double-byte character; a null text
// leaves an empty field.
void SafeCopy30(char* field, const char* text);
