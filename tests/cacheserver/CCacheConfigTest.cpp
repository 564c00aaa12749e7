// The cache server's settings: the Redis connection and the CacheData
// directory, which must be the one the data server derives from the same
// [Settings] GPSStore.
#include "cacheserver/CCacheConfig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dataserver/core/CServerConfig.h"
#include "framework/xIniFile.h"
#include "tests/support/TempPlatformRoot.h"

namespace {

namespace fs = std::filesystem;

struct StoreCase {
  const char* name;
  const char* hobrant;             // "..\Hobrant.ini", nullptr: none
  std::vector<const char*> drives;  // drive roots that exist
  const wchar_t* directory;        // the CacheData directory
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

  CCacheConfig config;
  config.LoadStoreConfig();
  EXPECT_EQ(config.GetCacheDataDir(), c.directory);
  if (c.native != nullptr) {
    EXPECT_TRUE(fs::is_directory(root.Native(c.native)));
  }
  xIniFile hobrant(root.ProgramDirW() + L"..\\Hobrant.ini");
  EXPECT_EQ(hobrant.ReadString(L"Settings", L"GPSStore", L""), c.gpsStore);

  // The data server, started next, meets it in the same directory.
  CServerConfig dataServer;
  EXPECT_EQ(dataServer.GetCacheDataDir(), c.directory);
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
        // The files then go to the working directory.
        StoreCase{"NoDriveAtAll", nullptr, {}, L"", nullptr, L"C:\\gZORVStore\\"}),
    [](const testing::TestParamInfo<StoreCase>& info) { return std::string(info.param.name); });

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
