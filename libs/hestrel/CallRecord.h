// The call record for tests: when HESTREL_RECORD names a file, each line
// given here is appended to it with one write, so lines from several threads
// never mix. Does nothing when the variable is unset or the file cannot be
// opened.
#ifndef HESTREL_CALLRECORD_H
#define HESTREL_CALLRECORD_H

#include <string>

void AppendCallRecord(const std::string& line);

// A text as the record writes it: "(null)" for a null pointer.
std::string RecordText(const char* text);

#endif
