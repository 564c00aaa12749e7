// The pause between attempts of writes that MongoDB did not take: the base
// after any passing failure, doubled with each answer of a server that sheds
// load in a row up to its bound, and the base again after a success.
#include "dataserver/storage/CRetryBackOff.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(RetryBackOff, SheddingDoublesThePauseUpToItsBoundAndASuccessEndsIt) {
  struct Step {
    char event;  // 's' an answer of a shedding server, 'f' another passing failure, 'w' written
    uint64_t pause;
  };
  const std::vector<Step> steps = {
      {'f', 1000}, {'s', 1000}, {'s', 2000}, {'f', 1000},  {'s', 4000},  {'s', 8000},
      {'s', 10000}, {'s', 10000}, {'w', 0},  {'s', 1000}, {'s', 2000}, {'w', 0}, {'f', 1000}};
  CRetryBackOff backOff(1000);
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    if (step.event == 'w') {
      backOff.Succeeded();
      continue;
    }
    EXPECT_EQ(step.pause, backOff.Failed(step.event == 's')) << "step " << i;
  }
}

TEST(RetryBackOff, ABaseOfNothingNeverPauses) {
  CRetryBackOff backOff(0);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(0u, backOff.Failed(true));
}

}  // namespace
