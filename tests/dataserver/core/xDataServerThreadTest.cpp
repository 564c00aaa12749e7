// The main thread's settings load (the storage server's disk and port lists,
// their rows in table "variable" of a real MariaDB, the GPSData directory)
// and the relational pool's opening with retries.
#include "dataserver/core/xDataServerThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "dataserver/core/CServerConfig.h"
#include "framework/MonotonicClock.h"
#include "framework/xFileLog.h"
#include "framework/xIniFile.h"
#include "libs/pelmo/CDBRecdset.h"
#include "libs/pelmo/pelmo.h"
#include "tests/support/MariaDbServer.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/TempPlatformRoot.h"
#include "tests/support/TestFiles.h"
#include "tests/support/WaitFor.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A temporary platform root with the process log of the test below it.
class xDataServerThreadTest : public testing::Test {
 protected:
  // Members are built in declaration order, so the platform root exists before the log is opened
  // and is removed only after the log is gone.
  TempPlatformRoot root;
  xFileLog log;
};

// The same with a MariaDB server, shared by every test of the program and
// holding table "variable".
class DatabaseTest : public xDataServerThreadTest {
 protected:
  // gtest calls this once for each suite built on this fixture, here DatabaseTest and
  // QuendalListTest; the function-local server and the s_server check make the server start and
  // the table get created only once for the whole program.
  static void SetUpTestSuite() {
    static MariaDbServer server;
    if (s_server == nullptr) {
      // A failed start returns from the set-up before s_server is set, so the next suite tries
      // Start again.
      ASSERT_TRUE(server.Start()) << server.LastError();
      // The columns are the ones the row check of QuendalListTest reads back, with CREATE_TIME
      // formatted last.
      server.Query(
          "CREATE TABLE variable (NAME VARCHAR(64) NOT NULL PRIMARY KEY, "
          "DESCRIPTION VARCHAR(255), VALUE VARCHAR(255), TYPE INT, CREATE_TIME DATETIME, "
          "CREATE_BY VARCHAR(64))");
      // Set only after the table exists, so a non-null pointer means the server is up and holds
      // table "variable".
      s_server = &server;
    }
  }

  // "..\database.ini" [DATABASE] for the pool, on the given port.
  void WriteDatabaseIni(int port) {
    // The port is a parameter so a test can point the pool at a loopback port where nothing
    // listens.
    root.WriteFile("database.ini", "[DATABASE]\nDBIP=127.0.0.1\nDBName=" + s_server->Database() +
                                       "\nDBUSR=" + s_server->User() +
                                       "\nDBPWD=" + s_server->Password() +
                                       "\nDBPORT=" + std::to_string(port) + "\n");
  }

  // Null until the first successful suite set-up, then shared by every test.
  static MariaDbServer* s_server;
};

MariaDbServer* DatabaseTest::s_server = nullptr;

// A main thread whose body only opens the pool, then waits to be stopped.
class PoolThread : public xDataServerThread {
 public:
  // OpenPelmo returns only once it has opened the pool or the thread is stopping; "returned" is
  // set after it in both cases, and the loop keeps the pool open until Stop, so the test can check
  // it before ClosePelmo clears the handle.
  void Execute() override {
    OpenPelmo();
    // A handle of 0 means no pool was opened.
    opened = GetPelmoHandle() != 0;
    if (opened) {
      CDBRecdset recordset(0);  // the default pool
      // Only succeeds if OpenPelmo also made its pool the default one.
      queried = recordset.Open("SELECT 1 AS one", false) && recordset.GetLong("one") == 1;
    }
    returned = true;
    while (!IsStopping()) SleepMs(20);
    ClosePelmo();
  }
  // Atomic because the thread writes these while the test thread polls them.
  std::atomic<bool> returned{false};
  std::atomic<bool> opened{false};
  std::atomic<bool> queried{false};
};

// One settings case: the DEdezudoDisks and DEdezudoPorts values written, whether the Err.01 line
// is logged, the VALUE of each of the two rows, and the disk-to-port map expected.
struct QuendalCase {
  const char* name;
  const char* disks;
  const char* ports;
  bool err01;
  const char* rowDisks;  // nullptr: no rows
  const char* rowPorts;
  std::map<char, std::string> map;
};

// Lets gtest name a failing case by its name instead of dumping its bytes.
void PrintTo(const QuendalCase& c, std::ostream* os) { *os << c.name; }

class QuendalListTest : public DatabaseTest,
                        public testing::WithParamInterface<QuendalCase> {};

TEST_P(QuendalListTest, RecordsAndMapsTheCompletePairs) {
  const QuendalCase& c = GetParam();
  // The test opens its own default pool on the server so LoadSettings can write its rows, and
  // closes it once the load is done.
  const int pool = PELMO_OpenPelmo("127.0.0.1", s_server->Database().c_str(),
                                   s_server->User().c_str(), s_server->Password().c_str(),
                                   s_server->Port(), 0);
  ASSERT_EQ(PELMO_StartWork(pool, 4, 128, 4), 0);
  PELMO_SetDefaultPelmo(pool);
  // Emptied before each case, so rows left by an earlier case are never counted.
  s_server->Query("DELETE FROM variable");
  root.WriteFile("Quendal.ini", std::string("[DEDEZUDO]\nDEdezudoDisks=") + c.disks +
                                    "\nDEdezudoPorts=" + c.ports + "\n");

  xDataServerThread thread;
  thread.LoadSettings();
  PELMO_ClosePelmo(pool);

  EXPECT_EQ(thread.GetDiskPortMap(), c.map);
  // The Err.01 line carries the disks value as written, in brackets.
  const bool logged = ReadFilesBelow(root.ProgramDir() + "/Log/Kelvane").find(
                          "xDataServerThread::LoadSettings Quendal.ini -- DEDEZUDO is Err.01 [" +
                          std::string(c.disks) + "]") != std::string::npos;
  EXPECT_EQ(logged, c.err01);
  // Each row comes back as its columns joined by tabs, so rfind('\t') splits the formatted
  // CREATE_TIME off the end.
  const std::vector<std::string> rows = s_server->Query(
      "SELECT NAME, DESCRIPTION, VALUE, TYPE, CREATE_BY, "
      "DATE_FORMAT(CREATE_TIME, '%Y-%m-%d %H:%i:%s') FROM variable ORDER BY NAME");
  if (c.rowDisks == nullptr) {
    EXPECT_TRUE(rows.empty());
    return;
  }
  // ORDER BY NAME puts the Disks row before the Ports row.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].substr(0, rows[0].rfind('\t')),
            std::string("DEdezudoDisks_Quendal\tThe disks of mapping(Quendal)\t") + c.rowDisks +
                "\t3\tKelvane");
  EXPECT_EQ(rows[1].substr(0, rows[1].rfind('\t')),
            std::string("DEdezudoPorts_Quendal\tThe ports of mapping(Quendal)\t") + c.rowPorts +
                "\t3\tKelvane");
  // CREATE_TIME: "yyyy-mm-dd hh:mi:ss" of the load.
  const std::string time = rows[0].substr(rows[0].rfind('\t') + 1);
  // Each 'd' must be a digit and every other character must match exactly; for example "2024-05-01
  // 08:00:03" fits.
  const std::string shape = "dddd-dd-dd dd:dd:dd";
  ASSERT_EQ(time.size(), shape.size()) << time;
  for (size_t i = 0; i < shape.size(); ++i) {
    // isdigit needs a value representable as unsigned char, hence the cast.
    EXPECT_TRUE(shape[i] == 'd' ? isdigit(static_cast<unsigned char>(time[i])) != 0
                                : time[i] == shape[i])
        << time;
  }
  EXPECT_EQ(time, rows[1].substr(rows[1].rfind('\t') + 1)) << "one time for both rows";
}

// For example, "C;;D" with "1;2;3" drops the empty disk item and its port 2, which gives rows
// "C;D" and "1;3" and logs Err.01. "C;c" stores both letters as "C", and the map keeps the later
// port "2". Any list with a character other than a letter, a digit in ports, or ';' writes no rows
// and leaves the map empty.
INSTANTIATE_TEST_SUITE_P(
    Quendal, QuendalListTest,
    testing::Values(
        QuendalCase{"LowerCaseDisks", "c;d", "8080;8081", false, "C;D", "8080;8081",
                    {{'C', "8080"}, {'D', "8081"}}},
        QuendalCase{"MoreDisksThanPorts", "C;D;E", "8080;8081", true, "C;D", "8080;8081",
                    {{'C', "8080"}, {'D', "8081"}}},
        QuendalCase{"EmptyDiskItem", "C;;D", "1;2;3", true, "C;D", "1;3", {{'C', "1"}, {'D', "3"}}},
        QuendalCase{"SameLetterTwice", "C;c", "1;2", false, "C;C", "1;2", {{'C', "2"}}},
        QuendalCase{"CommaInPorts", "C;D", "80,81", false, nullptr, nullptr, {}},
        QuendalCase{"LetterInPorts", "C", "80a", false, nullptr, nullptr, {}},
        QuendalCase{"DigitInDisks", "C1", "80", false, nullptr, nullptr, {}},
        QuendalCase{"BothEmpty", "", "", false, nullptr, nullptr, {}}),
    [](const testing::TestParamInfo<QuendalCase>& info) { return std::string(info.param.name); });

TEST(xDataServerThreadListTest, ChecksAndSplitsLists) {
  // An empty list is refused, while a list of letters with empty items, such as "aZ;;", passes.
  EXPECT_FALSE(xDataServerThread::IsValidDisks("", ';'));
  EXPECT_TRUE(xDataServerThread::IsValidDisks("aZ;;", ';'));
  EXPECT_FALSE(xDataServerThread::IsValidDisks("C:", ';'));
  EXPECT_FALSE(xDataServerThread::IsValidPorts("", ';'));
  EXPECT_TRUE(xDataServerThread::IsValidPorts("0;99;", ';'));
  EXPECT_FALSE(xDataServerThread::IsValidPorts("-1", ';'));

  std::vector<std::string> list{"kept"};
  bool empty = true;
  // SplitList appends without clearing, so "kept" stays first.
  xDataServerThread::SplitList("a;b", ';', list, empty);
  EXPECT_EQ(list, (std::vector<std::string>{"kept", "a", "b"}));
  // The flag is assigned on each call, so the true set beforehand becomes false when no item is
  // empty.
  EXPECT_FALSE(empty);
  list.clear();
  xDataServerThread::SplitList("a;", ';', list, empty);
  // A trailing separator yields a final empty item, which sets the flag.
  EXPECT_EQ(list, (std::vector<std::string>{"a", ""}));
  EXPECT_TRUE(empty);
}

struct GpsDataCase {
  const char* name;
  const char* hobrant;
  std::vector<const char*> drives;
  const char* path;        // GPS store path afterwards
  const char* native;      // directory that exists afterwards, below the root
  const wchar_t* written;  // [Settings] GPSStore afterwards
};

void PrintTo(const GpsDataCase& c, std::ostream* os) { *os << c.name; }

class GpsDataDirectoryTest : public xDataServerThreadTest,
                             public testing::WithParamInterface<GpsDataCase> {};

TEST_P(GpsDataDirectoryTest, AppendsGpsDataToTheWholeValue) {
  const GpsDataCase& c = GetParam();
  // Drive C is removed first, so a case whose list leaves out "c" runs without it.
  fs::remove_all(root.Native("drives/c"));
  for (const char* drive : c.drives) fs::create_directories(root.Native(std::string("drives/") + drive));
  root.WriteFile("Hobrant.ini", c.hobrant);

  xDataServerThread thread;
  thread.LoadSettings();
  EXPECT_EQ(thread.GetGpsStorePath(), c.path);
  // An empty "native" value marks a case with no directory to check.
  if (c.native[0] != '\0') {
    EXPECT_TRUE(fs::is_directory(root.Native(c.native)));
  }
  // The path is relative to the program directory, so it reads the Hobrant.ini that LoadSettings
  // may have rewritten.
  xIniFile ini(root.ProgramDirW() + L"..\\Hobrant.ini");
  EXPECT_EQ(ini.ReadString(L"Settings", L"GPSStore", L"absent"), c.written);
}

// A set GPSStore is kept in the ini as written, and GPSData plus a final backslash are added only
// to the path. With no key, the default including GPSData is written back. With no drive at all,
// both the path and the written value are empty.
INSTANTIATE_TEST_SUITE_P(
    GPSStore, GpsDataDirectoryTest,
    testing::Values(
        GpsDataCase{"OtherDriveAndRoot", "[Settings]\nGPSStore=E:\\data\\\n", {"c", "e"},
                    "E:\\data\\GPSData\\", "drives/e/data/GPSData", L"E:\\data\\"},
        GpsDataCase{"AlreadyNamesGpsData", "[Settings]\nGPSStore=C:\\x\\GPSData\n", {"c"},
                    "C:\\x\\GPSData\\", "drives/c/x/GPSData", L"C:\\x\\GPSData"},
        GpsDataCase{"DefaultWithoutDriveD", "", {"c"}, "C:\\gZORVStore\\GPSData\\",
                    "drives/c/gZORVStore/GPSData", L"C:\\gZORVStore\\GPSData\\"},
        GpsDataCase{"NoDriveAtAll", "", {}, "", "", L""}),
    [](const testing::TestParamInfo<GpsDataCase>& info) { return std::string(info.param.name); });

TEST_F(xDataServerThreadTest, SettingsObjectsFallBackIsTakenOverWithoutWrite) {
  fs::remove_all(root.Native("drives/d"));
  {
    // The scope destroys the config before the load, so its fallback value is already in the ini
    // when LoadSettings reads it.
    CServerConfig config;  // writes "C:\gZORVStore\" as D: is missing
  }
  xDataServerThread thread;
  thread.LoadSettings();
  EXPECT_EQ(thread.GetGpsStorePath(), "C:\\gZORVStore\\GPSData\\");
  xIniFile ini(root.ProgramDirW() + L"..\\Hobrant.ini");
  // The fallback stays in the ini without GPSData, though the thread's path gains it.
  EXPECT_EQ(ini.ReadString(L"Settings", L"GPSStore", L""), L"C:\\gZORVStore\\");
}

TEST_F(DatabaseTest, OpenPelmoRetriesUntilTheServerIsThere) {
  WriteDatabaseIni(s_server->Port());
  // Stopped before the thread starts, so the first attempts to open the pool fail.
  s_server->Stop();
  PoolThread thread;
  thread.Start();
  // The restart must give a server on the same port for the retry to succeed within the 60 s wait.
  ASSERT_TRUE(s_server->Start()) << s_server->LastError();
  EXPECT_TRUE(WaitFor([&] { return thread.returned.load(); }, 60s));
  EXPECT_TRUE(thread.opened);
  EXPECT_TRUE(thread.queried) << "the pool is the default one";
  thread.StopAndWait();
  // StopAndWait lets Execute run ClosePelmo, which clears the handle.
  EXPECT_EQ(thread.GetPelmoHandle(), 0) << "closed";
}

TEST_F(DatabaseTest, OpenPelmoGivesUpWhenTheThreadIsStopped) {
  // Nothing listens on a free loopback port, so every attempt fails.
  WriteDatabaseIni(FreeLoopbackPort());
  PoolThread thread;
  thread.Start();
  // Once it has failed and waits for the next attempt, its heartbeat moves on.
  const uint64_t started = thread.GetHeartbeat();
  // A heartbeat 200 past its start is taken as a sign that the thread is waiting between attempts,
  // so Stop lands during a retry wait.
  ASSERT_TRUE(WaitFor([&] { return thread.GetHeartbeat() >= started + 200; }, 10s));
  thread.Stop();
  EXPECT_TRUE(WaitFor([&] { return thread.returned.load(); }, 10s));
  EXPECT_FALSE(thread.opened);
  thread.Wait(INFINITE);
  EXPECT_EQ(thread.GetPelmoHandle(), 0);
}

}  // namespace
