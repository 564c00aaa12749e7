// The ids of the additional items met by one walk over a JT/T 808 location
// report, in order. Ids beyond the first 128 are not kept (their items are
// still applied).
#pragma once

#include <cstdint>

struct tagJT808ExtraIdList {
  static constexpr uint32_t CAPACITY = 128;
  uint8_t ids[CAPACITY];
  uint32_t count;
};
