// The build directory of the tests: ZORV_BUILD_DIR, else CMake's.
#include "tests/support/BuildOutput.h"

#include <cstdlib>

std::filesystem::path DistDir(const std::string& program) {
  const char* build = std::getenv("ZORV_BUILD_DIR");
  return std::filesystem::path(build != nullptr ? build : ZORV_BUILD_DIR) / "dist" / program;
}
