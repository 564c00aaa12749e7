// The Kelvane program run as a child process from a temporary platform root
// (see ProgramProcess).
#pragma once

#include <string>
#include <vector>

#include "tests/support/ProgramProcess.h"

class KelvaneProcess : public ProgramProcess {
 public:
  // Copies build/dist/Kelvane/* into the root's program directory.
  static void Install(const TempPlatformRoot& root) { ProgramProcess::Install(root, "Kelvane"); }

  KelvaneProcess(const TempPlatformRoot& root, const std::vector<std::string>& args,
                 const std::vector<std::string>& extraEnvironment, bool pipeInput)
      : ProgramProcess(root, "Kelvane", args, extraEnvironment, pipeInput) {}
};
