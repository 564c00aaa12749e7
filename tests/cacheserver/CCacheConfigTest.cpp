// The cache server's settings: the Redis connection and the CacheData
// directory, which must be the one the data server derives from the same
// [Settings] GPSStore, also when it falls back to the platform root.
#include "cacheserver/CCacheConfig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cacheserver/CCacheDataThread.h"
#include "dataserver/core/CProcGpsFileThread.h"
#include "dataserver/core/CServerConfig.h"
#include "framework/xFileLog.h"
#include "framework/xIniFile.h"
#include "platform/WinPath.h"
#include "tests/cacheserver/GpsCacheFiles.h"
#include "tests/support/ScopedWorkingDirectory.h"
#include "tests/support/TempPlatformRoot.h"

namespace {

namespace fs = std::filesystem;

struct StoreCase {
  const char* name;
  const char* hobrant;             // "..\Hobrant.ini", nullptr: none
  std::vector<const char*> drives;  // drive roots that exist
  const wchar_t* directory;        // the CacheData directory (nullptr: the platform root)
  const char* native;              // where it is, below the root (nullptr: nowhere)
  const wchar_t* gpsStore;         // [Settings] GPSStore afterwards (L"": not written)
};

void PrintTo(const StoreCase& c, std::ostream* os) { *os << c.name; }

class CacheDataDirectoryTest : public testing::TestWithParam<StoreCase> {
 protected:
  TempPlatformRoot root{"Trossel"};
};

TEST_P(CacheDataDirectoryTest, TakesTheDriveOfGpsStore) {
  const StoreCase& c = GetParam();
  fs::remove_all(root.Native("drives/c"));
  for (const char* drive : c.drives) fs::create_directories(root.Native(std::string("drives/") + drive));
  if (c.hobrant != nullptr) root.WriteFile("Hobrant.ini", c.hobrant);

  const std::wstring directory = c.directory != nullptr ? c.directory : root.RootW();
  CCacheConfig config;
  config.LoadStoreConfig();
  EXPECT_EQ(config.GetCacheDataDir(), directory);
  if (c.native != nullptr) {
    EXPECT_TRUE(fs::is_directory(root.Native(c.native)));
  }
  xIniFile hobrant(root.ProgramDirW() + L"..\\Hobrant.ini");
  EXPECT_EQ(hobrant.ReadString(L"Settings", L"GPSStore", L""), c.gpsStore);

  // The data server, started next, meets it in the same directory.
  CServerConfig dataServer;
  EXPECT_EQ(dataServer.GetCacheDataDir(), directory);
}

INSTANTIATE_TEST_SUITE_P(
    GpsStore, CacheDataDirectoryTest,
    testing::Values(
        StoreCase{"DefaultOnDriveD", nullptr, {"c", "d"}, L"D:\\gZORVStore\\CacheData\\",
                  "drives/d/gZORVStore/CacheData", L""},
        StoreCase{"OtherDriveAndRoot", "[Settings]\nGPSStore=E:\\data\\\n", {"c", "e"},
                  L"E:\\gZORVStore\\CacheData\\", "drives/e/gZORVStore/CacheData", L"E:\\data\\"},
        StoreCase{"EmptyValue", "[Settings]\nGPSStore=\n", {"d"}, L"D:\\gZORVStore\\CacheData\\",
                  "drives/d/gZORVStore/CacheData", L""},
        StoreCase{"DriveDMissing", nullptr, {"c"}, L"C:\\gZORVStore\\CacheData\\",
                  "drives/c/gZORVStore/CacheData", L"C:\\gZORVStore\\"},
        StoreCase{"NoColon", "[Settings]\nGPSStore=data\n", {"c"}, L"C:\\gZORVStore\\CacheData\\",
                  "drives/c/gZORVStore/CacheData", L"C:\\gZORVStore\\"},
        // The files then go to the platform root.
        StoreCase{"NoDriveAtAll", nullptr, {}, nullptr, nullptr, L"C:\\gZORVStore\\"}),
    [](const testing::TestParamInfo<StoreCase>& info) { return std::string(info.param.name); });

// Without D: and C: both programs fall back to the platform root, the parent
// of their program directories, whatever directory each was started in (the
// unit files and scripts/run.sh start each in its own): the file that
// Trossel's writer makes there is the one that Kelvane's replay finds.
TEST(CacheDataFallbackTest, WithoutDrivesBothProgramsMeetInThePlatformRoot) {
  TempPlatformRoot root("Trossel");
  fs::remove_all(root.Native("drives/c"));
  fs::create_directories(root.Native("Kelvane"));
  xFileLog log;
  log.Init(L"", L"Brindox.txt");
  {
    ScopedWorkingDirectory cwd(root.ProgramDir());
    CCacheConfig trossel;
    trossel.LoadStoreConfig();
    EXPECT_EQ(trossel.GetCacheDataDir(), root.RootW());
    CCacheDataThread writer;
    const std::string dev = cachetest::Dev32("13800138000");
    ASSERT_EQ(writer.Add(cachetest::kJT808Position, dev.data(), "position", 8), 1);
    writer.Flush();
  }
  EXPECT_TRUE(fs::is_regular_file(root.Native("gps_1.cache")));

  platform::SetModulePathForTests(root.Native("Kelvane/Kelvane"));
  ScopedWorkingDirectory cwd(root.Native("Kelvane"));
  CServerConfig kelvane;
  EXPECT_EQ(kelvane.GetCacheDataDir(), root.RootW());
  CProcGpsFileThread replay;
  EXPECT_EQ(replay.FindCacheFile(), "gps_1.cache");
}

TEST(CCacheConfigTest, RedisDefaultsAndLoadedValues) {
  TempPlatformRoot root("Trossel");
  CCacheConfig defaults;
  EXPECT_EQ(GetCacheConfig(), &defaults);
  EXPECT_EQ(defaults.GetRedisDB(), 4) << "construction value";
  defaults.LoadRedisConfig();  // no "..\database.ini"
  EXPECT_EQ(defaults.GetRedisIP(), "127.0.0.1");
  EXPECT_EQ(defaults.GetRedisPort(), 6619);
  EXPECT_EQ(defaults.GetRedisDB(), 0);
  EXPECT_EQ(defaults.GetRedisPwd(), "4747KPDX_STORE_#%=+~?)Ww");
  EXPECT_STREQ(defaults.GetNotifyChannel(), "GW_NOTIFY_");

  root.WriteFile("database.ini", "[Redis]\nIP=10.1.2.3\nPort=70000\nDB=3\nPwd=secret\n");
  CCacheConfig loaded;
  loaded.LoadRedisConfig();
  EXPECT_EQ(loaded.GetRedisIP(), "10.1.2.3");
  EXPECT_EQ(loaded.GetRedisPort(), 70000 - 65536) << "kept in 16 bits";
  EXPECT_EQ(loaded.GetRedisDB(), 3);
  EXPECT_EQ(loaded.GetRedisPwd(), "secret");
}

}  // namespace
