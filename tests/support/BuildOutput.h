// What the build laid out for the tests: the programs' folders under
// <build>/dist/, found through ZORV_BUILD_DIR when it is set (ctest sets it)
// and otherwise in the build directory that CMake configured these tests
// for, so that a test program runs from any working directory. Any thread.
#pragma once

#include <filesystem>
#include <string>

#include "tests/support/TempPlatformRoot.h"

// <build>/dist/<program>: the program with the libraries beside it.
std::filesystem::path DistDir(const std::string& program);

// Copies the built libvarno.so into the root's program directory, where the
// programs load it from.
inline void InstallVarnoLibrary(const TempPlatformRoot& root) {
  std::filesystem::copy_file(DistDir("Kelvane") / "libvarno.so", root.ProgramDir() + "/libvarno.so");
}
