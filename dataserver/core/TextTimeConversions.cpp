// Text and time conversions; see the header for the contracts.
#include "dataserver/core/TextTimeConversions.h"

#include <cstdio>
#include <cstring>

#include "platform/TextConvert.h"
#include "platform/WinTime.h"

namespace {

// mktime as the programs' runtime has it: fields normalised, daylight saving
// off, and -1 for a time outside 1970-01-01 00:00:00 to 3000-12-31 23:59:59.
time_t LocalMktime(struct tm* fields) {
  // tm_isdst 0 makes mktime take the fields as standard time, never adding daylight saving.
  fields->tm_isdst = 0;
  time_t value = std::mktime(fields);
  // The year is tested after mktime normalises the fields, so month 13 of 3000 gives -1; a
  // negative value also covers times before 1970.
  if (value < 0 || fields->tm_year + 1900 > 3000) return static_cast<time_t>(-1);
  return value;
}

}  // namespace

// 0x59 gives 5 x 10 + 9 = 59; 0xFF gives 165.
int BcdByte(uint8_t value) { return (value >> 4) * 10 + (value & 0x0F); }

int BcdTimeToFields(const uint8_t* bcd, SYSTEMTIME* time) {
  time->wYear = static_cast<WORD>(2000 + BcdByte(bcd[0]));
  time->wMonth = static_cast<WORD>(BcdByte(bcd[1]));
  time->wDay = static_cast<WORD>(BcdByte(bcd[2]));
  time->wHour = static_cast<WORD>(BcdByte(bcd[3]));
  time->wMinute = static_cast<WORD>(BcdByte(bcd[4]));
  time->wSecond = static_cast<WORD>(BcdByte(bcd[5]));
  return 1;
}

int BcdTimeToString(const uint8_t* bcd, char* text) {
  if (text == nullptr) return 0;
  // Fields of non-BCD bytes may take three digits: format in full, then keep
  // what fits the caller's 20 bytes.
  char full[32];
  // Six 0xFF bytes give the widest text, 24 characters, within full's 32.
  std::snprintf(full, sizeof(full), "%04d-%02d-%02d %02d:%02d:%02d", 2000 + BcdByte(bcd[0]),
                BcdByte(bcd[1]), BcdByte(bcd[2]), BcdByte(bcd[3]), BcdByte(bcd[4]),
                BcdByte(bcd[5]));
  // Each field prints at least its padded width, so full holds at least 19 characters before its
  // NUL.
  std::memcpy(text, full, BCD_TIME_TEXT_SIZE - 1);
  text[BCD_TIME_TEXT_SIZE - 1] = '\0';
  return 1;
}

int TimeStringToMinutes(const char* text, int* minutes) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  if (text != nullptr)
    std::sscanf(text, "%04d-%02d-%02d %02d:%02d", &year, &month, &day, &hour, &minute);
  struct tm fields = {};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = 0;
  // minutes is written without a null check; whole minutes come from truncating division, so 119
  // seconds give 1.
  int64_t seconds = static_cast<int64_t>(LocalMktime(&fields));
  *minutes = static_cast<int>(seconds / 60);
  return 1;
}

time_t PackedTimeToTime(PackedDateTime packed) {
  struct tm fields = {};
  // Year bits count from 2000 and tm_year from 1900, hence +100; a month field of 0 becomes -1,
  // which mktime normalises to December of the year before.
  fields.tm_year = static_cast<int>(packed & 0x3F) + 100;
  fields.tm_mon = static_cast<int>((packed >> 6) & 0x0F) - 1;
  fields.tm_mday = static_cast<int>((packed >> 10) & 0x1F);
  fields.tm_hour = static_cast<int>((packed >> 15) & 0x1F);
  fields.tm_min = static_cast<int>((packed >> 20) & 0x3F);
  fields.tm_sec = static_cast<int>((packed >> 26) & 0x3F);
  return LocalMktime(&fields);
}

// text must hold 20 bytes: the year writes four digits, and each field is followed by a separator,
// the last of which is the NUL.
size_t PackedTimeToText(PackedDateTime packed, char* text) {
  // Every field fits its digits: year 2000-2063, the others below 100.
  const unsigned fields[6] = {(packed & 0x3F) + 2000u,   (packed >> 6) & 0x0F,
                              (packed >> 10) & 0x1F,     (packed >> 15) & 0x1F,
                              (packed >> 20) & 0x3F,     (packed >> 26) & 0x3F};
  const char separators[6] = {'-', '-', ' ', ':', ':', '\0'};
  char* at = text;
  for (int i = 0; i < 6; ++i) {
    unsigned value = fields[i];
    if (i == 0) {
      *at++ = static_cast<char>('0' + value / 1000);
      *at++ = static_cast<char>('0' + value / 100 % 10);
      value %= 100;
    }
    *at++ = static_cast<char>('0' + value / 10);
    *at++ = static_cast<char>('0' + value % 10);
    *at++ = separators[i];
  }
  // 20 bytes are written and the final NUL is not counted, giving 19.
  return static_cast<size_t>(at - text - 1);
}

std::string PackedTimeToString(PackedDateTime packed) {
  char text[PACKED_TIME_TEXT_SIZE];
  return std::string(text, PackedTimeToText(packed, text));
}

std::string LocalTimeText() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  char text[64];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d", now.wYear, now.wMonth,
                now.wDay, now.wHour, now.wMinute, now.wSecond);
  return text;
}

std::wstring AnsiToWide(const char* text) {
  if (text == nullptr) return std::wstring();
  return platform::WideFromGbk(text);
}

bool WideToUtf8(std::string& out, const std::wstring& wide) {
  // The text ends at its first NUL, as a C string does.
  out = platform::Utf8FromWide(wide.substr(0, wide.find(L'\0')));
  return true;
}

int AnsiToUtf8(std::string& out, const std::string& ansi) {
  // c_str hands over a C text, so any bytes after an embedded NUL in ansi are dropped.
  WideToUtf8(out, AnsiToWide(ansi.c_str()));
  return 1;
}

int StoredTextToUtf8(std::string& out, const std::string& text) {
  if (platform::IsValidUtf8(text)) {
    out = text;
    return 1;
  }
  return AnsiToUtf8(out, text);
}

std::string StoredTextToUtf8(const char* text) {
  std::string out;
  if (text != nullptr) StoredTextToUtf8(out, std::string(text));
  return out;
}

size_t GbkPrefixLength(const char* text, size_t limit) {
  if (text == nullptr) return 0;
  size_t length = 0;
  while (length < limit && text[length] != '\0') {
    unsigned char lead = static_cast<unsigned char>(text[length]);
    // A lead byte right before the NUL counts as a single byte rather than half of a pair.
    bool doubleByte = lead >= 0x81 && lead <= 0xFE && text[length + 1] != '\0';
    size_t step = doubleByte ? 2 : 1;
    // Example: limit 29 with 28 ASCII bytes then a double-byte character gives step 2, and 30 >
    // 29, so the result stays 28.
    if (length + step > limit) break;
    length += step;
  }
  return length;
}

void SafeCopy30(char* field, const char* text) {
  // field needs 30 bytes: at most 29 are copied, and the NUL goes at index 29 at the latest.
  const size_t length = GbkPrefixLength(text, 29);
  if (length > 0) std::memcpy(field, text, length);
  field[length] = '\0';
}
