// File-system helpers over Windows-form paths: existence tests, directory
// creation, file size and last-write time, and the clean-up of old files.
// They go through platform/Files.h, so paths keep their Windows form
// ("D:\x\", "..\database.ini"). Missing files and failed calls give false, 0
// or nothing; nothing throws. All functions may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/WinTypes.h"

class xDateTime;

// True when the path names an existing entry that is not a directory (links
// followed). Slashes count as backslashes; a path without any backslash is
// looked for in the program's directory.
bool FileExistsW(const std::wstring& path);
bool FileExistsA(const std::string& path);

// True when the path names an existing directory. One trailing backslash is
// ignored; a path without a colon is taken relative to the program's
// directory; "X:" alone tests the drive.
bool DirectoryExists(const std::wstring& path);

// Creates one directory; true when it was created.
bool CreateDir(const std::wstring& path);

// Creates the directory and every missing parent; true when it exists at the
// end. Callers pass absolute paths.
bool CreateDirectoryTree(const std::wstring& path);

// Low 32 bits of the file's size; 0 when it cannot be opened.
DWORD GetFileSizeByName(const std::wstring& path);

// The file's last-write time in local time; false when the file cannot be
// opened or its times cannot be read (the out value is then unchanged).
bool GetFileWriteTime(const std::wstring& path, xDateTime& writeTime);

// Deletes, in `directory`, every file whose name contains `nameFilter` and
// whose extension equals `extFilter` (each ignored when empty; "*.txt" and
// ".txt" are the same filter) and whose last-write time lies more than `days`
// whole days in the past. With `recursive` it descends into sub-directories;
// with `removeEmpty` a directory left with no files is removed as well.
// Nothing outside the tree is ever deleted: only plain directories are
// entered (a link to a directory, also one swapped in during the walk, is
// left alone), and entries whose names would make a path of their own (a
// backslash in the name, bytes that are not UTF-8) are not looked at.
void DeleteOldFiles(const std::wstring& directory, int days, const std::wstring& extFilter,
                    const std::wstring& nameFilter, bool recursive, bool removeEmpty);

// Whether a file, by its name alone (no directory), is one to clean up.
using FileNameTest = std::function<bool(const std::wstring& name)>;

// The same for the files whose names `selects` takes.
void DeleteOldFiles(const std::wstring& directory, int days, const FileNameTest& selects,
                    bool recursive, bool removeEmpty);

// Deletes, in `directory` itself, the files that DeleteOldFiles's filters
// select, oldest first (by last-write time, then by name), until those left
// hold at most `maxBytes` together; the file named `keep` counts but is
// never deleted, and neither are links. The number of files deleted. The
// same care as above: nothing outside the directory is ever deleted.
size_t DeleteOldestFiles(const std::wstring& directory, const std::wstring& extFilter,
                         const std::wstring& nameFilter, uint64_t maxBytes,
                         const std::wstring& keep);
// The same for the files whose names `selects` takes.
size_t DeleteOldestFiles(const std::wstring& directory, const FileNameTest& selects,
                         uint64_t maxBytes, const std::wstring& keep);
