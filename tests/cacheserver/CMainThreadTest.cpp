// The cache server's main thread object: it loads the settings before the
// cache writer copies its directory, and it holds the single console
// instance's mutex.
#include "cacheserver/CMainThread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "cacheserver/CCacheConfig.h"
#include "cacheserver/CCacheDataThread.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempPlatformRoot.h"

namespace {

TEST(CMainThreadTest, LoadsTheSettingsThatTheCacheWriterCopies) {
  TempPlatformRoot root("Trossel");
  root.WriteFile("database.ini", "[Redis]\nPort=6400\n");
  CCacheConfig config;
  CMainThread mainThread;
  EXPECT_EQ(config.GetRedisPort(), 6400);
  EXPECT_EQ(config.GetCacheDataDir(), L"C:\\gZORVStore\\CacheData\\");
  CCacheDataThread writer;
  EXPECT_EQ(writer.GetCacheDataDir(), "C:\\gZORVStore\\CacheData\\");
}

TEST(CMainThreadTest, OneConsoleInstanceAtATime) {
  ScopedEnv scope("ZORV_MUTEX_SCOPE", ("CMainThreadTest-" + std::to_string(getpid()) + "-").c_str());
  auto first = std::make_unique<CMainThread>();
  CMainThread second;
  EXPECT_EQ(first->IsAnotherInstanceRunning(), 0);
  EXPECT_EQ(second.IsAnotherInstanceRunning(), 1);
  EXPECT_EQ(second.IsAnotherInstanceRunning(), 1) << "the second holds nothing";
  first.reset();  // the destructor releases the mutex
  EXPECT_EQ(second.IsAnotherInstanceRunning(), 0);
}

}  // namespace
