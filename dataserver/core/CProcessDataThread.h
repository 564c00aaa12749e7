// One of the channel's 20 workers: drains the process-wide channel's queue
// until it is told to stop.
#pragma once

#include "framework/xThread.h"

class CProcessDataThread : public xThread {
 public:
  CProcessDataThread() = default;
  ~CProcessDataThread() override = default;

  void Execute() override;
};
