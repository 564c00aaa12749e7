// Files and directories by Windows-form path (see WinPath.h), and directory
// listings that can never lead outside the listed directory.
//
// Failures give false, null or PathKind::kMissing (errno tells the cause);
// nothing throws. Creating or removing a drive root always fails, so a missing
// drive stays missing, and a name that Windows refuses ("data:\x", "a?b") is
// never created. Names compare as the file system does (case-sensitive).
// All functions are thread-safe; one Directory object belongs to one thread at
// a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/WinTypes.h"

namespace platform {

// kOther: a FIFO, socket or device, which Windows paths never name.
enum class PathKind { kMissing, kFile, kDirectory, kOther };

// What the path names, links followed: a directory, a regular file, something
// else, or nothing.
PathKind GetPathKind(const std::wstring& path);

struct FileStatus {
  bool directory;
  uint64_t size;       // 0 for a directory
  FILETIME lastWrite;  // UTC
  // Which file it is: a rename may give its name to another, these stay.
  uint64_t device;
  uint64_t inode;
};

// The status of what the path names, links followed; false when it is missing.
bool GetFileStatus(const std::wstring& path, FileStatus* status);
// The status of an open file, whatever names it now (or none); false when it
// cannot be told (errno).
bool GetOpenFileStatus(FILE* file, FileStatus* status);

// fopen of a Windows-form path with an fopen mode ("rb", "a+", "w+"), opened
// close-on-exec; null when it cannot be opened or names no regular file. The
// open itself never blocks: a FIFO or device is refused (errno EINVAL) before
// anything is read or written.
FILE* OpenFile(const std::wstring& path, const char* mode);

// An empty regular file (mode 0644 less the umask) where nothing stands yet,
// never through a link; false when anything is there already (errno EEXIST,
// also for a dangling link) or it cannot be created (errno tells: ENOSPC,
// EDQUOT, ...). Atomic: of two callers at once, one only gets true.
bool CreateNewFile(const std::wstring& path);
// True only when nothing at all stands at the path, not even a dangling link
// (lstat fails with ENOENT); false when something does or that cannot be told.
bool IsPathAbsent(const std::wstring& path);
// The errors of a file system that has no room left for this process: no
// space or no inode left (ENOSPC), or a quota reached (EDQUOT).
bool IsNoRoomError(int error);

// Room left for this process on the file system that holds the path.
struct FreeSpace {
  uint64_t bytes;       // available to this process
  bool inodesLimited;   // false: the file system has no inode limit (it reports none)
  uint64_t inodes;      // available to this process; 0 when not limited
};
// False (errno tells) when the file system cannot be asked.
bool GetFreeSpace(const std::wstring& path, FreeSpace* space);

// One directory, whose parent must exist; false when anything is there already.
bool CreateDirectory(const std::wstring& path);
// An empty directory; false for anything else.
bool RemoveDirectory(const std::wstring& path);
// A file (or a link, never what it points to); false for a directory.
bool DeleteFile(const std::wstring& path);
// Renames a file or directory; false when the target exists (it is never
// replaced) or is on another file system.
bool RenameFile(const std::wstring& from, const std::wstring& to);
// Renames a file over the file `to` of the same file system, replacing it
// in one step (a reader finds the old file or the new one, whole); false
// when `to` is a directory or either path names none.
bool ReplaceFile(const std::wstring& from, const std::wstring& to);
// Sets the last-write time (UTC) of what the path names.
bool SetFileWriteTime(const std::wstring& path, const FILETIME& lastWrite);

// One entry of a listing.
struct DirectoryEntry {
  std::wstring name;
  bool directory;      // a directory itself; a link to one is not
  bool link;           // a symbolic link
  uint64_t size;       // of what the entry names, links followed; 0 for directories
  FILETIME lastWrite;  // ditto, UTC
};

// An open directory, held by its descriptor, so that what is done through it
// stays inside it even while the tree changes.
class Directory {
 public:
  // The directory that the path names (links on the way followed); null when
  // it is missing or no directory.
  static std::unique_ptr<Directory> Open(const std::wstring& path);
  ~Directory();
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  // The entries in file-system order, without "." and "..". Names that hold a
  // backslash, a NUL or bytes that are not UTF-8 are left out: joined to a
  // Windows-form path, they would name something else. Entries that vanish
  // while the listing is read are left out too; a dangling link is listed.
  std::vector<DirectoryEntry> List() const;

  // The directory entry `name` itself, never through a link (also not one
  // swapped in since List); null otherwise. The operations below take a plain
  // name of this directory and refuse anything else ("", ".", "..", a name
  // with a separator or a NUL).
  std::unique_ptr<Directory> OpenSubdirectory(const std::wstring& name) const;
  // Deletes the entry `name` unless it is, or points to, a directory.
  bool DeleteFile(const std::wstring& name) const;
  // Removes the empty directory `name` (never through a link).
  bool RemoveSubdirectory(const std::wstring& name) const;

 private:
  explicit Directory(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace platform
