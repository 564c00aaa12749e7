// The reference for the track writer's rate: the plainest loop that inserts
// day-file rows with SQLite. A fresh file is opened as the writer opens its
// day files (read-write, create, shared cache; write-ahead log, synchronous
// NORMAL, a checkpoint every 1000 pages, the same page cache), given the
// schema, and the rows go in with one prepared insert in one transaction.
// Any thread; each call works on its own connection.
#pragma once

#include <string>
#include <vector>

struct PlainRow {
  std::string device;
  std::string time;
  int lat = 0;
  int lng = 0;
  int valid = 0;
  std::string blob;
};

struct PlainInsertResult {
  bool ok = false;
  double seconds = 0;  // from the open of the file up to the end of the commit
};

// Creates `path` (which must not exist) with the statements of `schema`
// (the table, then its indexes) and inserts the rows; the close is not
// timed.
PlainInsertResult PlainInsertLoop(const std::string& path, const std::vector<std::string>& schema,
                                  const std::vector<PlainRow>& rows);

// The schema statements of an existing day file (table first) and its rows
// in insertion order; false, with SQLite's message in `error`, when the
// file cannot be read.
bool ReadDayFile(const std::string& path, std::vector<std::string>* schema,
                 std::vector<PlainRow>* rows, std::string* error);
