// The settings object over real ini files in a temporary platform root: the
// four directories and their C: fall-back, the flags written back, the Redis,
// MongoDB, [Trace] and [HTTP] keys.
#include "dataserver/core/CServerConfig.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "framework/xIniFile.h"
#include "tests/support/ScopedWorkingDirectory.h"
#include "tests/support/TempPlatformRoot.h"

namespace {

namespace fs = std::filesystem;

// The ini files live in the parent of the program directory. The name is widened one char per
// wchar_t, so only ASCII names come out right.
std::wstring Ini(const TempPlatformRoot& root, const std::string& name) {
  return root.ProgramDirW() + L"..\\" + std::wstring(name.begin(), name.end());
}

// One GPSStore scenario: the Hobrant.ini written, the simulated drive roots, and the directories
// and stored value expected from CServerConfig.
struct StoreCase {
  const char* name;
  const char* hobrant;              // content of Hobrant.ini
  std::vector<const char*> drives;  // drive roots that exist
  const wchar_t* gpsDataDir;
  const wchar_t* cacheDataDir;      // nullptr: the platform root
  const wchar_t* storeAfter;        // [Settings] GPSStore afterwards ("" when absent)
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const StoreCase& c, std::ostream* os) { *os << c.name; }

class StoreDirectoryTest : public testing::TestWithParam<StoreCase> {};

TEST_P(StoreDirectoryTest, DerivesCreatesAndFallsBack) {
  const StoreCase& c = GetParam();
  TempPlatformRoot root;
  // Drive C is removed first, so that only the case's listed drives exist and NoDriveAtAll really
  // has none.
  fs::remove_all(root.Native("drives/c"));
  for (const char* drive : c.drives) fs::create_directories(root.Native(std::string("drives/") + drive));
  root.WriteFile("Hobrant.ini", c.hobrant);
  // From the temporary root, so that a relative directory made by mistake
  // shows up (and goes away) there.
  ScopedWorkingDirectory cwd(root.Root());

  CServerConfig config;
  EXPECT_EQ(config.GetGpsDataDir(), c.gpsDataDir);
  EXPECT_EQ(config.GetCacheDataDir(), c.cacheDataDir != nullptr ? c.cacheDataDir : root.RootW());
  const std::wstring gps = c.gpsDataDir;
  if (!gps.empty()) {
    // The four directories exist beside each other on the chosen drive.
    const std::string drive(1, static_cast<char>(towlower(gps[0])));
    for (const char* dir : {"GPSData", "TaxiData", "TraceData", "CacheData"}) {
      EXPECT_TRUE(fs::is_directory(root.Native("drives/" + drive + "/gZORVStore/" + dir))) << dir;
    }
    // Only the first two characters, such as "E:", come from the GPS directory, giving
    // E:\\gZORVStore\\TraceData\\.
    EXPECT_EQ(config.GetTraceDataDir(), gps.substr(0, 2) + L"\\gZORVStore\\TraceData\\");
  } else {
    EXPECT_EQ(config.GetTraceDataDir(), L"");
  }
  xIniFile ini(Ini(root, "Hobrant.ini"));
  EXPECT_EQ(ini.ReadString(L"Settings", L"GPSStore", L""), c.storeAfter);
  // A store name without a drive letter names no directory at all.
  EXPECT_FALSE(fs::exists("data:"));
}

INSTANTIATE_TEST_SUITE_P(
    GPSStore, StoreDirectoryTest,
    testing::Values(
        StoreCase{"OtherDriveAndRoot", "[Settings]\nGPSStore=E:\\data\\\n", {"c", "e"},
                  L"E:\\gZORVStore\\GPSData\\", L"E:\\gZORVStore\\CacheData\\", L"E:\\data\\"},
        StoreCase{"EmptyMeansD", "[Settings]\nGPSStore=\n", {"c", "d"},
                  L"D:\\gZORVStore\\GPSData\\", L"D:\\gZORVStore\\CacheData\\", L""},
        StoreCase{"NoColonFallsBackToC", "[Settings]\nGPSStore=data\n", {"c", "d"},
                  L"C:\\gZORVStore\\GPSData\\", L"C:\\gZORVStore\\CacheData\\",
                  L"C:\\gZORVStore\\"},
        StoreCase{"DefaultWithoutDriveD", "", {"c"}, L"C:\\gZORVStore\\GPSData\\",
                  L"C:\\gZORVStore\\CacheData\\", L"C:\\gZORVStore\\"},
        StoreCase{"DefaultWithDriveD", "", {"c", "d"}, L"D:\\gZORVStore\\GPSData\\",
                  L"D:\\gZORVStore\\CacheData\\", L""},
        // The gps cache files then go to the root, where Trossel writes them too.
        StoreCase{"NoDriveAtAll", "", {}, L"", nullptr, L"C:\\gZORVStore\\"}),
    [](const testing::TestParamInfo<StoreCase>& info) { return std::string(info.param.name); });

TEST(CServerConfigTest, StartPelmoIsWrittenBackAndNeverInForce) {
  // Covers 0, 1, 7 and an absent key. GetStartPelmo stays 0 every time. A present value is left
  // untouched; an absent one is written as "1".
  for (const char* stored : std::vector<const char*>{"0", "1", "7", nullptr}) {
    SCOPED_TRACE(stored != nullptr ? stored : "absent");
    TempPlatformRoot root;
    root.WriteFile("Hobrant.ini",
                   stored != nullptr ? std::string("[Settings]\nStartPelmo=") + stored + "\n" : "");
    CServerConfig config;
    EXPECT_EQ(config.GetStartPelmo(), 0);
    xIniFile ini(Ini(root, "Hobrant.ini"));
    EXPECT_EQ(ini.ReadString(L"Settings", L"StartPelmo", L"missing"),
              stored != nullptr ? std::wstring(stored, stored + std::strlen(stored)) : L"1");
  }
}

// With no ini files the getters give built-in defaults. The constructor also writes NetWork
// Enabled=0, NginxPort=6633 and StartPelmo=1 into a new Hobrant.ini.
TEST(CServerConfigTest, MissingFilesGiveDefaultsAndTheWriteBacksCreateTheKeys) {
  TempPlatformRoot root;
  CServerConfig config;
  EXPECT_EQ(config.GetRedisIP(), "127.0.0.1");
  EXPECT_EQ(config.GetRedisPort(), 6619);
  EXPECT_EQ(config.GetRedisPwd(), "4747KPDX_STORE_#%=+~?)Ww");
  EXPECT_EQ(config.GetRedisDB(), 0);
  EXPECT_EQ(config.GetHttpPort(), 0);
  EXPECT_EQ(config.GetHttpIP(), "127.0.0.1");
  EXPECT_EQ(config.GetMaxBulkInsertCount(), 1500);
  EXPECT_STREQ(config.GetNotifyChannel(), "GW_NOTIFY_");
  // EXPECT_EQ on two const char* compares pointers, so both calls must return the same buffer.
  EXPECT_EQ(config.GetNotifyChannel(), config.GetNotifyChannel()) << "one static buffer";

  xIniFile hobrant(Ini(root, "Hobrant.ini"));
  EXPECT_EQ(hobrant.ReadString(L"NetWork", L"Enabled", L"missing"), L"0");
  EXPECT_EQ(hobrant.ReadString(L"NetWork", L"NginxPort", L"missing"), L"6633");
  EXPECT_EQ(hobrant.ReadString(L"Settings", L"StartPelmo", L"missing"), L"1");

  // MongoDB values are filled only by this separate call after construction; it also writes
  // [Trace] MongoDB=0 when that key is absent.
  config.LoadMongoDBConfig();
  EXPECT_EQ(config.GetMongoIP(), "127.0.0.1");
  EXPECT_EQ(config.GetMongoPort(), 6614);
  EXPECT_EQ(config.GetMongoUser(), "qgarQwjaa");
  EXPECT_EQ(config.GetMongoPassword(), "wfnparcel7z");
  EXPECT_EQ(config.GetMongoTrace(), 0);
  xIniFile database(Ini(root, "database.ini"));
  EXPECT_EQ(database.ReadString(L"Trace", L"MongoDB", L"missing"), L"0");
  // Nothing listens unless an operator sets a port: none is written.
  EXPECT_EQ(database.ReadString(L"HTTP", L"Port", L"missing"), L"missing");
}

TEST(CServerConfigTest, ReadsConnectionsAndTheStoragePathSelector) {
  TempPlatformRoot root;
  root.WriteFile("Hobrant.ini",
                 "[Settings]\nMaxBulkInsertCount=200\n[NetWork]\nEnabled=1\nNginxPort=70001\n");
  root.WriteFile("database.ini",
                 "[Redis]\nIP=10.1.2.3\nPort=7000\nPwd=x#%=+~?)y\nDB=3\n"
                 "[MongoDB]\nIP=10.4.5.6\nPort=70000\nUser=u1\nPassword=p1\nTrace=1\n"
                 "[Trace]\nMongoDB=1\n[HTTP]\nPort=6640\nIP=0.0.0.0\n");
  CServerConfig config;
  EXPECT_EQ(config.GetHttpPort(), 6640);
  EXPECT_EQ(config.GetHttpIP(), "0.0.0.0");
  EXPECT_EQ(config.GetRedisIP(), "10.1.2.3");
  EXPECT_EQ(config.GetRedisPort(), 7000);
  EXPECT_EQ(config.GetRedisPwd(), "x#%=+~?)y");
  EXPECT_EQ(config.GetRedisDB(), 3);
  EXPECT_EQ(config.GetMaxBulkInsertCount(), 200);
  xIniFile hobrant(Ini(root, "Hobrant.ini"));
  EXPECT_EQ(hobrant.ReadString(L"NetWork", L"Enabled", L""), L"1");
  EXPECT_EQ(hobrant.ReadString(L"NetWork", L"NginxPort", L""), L"4465") << "kept in 16 bits";

  config.LoadMongoDBConfig();
  EXPECT_EQ(config.GetMongoIP(), "10.4.5.6");
  EXPECT_EQ(config.GetMongoPort(), 4464) << "70000 kept in 16 bits";
  EXPECT_EQ(config.GetMongoUser(), "u1");
  EXPECT_EQ(config.GetMongoPassword(), "p1");
  EXPECT_EQ(config.GetMongoTrace(), 1);
}

// GetMongoTrace follows [Trace] MongoDB only. Trace=1 under [MongoDB] still yields 0, and the
// absent selector is created as "0".
TEST(CServerConfigTest, TraceUnderMongoDBSectionIsNotTheSelector) {
  TempPlatformRoot root;
  root.WriteFile("database.ini", "[MongoDB]\nTrace=1\n");
  CServerConfig config;
  config.LoadMongoDBConfig();
  EXPECT_EQ(config.GetMongoTrace(), 0);
  xIniFile database(Ini(root, "database.ini"));
  EXPECT_EQ(database.ReadString(L"Trace", L"MongoDB", L"missing"), L"0");
  EXPECT_EQ(database.ReadString(L"MongoDB", L"Trace", L""), L"1") << "left as it was";
}

// The constructor publishes the object through GetServerConfig and the destructor clears it, so
// the accessor is null before construction and after scope exit.
TEST(CServerConfigTest, AccessorReturnsTheConstructedObject) {
  TempPlatformRoot root;
  EXPECT_EQ(GetServerConfig(), nullptr);
  {
    CServerConfig config;
    EXPECT_EQ(GetServerConfig(), &config);
  }
  EXPECT_EQ(GetServerConfig(), nullptr);
}

}  // namespace
