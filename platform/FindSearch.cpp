#include "platform/FindSearch.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/NativeFileInfo.h"
#include "platform/TextConvert.h"
#include "platform/WinPath.h"

namespace platform {
namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool HasWildcards(const std::wstring& text) { return text.find_first_of(L"*?") != std::wstring::npos; }

// '*' matches any run of characters, '?' exactly one.
bool WildMatch(const wchar_t* pattern, const wchar_t* name) {
  const wchar_t* star = nullptr;
  const wchar_t* resume = nullptr;
  while (*name) {
    if (*pattern == L'*') {
      star = pattern++;
      resume = name;
    } else if (*pattern == L'?' || *pattern == *name) {
      ++pattern;
      ++name;
    } else if (star) {
      pattern = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == L'*') ++pattern;
  return *pattern == L'\0';
}

std::string JoinNative(const std::string& directory, const std::string& name) {
  return directory == "/" ? "/" + name : directory + "/" + name;
}

// Fills `data` for the entry at `path` from `st` (what the entry points to)
// and marks a symbolic link as a reparse point, as Windows marks links and
// junctions: a walk that takes only plain directories then stays in its own
// tree instead of following links out of it or round in circles.
void FillEntry(const std::string& name, const std::string& path, const struct stat& st,
               WIN32_FIND_DATAW* data) {
  FillFindData(name, st, data);
  struct stat own;
  if (::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode))
    data->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
}

}  // namespace

std::shared_ptr<FindSearch> FindSearch::Start(const std::wstring& pattern, WIN32_FIND_DATAW* data,
                                              DWORD* error) {
  // Split "dir\name": the directory part keeps its separator ("C:\" stays
  // the drive root); "C:name" searches the root of C:.
  size_t split = std::wstring::npos;
  for (size_t i = pattern.size(); i > 0; --i) {
    if (IsSeparator(pattern[i - 1])) {
      split = i - 1;
      break;
    }
  }
  std::wstring directoryPart;
  std::wstring namePattern;
  if (split != std::wstring::npos) {
    directoryPart = pattern.substr(0, split + 1);
    namePattern = pattern.substr(split + 1);
  } else if (pattern.size() >= 2 && pattern[1] == L':') {
    directoryPart = pattern.substr(0, 2);
    namePattern = pattern.substr(2);
  } else {
    namePattern = pattern;
  }
  if (namePattern.empty()) {
    *error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  std::string directory = directoryPart.empty() ? "." : ToNativePath(directoryPart);
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();

  if (!HasWildcards(namePattern)) {
    std::string name = Utf8FromWide(namePattern);
    std::string path = JoinNative(directory, name);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      *error = Win32ErrorFromErrno(errno, path);
      return nullptr;
    }
    FillEntry(name, path, st, data);
    auto single = std::make_shared<FindSearch>(directory, namePattern, nullptr);
    single->nextDot_ = 2;  // nothing follows the one entry
    return single;
  }

  DIR* dir = ::opendir(directory.c_str());
  if (!dir) {
    int err = errno;
    *error = err == ENOENT || err == ENOTDIR ? ERROR_PATH_NOT_FOUND : Win32ErrorFromErrno(err, directory);
    return nullptr;
  }
  auto search = std::make_shared<FindSearch>(directory, namePattern, dir);
  if (!search->Next(data)) {
    *error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  return search;
}

FindSearch::FindSearch(std::string directory, std::wstring pattern, DIR* dir)
    : HandleObject(Kind::kFind), directory_(std::move(directory)), pattern_(std::move(pattern)),
      dir_(dir) {}

FindSearch::~FindSearch() {
  if (dir_) ::closedir(dir_);
}

bool FindSearch::Next(WIN32_FIND_DATAW* data) {
  while (nextDot_ < 2) {
    std::string name = nextDot_ == 0 ? "." : "..";
    ++nextDot_;
    if (Emit(name, data)) return true;
  }
  while (dir_) {
    struct dirent* entry = ::readdir(dir_);
    if (!entry) {
      ::closedir(dir_);
      dir_ = nullptr;
      break;
    }
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (Emit(name, data)) return true;
  }
  return false;
}

bool FindSearch::Matches(const std::wstring& pattern, const std::wstring& name) {
  if (pattern == L"*" || pattern == L"*.*") return true;
  if (WildMatch(pattern.c_str(), name.c_str())) return true;
  if (name.find(L'.') != std::wstring::npos) return false;
  if (pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, L".*") == 0)
    return WildMatch(pattern.substr(0, pattern.size() - 2).c_str(), name.c_str());
  if (pattern.size() >= 2 && pattern.back() == L'.')
    return WildMatch(pattern.substr(0, pattern.size() - 1).c_str(), name.c_str());
  return false;
}

bool FindSearch::Emit(const std::string& name, WIN32_FIND_DATAW* data) {
  if (!Matches(pattern_, WideFromUtf8(name))) return false;
  std::string path = JoinNative(directory_, name);
  struct stat st;
  // An entry that vanished meanwhile is skipped; a dangling link is listed.
  if (::stat(path.c_str(), &st) != 0 && ::lstat(path.c_str(), &st) != 0) return false;
  FillEntry(name, path, st, data);
  return true;
}

}  // namespace platform
