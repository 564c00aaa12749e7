/*
 * Writes the log-line prefix field by field with its own decimal writer, so no printf, locale or
 * allocation is involved; each AppendNumber call returns the advanced pointer that the next write
 * continues from.
 */
#include "framework/LinePrefix.h"

namespace {

// The value in decimal, zero-padded to `width` digits.
char* AppendNumber(char* out, unsigned value, int width) {
  if (width == 2 && value < 100) {  // most fields
    out[0] = static_cast<char>('0' + value / 10);
    out[1] = static_cast<char>('0' + value % 10);
    return out + 2;
  }
  char digits[10];
  int count = 0;
  // Digits are collected least significant first, padded with zeros, then copied out reversed: 7
  // at width 3 gives 007, and 123456 at width 5 keeps all six digits.
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count < width) digits[count++] = '0';
  while (count > 0) *out++ = digits[--count];
  return out;
}

}  // namespace

size_t FormatLinePrefix(char* out, const SYSTEMTIME& time, bool withMilliseconds, DWORD threadId) {
  char* p = out;
  *p++ = '[';
  p = AppendNumber(p, time.wYear, 4);
  *p++ = '-';
  p = AppendNumber(p, time.wMonth, 2);
  *p++ = '-';
  p = AppendNumber(p, time.wDay, 2);
  *p++ = ' ';
  p = AppendNumber(p, time.wHour, 2);
  *p++ = ':';
  p = AppendNumber(p, time.wMinute, 2);
  *p++ = ':';
  p = AppendNumber(p, time.wSecond, 2);
  if (withMilliseconds) {
    *p++ = ' ';
    p = AppendNumber(p, time.wMilliseconds, 3);
  }
  *p++ = ']';
  *p++ = '[';
  p = AppendNumber(p, threadId, 5);
  *p++ = ']';
  *p++ = ' ';
  return static_cast<size_t>(p - out);
}
