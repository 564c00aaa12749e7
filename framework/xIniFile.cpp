/*
 * Reads and writes values of one ini file through the Windows private-profile functions. Each call
 * passes the stored path, so nothing is cached and every call goes to the file.
 */
#include "framework/xIniFile.h"

#include <cstdio>
#include <utility>

#include "framework/StringHelpers.h"
#include "platform/WinProfile.h"

namespace {

constexpr DWORD kValueChars = 260;
constexpr DWORD kValueSize = 259;  // the size given to the read: values keep 258 characters

}  // namespace

xIniFile::xIniFile(std::wstring path) : m_strPath(std::move(path)) {}

std::wstring xIniFile::ReadString(std::wstring section, std::wstring key,
                                  std::wstring defaultValue) {
  // The wide buffer holds one more character than the size passed to the read, and the zero fill
  // guarantees it stays terminated.
  wchar_t value[kValueChars] = {};
  GetPrivateProfileStringW(section.c_str(), key.c_str(), defaultValue.c_str(), value, kValueSize,
                           m_strPath.c_str());
  return value;
}

std::string xIniFile::ReadStringA(std::string section, std::string key,
                                  std::string defaultValue) {
  // The narrow calls need the path in the system code page, so it is converted on each read.
  const std::string path = WStringToString(m_strPath);
  char value[kValueSize] = {};
  GetPrivateProfileStringA(section.c_str(), key.c_str(), defaultValue.c_str(), value, kValueSize,
                           path.c_str());
  return value;
}

int32_t xIniFile::ReadInt(std::wstring section, std::wstring key, int32_t defaultValue) {
  // GetPrivateProfileIntW returns a UINT; the cast gives the caller a signed value.
  return static_cast<int32_t>(
      GetPrivateProfileIntW(section.c_str(), key.c_str(), defaultValue, m_strPath.c_str()));
}

bool xIniFile::ReadBool(std::wstring section, std::wstring key, bool defaultValue) {
  // Only the exact result 1 counts as true. A default of true becomes 1, so a missing key reads as
  // true.
  return GetPrivateProfileIntW(section.c_str(), key.c_str(), defaultValue ? 1 : 0,
                               m_strPath.c_str()) == 1;
}

void xIniFile::WriteString(std::wstring section, std::wstring key, std::wstring value) {
  if (!WritePrivateProfileStringW(section.c_str(), key.c_str(), value.c_str(),
                                  m_strPath.c_str())) {
    std::printf("Failed\n");
  }
}

void xIniFile::WriteInt(std::wstring section, std::wstring key, int32_t value) {
  // The number is stored as its decimal text, the form ReadInt parses back.
  WritePrivateProfileStringW(section.c_str(), key.c_str(), IntToStringW(value).c_str(),
                             m_strPath.c_str());
}

void xIniFile::WriteBool(std::wstring section, std::wstring key, bool value) {
  WritePrivateProfileStringW(section.c_str(), key.c_str(), value ? L"1" : L"0",
                             m_strPath.c_str());
}
