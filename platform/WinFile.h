// Files and directories by Windows-form path (see WinPath.h): attributes,
// directory search, creation, removal, rename, stdio opening, times and size.
// Creating or removing a drive root always fails (ERROR_ACCESS_DENIED), so a
// missing drive stays missing. File names are compared as the file system
// does (case-sensitive on Linux). All functions are thread-safe.
#pragma once

#include <cstdio>

#include "WinTypes.h"

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;    // the change time (st_ctim) on Linux
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  wchar_t cFileName[MAX_PATH];
};

// INVALID_FILE_ATTRIBUTES when the path does not exist. Directories give
// FILE_ATTRIBUTE_DIRECTORY alone, regular files FILE_ATTRIBUTE_ARCHIVE (plus
// FILE_ATTRIBUTE_READONLY when not writable).
DWORD GetFileAttributesW(const wchar_t* path);

// Searches "dir\pattern" where the last component may hold '*' and '?'
// ("*.*" matches every name, as on Windows). A directory listing yields "."
// and ".." first (drive roots included), then the entries in file-system
// order. An entry that is a symbolic link has the attributes of what it
// points to plus FILE_ATTRIBUTE_REPARSE_POINT, as Windows marks links and
// junctions. INVALID_HANDLE_VALUE (ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND)
// when nothing matches. FindNextFileW returns FALSE with ERROR_NO_MORE_FILES
// at the end.
HANDLE FindFirstFileW(const wchar_t* pattern, WIN32_FIND_DATAW* data);
BOOL FindNextFileW(HANDLE search, WIN32_FIND_DATAW* data);
BOOL FindClose(HANDLE search);

// One directory; its parent must exist. FALSE with ERROR_ALREADY_EXISTS when
// it exists, ERROR_PATH_NOT_FOUND when the parent is missing.
BOOL CreateDirectoryW(const wchar_t* path, void* securityAttributes);
BOOL RemoveDirectoryW(const wchar_t* path);  // empty directories only
BOOL DeleteFileW(const wchar_t* path);

constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
BOOL MoveFileExW(const wchar_t* from, const wchar_t* to, DWORD flags);

// fopen of a Windows-form path; mode as for fopen ("rb", "a+", "w+", ...;
// a 't' or 'b' is accepted and has no effect). nullptr on failure (errno).
FILE* _wfopen(const wchar_t* path, const wchar_t* mode);

// Last-write, last-access and creation (change) times as UTC FILETIMEs, and
// the size, of an existing file or directory. FALSE when it does not exist.
BOOL GetFileTimesByName(const wchar_t* path, FILETIME* creation, FILETIME* lastAccess,
                        FILETIME* lastWrite);
BOOL GetFileSizeByPath(const wchar_t* path, ULONGLONG* size);

// Sets the last-write time (tests age files with it).
BOOL SetFileWriteTimeByName(const wchar_t* path, const FILETIME* lastWrite);
