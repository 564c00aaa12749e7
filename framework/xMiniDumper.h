// Writes a crash report into "Mdump\" beside the program when the process
// crashes: the global dumper is constructed before the entry point and its
// filter stays installed for the life of the process. The report's name is
// "<program>[_<instance index>]_yyyy_mm_dd hh-mi-ss.dmp"; DUMP_LEVEL in
// [LOG] of the program's LOG.ini (default 2, full memory) is written into the
// report, and a level without full memory switches off the core file.
//
// Everything the filter needs is prepared at construction (paths, the dump
// level), because the filter runs inside a signal handler; a LOG.ini edited
// later counts from the next start. Construct one dumper per process, on the
// main thread, before other threads start.
#pragma once

#include <string>
#include <vector>

#include "platform/CrashHandler.h"

class xMiniDumper {
 public:
  explicit xMiniDumper(const std::wstring& programName);
  // The filter stays installed.
  virtual ~xMiniDumper();

  xMiniDumper(const xMiniDumper&) = delete;
  xMiniDumper& operator=(const xMiniDumper&) = delete;

  // Writes the report of the crash; always EXCEPTION_CONTINUE_SEARCH, so the
  // crash then takes its default course.
  static LONG UnhandledExceptionFilter(EXCEPTION_POINTERS* exception);

  // The number after "/instanceindex=" in the process's command line (0 when
  // absent or negative); the second form reads a given argument list, the
  // program path first.
  static int ParseInstanceIndex();
  static int ParseInstanceIndex(const std::vector<std::wstring>& args);

  // The dump's base name: the program file's name without extension, with
  // "_<index>" for a non-zero instance index.
  static std::wstring GetDumpBaseName();

 private:
  static void PrepareDumpTarget();
};
