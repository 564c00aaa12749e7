// What the build laid out for the tests: the programs' folders under
// <build>/dist/, found through ZORV_BUILD_DIR (the working directory when it
// is unset). Header only.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/TempPlatformRoot.h"

// <build>/dist/<program>: the program with the libraries beside it.
inline std::filesystem::path DistDir(const std::string& program) {
  const char* build = std::getenv("ZORV_BUILD_DIR");
  return std::filesystem::path(build != nullptr ? build : ".") / "dist" / program;
}

// Copies the built libvarno.so into the root's program directory, where the
// programs load it from.
inline void InstallVarnoLibrary(const TempPlatformRoot& root) {
  std::filesystem::copy_file(DistDir("Kelvane") / "libvarno.so", root.ProgramDir() + "/libvarno.so");
}
