// One FindFirstFileW search: a pattern "dir\name" whose last component may
// hold '*' and '?'. A directory listing yields "." and ".." first, then the
// directory's entries as readdir gives them, each filtered by the pattern
// with the Windows rules ("*.*" matches every name, "x.*" also matches "x",
// "x." matches "x"). A pattern without wildcards yields that one entry.
// Entries are read lazily, so large directories cost no memory. One search
// belongs to one thread at a time.
#pragma once

#include <dirent.h>

#include <memory>
#include <string>

#include "platform/HandleObject.h"
#include "platform/WinFile.h"

namespace platform {

class FindSearch : public HandleObject {
 public:
  // Starts a search and fills `data` with its first entry. nullptr with
  // *error (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ...) when nothing
  // matches.
  static std::shared_ptr<FindSearch> Start(const std::wstring& pattern, WIN32_FIND_DATAW* data,
                                           DWORD* error);

  FindSearch(std::string directory, std::wstring pattern, DIR* dir);
  ~FindSearch() override;

  // The next matching entry; false at the end.
  bool Next(WIN32_FIND_DATAW* data);

  // Windows wildcard matching of one name.
  static bool Matches(const std::wstring& pattern, const std::wstring& name);

 private:
  bool Emit(const std::string& name, WIN32_FIND_DATAW* data);

  std::string directory_;
  std::wstring pattern_;
  DIR* dir_;  // null for a single-entry search and at the end
  int nextDot_ = 0;
};

}  // namespace platform
