// The process log: one text file under "Log\<program>[_index]\" beside the
// program, one line per Write with the local time and the thread id, echoed
// to the console. A new file is opened at every start and whenever the file
// grows past 10,240,000 bytes; no existing log file is ever truncated. Lines
// written before Init, or after opening a file failed, are dropped. At start
// this log's files older than 3 days are deleted; at start and at every new
// file, the oldest of its files in its directory beyond MAX_TOTAL_MB of
// LOG.INI (default 512 MB) too, never the file being written, so that a
// flood of lines cannot fill the disk. This log's files are only those
// whose names have exactly the form it gives them
// ("<name>_<yyyy-mm-dd_hh_mi_ss>[_<n>].txt"); no other file is deleted.
//
// A line is formatted on the writing thread, with the time and thread id of
// the call, and handed to a writer thread (platform::BufferedOutput) for the
// file and for the console, so a busy server does not wait for the disk or
// the journal. The file and the console each get the lines of a thread in
// the order of its calls; what is handed over is written out at the end of
// the log, at exit and by the crash handler.
// Thread-safe: each line is handed over whole, so lines never interleave;
// Init and the roll-over hold the log's lock. Under concurrent writers the
// roll-over may come a few lines after the one that passed the limit.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "framework/xCriticalSection.h"
#include "framework/xSingleInstance.h"
#include "platform/BufferedOutput.h"

// vsnprintf_s with a count: formats at most `count` characters into `buffer`
// (which holds count + 1) and always terminates it. Returns the length, or -1
// when the text was cut or the format failed.
int SafeVsnprintf(char* buffer, size_t count, const char* format, va_list args);

class xFileLog : public xSingleInstance<xFileLog> {
 public:
  xFileLog();
  virtual ~xFileLog();

  xFileLog(const xFileLog&) = delete;
  xFileLog& operator=(const xFileLog&) = delete;

  // Prepares the directory (empty: "Log\" beside the program), removes this
  // log's files older than 3 days, opens the file and writes the start banner.
  // `name` carries an extension ("kelvane.txt").
  void Init(std::wstring directory, std::wstring name);

  // One line from a printf format; texts longer than 10240 characters are cut.
  void Write(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // The same with a wide format (%ls for wide string arguments); the text is
  // written in UTF-8, as the lines of Write are.
  void WriteW(const wchar_t* format, ...);

  // Full path of a new log file for the current time.
  std::wstring MakeFileName();

  // Prints the line to the console exactly as it stands ("%" included),
  // through the console's writer thread.
  static void EscapePercent(const std::string& line);

  // The instance index of the process's command line.
  static int ParseInstanceIndex();

 protected:
  // Size past which a file is rolled over (tests choose a small one).
  void SetMaxFileSize(long bytes) { m_nMaxFileSize = bytes; }

 private:
  // Hands one line over to the file and the console, then rolls over.
  void WriteLine(const char* line, size_t length);
  // The directory that the log's files go to ("<root><program>[_index]\").
  std::wstring FileDirectory() const;
  // Deletes the oldest files of this log in its directory until they leave
  // room for the current file to grow to its limit within the total; the
  // number deleted. Under the log's lock.
  size_t KeepWithinTotal();
  // The line that says how many files KeepWithinTotal deleted (none: no line).
  void ReportDeleted(size_t deleted);
  // Makes `file` (null: none) the log's file, `size` bytes long.
  void UseFile(FILE* file, uint64_t size);
  // Opens a new empty file for the current time, never over an existing one,
  // and uses it (none when the open fails); returns its path.
  std::wstring OpenNewFile();

  bool m_bThreadSafe = true;
  xCriticalSection m_lock;
  // The file's writer; it closes each file once its lines are written.
  platform::BufferedOutput m_file;
  std::atomic<bool> m_bOpen{false};
  std::atomic<uint64_t> m_nFileSize{0};  // what the file holds with the lines handed over
  std::wstring m_strCurPath;
  std::string m_strProgramName;
  std::wstring m_strLogRoot;
  std::wstring m_strLogName;
  int32_t m_nLevel = 1;
  int32_t m_nConsole = 1;
  int32_t m_nInstanceIndex = 0;
  long m_nMaxFileSize = 10240000;
  uint64_t m_nMaxTotalSize = 512ull << 20;  // bytes, from MAX_TOTAL_MB
};
