// The Redis writer against a real, password-protected redis-server.
#include "dataserver/core/CRedisWriter.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/BuildOutput.h"
#include "tests/support/RedisServer.h"
#include "tests/support/TempPlatformRoot.h"

namespace {

// The password holds punctuation, so a successful write shows it reaches the server exactly as
// written in database.ini. HSetBin returns 0 on success and nonzero on failure.
TEST(CRedisWriterTest, StoresTheStatisticsBlockOnlyBetweenStartAndStop) {
  RedisServer redis("w#%=+~?)p");
  ASSERT_TRUE(redis.Start());
  TempPlatformRoot root;
  InstallVarnoLibrary(root);
  root.WriteFile("database.ini", "[Redis]\nIP=127.0.0.1\nPort=" + std::to_string(redis.Port()) +
                                     "\nPwd=" + redis.Password() + "\nDB=0\n");
  std::string block(124, '\0');
  // Bytes run 0xF0, 0xF1, … and wrap past 0xFF: i = 16 gives 0x100, stored as 0x00. The block
  // therefore carries zero and high bytes, and the HGET comparison proves binary storage.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(0xF0 + i);

  CRedisWriter writer;
  // Constructing the writer registers it as the one GetRedisWriter returns.
  EXPECT_EQ(GetRedisWriter(), &writer);
  EXPECT_EQ(writer.HSetBin("DEV_DATABASE", "STATISTIC", block.data(), 124), 1) << "before Start";
  writer.Start();
  ASSERT_EQ(writer.HSetBin("DEV_DATABASE", "STATISTIC", block.data(), 124), 0);
  EXPECT_EQ(redis.Command({"HGET", "DEV_DATABASE", "STATISTIC"}), block);

  writer.Stop();
  EXPECT_EQ(writer.HSetBin("DEV_DATABASE", "STATISTIC", "x", 1), 1) << "after Stop";
  // The failed write after Stop left the earlier value in place.
  EXPECT_EQ(redis.Command({"HGET", "DEV_DATABASE", "STATISTIC"}), block);
  writer.Stop();  // nothing left to stop
}

TEST(CRedisWriterTest, WrongPasswordMakesEveryWriteFail) {
  RedisServer redis("right");
  ASSERT_TRUE(redis.Start());
  TempPlatformRoot root;
  InstallVarnoLibrary(root);
  root.WriteFile("database.ini",
                 "[Redis]\nPort=" + std::to_string(redis.Port()) + "\nPwd=wrong\n");
  CRedisWriter writer;
  writer.Start();
  EXPECT_NE(writer.HSetBin("DEV_DATABASE", "STATISTIC", "x", 1), 0);
  EXPECT_EQ(redis.Command({"EXISTS", "DEV_DATABASE"}), "0");
}

}  // namespace
