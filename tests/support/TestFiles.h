// Reading what the code under test wrote: whole files, every file below a
// directory, texts cut into lines, and counts of a text in another. The
// process log and the console hand their lines to writer threads; what they
// hold is written out before a file is read. Header only.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/BufferedOutput.h"

// The file's bytes; empty when it cannot be read.
inline std::string ReadFileText(const std::filesystem::path& path) {
  platform::FlushBufferedOutputs();
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Every regular file below `directory` (sub-directories included), one after
// another in directory order; empty when the directory does not exist.
inline std::string ReadFilesBelow(const std::filesystem::path& directory) {
  std::string all;
  std::error_code error;
  if (!std::filesystem::is_directory(directory, error)) return all;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
    if (entry.is_regular_file()) all += ReadFileText(entry.path());
  }
  return all;
}

// How often `what` stands in `text` (overlapping places counted).
inline size_t CountOccurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// The lines of `text` without their '\n'.
inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}
