// One ini file, read and written through the private-profile functions.
// Values are cut at the buffer sizes the programs were designed with (258
// characters); a missing file, section or key gives the default. Writes keep
// the rest of the file. An instance may be used from any thread; concurrent
// writers of one file are serialised by the platform's file lock.
#pragma once

#include <cstdint>
#include <string>

#include "framework/xObject.h"

class xIniFile : public xObject {
 public:
  // Full path of the file (Windows form); nothing is opened or checked.
  explicit xIniFile(std::wstring path);
  ~xIniFile() override = default;

  std::wstring ReadString(std::wstring section, std::wstring key, std::wstring defaultValue);
  // Narrow form, system code page.
  std::string ReadStringA(std::string section, std::string key, std::string defaultValue);
  // The number the value begins with; the default when the key is missing.
  int32_t ReadInt(std::wstring section, std::wstring key, int32_t defaultValue);
  // True only for a stored 1 (2, "yes" or "true" read as false).
  bool ReadBool(std::wstring section, std::wstring key, bool defaultValue);

  // Creates the file, section or key when missing; prints "Failed\n" on the
  // console when the write fails.
  void WriteString(std::wstring section, std::wstring key, std::wstring value);
  void WriteInt(std::wstring section, std::wstring key, int32_t value);
  void WriteBool(std::wstring section, std::wstring key, bool value);

 private:
  std::wstring m_strPath;
};
