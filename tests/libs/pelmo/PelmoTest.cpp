// The relational pool library against a real MariaDB server: pools, record
// sets, the 50-byte buffer rule, the "variable" upsert and reconnection.
#include "libs/pelmo/CDBRecdset.h"
#include "libs/pelmo/pelmo.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/MariaDbServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

// 京 in gbk, the code page of the program's narrow texts.
const std::string kJing = "\xBE\xA9";

// One MariaDB server is started for the whole suite; each test initialises the pool library,
// TearDown uninitialises it, and each test creates and drops its own tables.
class PelmoTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Start's result is kept instead of asserted here, so that every test can report the
        // server's last error from SetUp.
        s_server = new MariaDbServer;
        s_started = s_server->Start();
    }

    static void TearDownTestSuite()
    {
        delete s_server;
        s_server = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(s_started) << s_server->LastError();
        ASSERT_TRUE(s_server->Start()) << s_server->LastError();  // after a failed restart test
        PELMO_Initialize(1);
    }

    void TearDown() override { PELMO_UnInitialize(); }

    static int OpenPool(int port = 0)
    {
        // Port 0 means the server's own port; any other value aims the pool at that port instead.
        return PELMO_OpenPelmo(s_server->Host().c_str(), s_server->Database().c_str(), s_server->User().c_str(),
                               s_server->Password().c_str(), port != 0 ? port : s_server->Port(), 0);
    }

    // Opens, starts and sets the default pool as the data server does.
    static int OpenDefaultPool()
    {
        int handle = OpenPool();
        EXPECT_NE(handle, 0);
        // StartWork and SetDefaultPelmo return 0 on success; record sets built with pool number 0
        // then run on this default pool.
        EXPECT_EQ(PELMO_StartWork(handle, 4, 128, 4), 0);
        EXPECT_EQ(PELMO_SetDefaultPelmo(handle), 0);
        return handle;
    }

    static MariaDbServer* s_server;
    static bool s_started;
};

MariaDbServer* PelmoTest::s_server = nullptr;
bool PelmoTest::s_started = false;

TEST_F(PelmoTest, QueryRowsAreReadByColumnName)
{
    // The expected rows give the plate through kJing, because the pool hands texts back as gbk
    // bytes.
    s_server->Query("CREATE TABLE dev_info (IDNO VARCHAR(32) PRIMARY KEY, plateIDNO VARCHAR(64), PlateColor INT);"
                    "INSERT INTO dev_info VALUES ('d1', '京A12345', 2), ('d2', NULL, 258), ('d3', 'B1', -5);");
    OpenDefaultPool();

    CDBRecdset recordset(0);
    ASSERT_TRUE(recordset.Open("select IDNO,plateIDNO,PlateColor from dev_info order by IDNO", false));
    std::vector<std::tuple<std::string, std::string, long>> rows;
    while (!recordset.IsEOF()) {
        // Column names are compared without case.
        rows.emplace_back(recordset.GetString("IDNO"), recordset.GetString("plateidno"),
                          recordset.GetLong("PLATECOLOR"));
        // A missing column yields an empty string, not a failure, just as the NULL plate of row d2
        // does.
        EXPECT_STREQ(recordset.GetString("nosuchcolumn"), "");
        // Steps one row; IsEOF turns true after d3.
        recordset.MoveNext(1);
    }
    const std::vector<std::tuple<std::string, std::string, long>> expected = {
        {"d1", kJing + "A12345", 2},
        {"d2", "", 258},
        {"d3", "B1", -5},
    };
    EXPECT_EQ(rows, expected);
    EXPECT_STREQ(recordset.GetString("IDNO"), "") << "no current row at the end";
    EXPECT_EQ(recordset.GetLong("PlateColor"), 0);
    // At the end MoveNext reports false instead of moving.
    EXPECT_FALSE(recordset.MoveNext(1));
    EXPECT_TRUE(recordset.Close());

    // Reopening the same record set without Close is allowed, and a query with no rows still
    // opens, already at the end.
    ASSERT_TRUE(recordset.Open("select IDNO from dev_info where IDNO = 'none'", false));
    EXPECT_TRUE(recordset.IsEOF());
    ASSERT_TRUE(recordset.Open("select IDNO from dev_info order by IDNO", false));
    // From d1, a step of 2 skips d2 and lands on d3.
    EXPECT_TRUE(recordset.MoveNext(2));
    EXPECT_STREQ(recordset.GetString("IDNO"), "d3");
    s_server->Query("DROP TABLE dev_info");
}

TEST_F(PelmoTest, GetLongGivesThirtyTwoBits)
{
    OpenDefaultPool();
    CDBRecdset recordset(0);
    ASSERT_TRUE(recordset.Open("SELECT '258' AS text, NULL AS nothing, 'abc' AS word, '3.7' AS fraction, "
                               "4294967298 AS wide, -12 AS negative, 2147483647 AS top",
                               false));
    // GetLong keeps 32 bits: 4294967298 is 2^32 + 2 and comes back as 2; text is read as a number,
    // '3.7' is cut to 3, and a word, NULL or a missing column gives 0.
    const std::vector<std::pair<const char*, long>> cases = {
        {"text", 258}, {"nothing", 0}, {"word", 0}, {"fraction", 3},
        {"wide", 2},   {"negative", -12}, {"top", 2147483647}, {"missing", 0},
    };
    for (const auto& [column, value] : cases) {
        EXPECT_EQ(recordset.GetLong(column), value) << column;
    }
}

TEST_F(PelmoTest, BufferCopyStaysWithinSizeAndEndsWithNul)
{
    s_server->Query("CREATE TABLE texts (id INT PRIMARY KEY, body VARCHAR(200));"
                    "INSERT INTO texts VALUES (1, REPEAT('x', 80)), (2, 'short'), (3, CONCAT('AB', REPEAT('京', 30))),"
                    " (4, NULL);");
    OpenDefaultPool();

    // Expected copy of row 3: AB plus 23 two-byte characters is 2 + 46 = 48 bytes, and one more
    // character would end at byte 50, past the 49-byte limit, so the copy stops at a whole
    // character.
    std::string gbk = "AB";
    for (int i = 0; i < 23; ++i) {
        gbk += kJing;
    }
    struct Case {
        int id;
        int size;
        bool result;
        std::string copied;
    };
    // size is the longest text allowed; the NUL comes after it, so up to size + 1 bytes may be
    // written.
    const std::vector<Case> cases = {
        {1, 49, true, std::string(49, 'x')},
        {2, 49, true, "short"},
        {1, 0, true, ""},
        {3, 49, true, gbk},  // 48 bytes: the 25th character would be cut in two
        {4, 49, true, ""},
        {1, -1, false, ""},
    };
    for (const Case& c : cases) {
        CDBRecdset recordset(0);
        ASSERT_TRUE(recordset.Open(("SELECT body FROM texts WHERE id = " + std::to_string(c.id)).c_str(), false));
        char buffer[64];
        // Filling with '#' shows every byte the call touched.
        std::memset(buffer, '#', sizeof(buffer));
        EXPECT_EQ(recordset.GetString("body", buffer, c.size), c.result) << c.id << "/" << c.size;
        if (c.result) {
            EXPECT_EQ(std::string(buffer), c.copied) << c.id << "/" << c.size;
            // With size 49 the text may take buffer[0] to buffer[48] and the NUL buffer[49], so
            // buffer[50] must stay untouched; with size 0 only buffer[0] gets the NUL.
            EXPECT_EQ(buffer[c.size + 1], '#') << "written past size+1 bytes: " << c.id << "/" << c.size;
        } else {
            // A negative size is refused and nothing is written.
            EXPECT_EQ(std::string(buffer, sizeof(buffer)), std::string(sizeof(buffer), '#')) << "written";
        }
    }
    CDBRecdset recordset(0);
    char buffer[50] = {};
    // A record set that was never opened refuses to copy.
    EXPECT_FALSE(recordset.GetString("body", buffer, 49)) << "not open";
    ASSERT_TRUE(recordset.Open("SELECT body FROM texts WHERE id = 1", false));
    EXPECT_FALSE(recordset.GetString("body", nullptr, 49));
    EXPECT_FALSE(recordset.GetString("nosuchcolumn", buffer, 49));
    s_server->Query("DROP TABLE texts");
}

TEST_F(PelmoTest, VariableUpsertRunTwiceLeavesOneUpdatedRow)
{
    s_server->Query("CREATE TABLE variable (NAME VARCHAR(64) PRIMARY KEY, DESCRIPTION VARCHAR(255), "
                    "VALUE VARCHAR(255), TYPE INT, CREATE_TIME DATETIME, CREATE_BY VARCHAR(64));");
    OpenDefaultPool();

    const std::vector<std::pair<const char*, const char*>> runs = {
        {"C;D", "2024-01-02 03:04:05"},
        {"C;D;E", "2024-05-06 07:08:09"},
    };
    for (const auto& [value, time] : runs) {
        char statement[1024];
        // The first run inserts the row; the second meets the duplicate NAME and updates the other
        // five columns.
        std::snprintf(statement, sizeof(statement),
                      "INSERT INTO %s(%s, %s, %s, %s, %s, %s) VALUES('%s', '%s', '%s', %d, '%s', '%s') "
                      "ON DUPLICATE KEY UPDATE %s='%s', %s='%s', %s=%d, %s='%s', %s='%s';",
                      "variable", "NAME", "DESCRIPTION", "VALUE", "TYPE", "CREATE_TIME", "CREATE_BY",
                      "DEdezudoDisks_Quendal", "The disks of mapping(Quendal)", value, 3, time, "Kelvane",
                      "DESCRIPTION", "The disks of mapping(Quendal)", "VALUE", value, "TYPE", 3, "CREATE_TIME",
                      time, "CREATE_BY", "Kelvane");
        CDBRecdset recordset(0);
        ASSERT_TRUE(recordset.Open(statement, true)) << statement;
        // The statement returns no rows, so the record set is at the end at once.
        EXPECT_TRUE(recordset.IsEOF());
        EXPECT_TRUE(recordset.Close());
    }
    // The helper returns each row as tab-separated columns; a single row holding the second run's
    // value and time shows that the update replaced the row instead of adding one.
    EXPECT_EQ(s_server->Query("SELECT NAME, DESCRIPTION, VALUE, TYPE, CREATE_TIME, CREATE_BY FROM variable"),
              (std::vector<std::string>{"DEdezudoDisks_Quendal\tThe disks of mapping(Quendal)\tC;D;E\t3\t"
                                        "2024-05-06 07:08:09\tKelvane"}));
    s_server->Query("DROP TABLE variable");
}

TEST_F(PelmoTest, TextsTravelInGbk)
{
    s_server->Query("CREATE TABLE plates (plate VARCHAR(32));");
    OpenDefaultPool();
    CDBRecdset recordset(0);
    // The statement carries the gbk bytes of kJing, and the server's own query returns the
    // character itself, so the text was read as gbk on the way in.
    ASSERT_TRUE(recordset.Open(("INSERT INTO plates VALUES ('" + kJing + "B7')").c_str(), true));
    EXPECT_EQ(s_server->Query("SELECT plate FROM plates"), (std::vector<std::string>{"京B7"}));
    s_server->Query("DROP TABLE plates");
}

TEST_F(PelmoTest, OpenWithoutAWorkingPoolDoesNothing)
{
    s_server->Query("CREATE TABLE marks (id INT);");
    const std::string insert = "INSERT INTO marks VALUES (1)";
    struct Case {
        const char* name;
        std::function<int()> prepare;  // gives the pool number of the record set
    };
    const std::vector<Case> cases = {
        {"no pool at all", [] { return 0; }},
        {"started pool that is not the default", [] { PELMO_StartWork(OpenPool(), 4, 128, 4); return 0; }},
        {"default pool never started", [] { PELMO_SetDefaultPelmo(OpenPool()); return 0; }},
        {"default pool stopped",
         [] {
             int handle = OpenDefaultPool();
             PELMO_StopWork(handle);
             return 0;
         }},
        {"default pool closed", [] { PELMO_ClosePelmo(OpenDefaultPool()); return 0; }},
        {"unknown pool number", [] { return 4711; }},
        {"pool closed by UnInitialize", [] { OpenDefaultPool(); PELMO_UnInitialize(); return 0; }},
    };
    // Each case leaves record sets with no working pool behind them.
    for (const Case& c : cases) {
        const int pool = c.prepare();
        CDBRecdset recordset(pool);
        // A refused Open leaves the record set at the end, and Close reports false as nothing was
        // opened.
        EXPECT_FALSE(recordset.Open(insert.c_str(), true)) << c.name;
        EXPECT_TRUE(recordset.IsEOF()) << c.name;
        EXPECT_FALSE(recordset.Close()) << c.name;
        // Clears every pool, so the next case starts from none.
        PELMO_UnInitialize();
    }
    OpenDefaultPool();
    CDBRecdset recordset(0);
    EXPECT_FALSE(recordset.Open(nullptr, true));
    EXPECT_FALSE(recordset.Open("", true));
    EXPECT_FALSE(recordset.Open("NOT A STATEMENT", false));
    // A count of 0 shows that none of the refused inserts reached the table.
    EXPECT_EQ(s_server->Query("SELECT COUNT(*) FROM marks"), (std::vector<std::string>{"0"}));
    s_server->Query("DROP TABLE marks");
}

TEST_F(PelmoTest, PoolsThatCannotWorkAreRefused)
{
    const std::string host = s_server->Host();
    const std::string db = s_server->Database();
    const std::string user = s_server->User();
    const std::string password = s_server->Password();
    const int port = s_server->Port();
    struct OpenCase {
        const char* name;
        const char* address;
        const char* database;
        const char* user;
        const char* password;
        int port;
    };
    const std::vector<OpenCase> badArguments = {
        {"null address", nullptr, db.c_str(), user.c_str(), password.c_str(), port},
        {"empty address", "", db.c_str(), user.c_str(), password.c_str(), port},
        {"null database", host.c_str(), nullptr, user.c_str(), password.c_str(), port},
        {"empty user", host.c_str(), db.c_str(), "", password.c_str(), port},
        {"null password", host.c_str(), db.c_str(), user.c_str(), nullptr, port},
        {"port 0", host.c_str(), db.c_str(), user.c_str(), password.c_str(), 0},
        {"port 70000", host.c_str(), db.c_str(), user.c_str(), password.c_str(), 70000},
    };
    for (const OpenCase& c : badArguments) {
        // These arguments are refused at once with handle 0.
        EXPECT_EQ(PELMO_OpenPelmo(c.address, c.database, c.user, c.password, c.port, 0), 0) << c.name;
    }

    const std::vector<OpenCase> cannotStart = {
        {"no server on the port", host.c_str(), db.c_str(), user.c_str(), password.c_str(), FreeLoopbackPort()},
        {"wrong password", host.c_str(), db.c_str(), user.c_str(), "wrong", port},
        {"unknown database", host.c_str(), "nosuchdb", user.c_str(), password.c_str(), port},
    };
    for (const OpenCase& c : cannotStart) {
        // These arguments look usable, so a handle is given; the failure shows only when StartWork
        // tries to work with them, and the handle can still be closed.
        const int handle = PELMO_OpenPelmo(c.address, c.database, c.user, c.password, c.port, 0);
        ASSERT_NE(handle, 0) << c.name;
        EXPECT_NE(PELMO_StartWork(handle, 4, 128, 4), 0) << c.name;
        EXPECT_EQ(PELMO_ClosePelmo(handle), 0) << c.name;
    }
    // 4711 stands for a handle that was never handed out, and 0 is what a failed OpenPelmo
    // returns.
    const std::vector<std::pair<const char*, std::function<int()>>> unknownHandle = {
        {"StartWork", [] { return PELMO_StartWork(4711, 4, 128, 4); }},
        {"SetDefaultPelmo", [] { return PELMO_SetDefaultPelmo(4711); }},
        {"StopWork", [] { return PELMO_StopWork(4711); }},
        {"ClosePelmo", [] { return PELMO_ClosePelmo(4711); }},
        {"StartWork of handle 0", [] { return PELMO_StartWork(0, 4, 128, 4); }},
    };
    for (const auto& [name, call] : unknownHandle) {
        EXPECT_NE(call(), 0) << name;
    }
}

TEST_F(PelmoTest, RecordSetsWorkAgainAfterTheServerRestarts)
{
    OpenDefaultPool();
    {
        CDBRecdset recordset(0);
        ASSERT_TRUE(recordset.Open("SELECT 1 AS one", false));
        EXPECT_EQ(recordset.GetLong("one"), 1);
    }
    // Stopping the server breaks the connections the pool already holds.
    s_server->Stop();
    {
        CDBRecdset recordset(0);
        EXPECT_FALSE(recordset.Open("SELECT 1 AS one", false)) << "server down";
    }
    // The same pool is used after the restart, with no reopen and no new StartWork, so it must
    // reconnect by itself.
    ASSERT_TRUE(s_server->Start()) << s_server->LastError();
    CDBRecdset recordset(0);
    ASSERT_TRUE(recordset.Open("SELECT 2 AS two", false));
    EXPECT_EQ(recordset.GetLong("two"), 2);
}

TEST_F(PelmoTest, ManyThreadsShareAFewConnections)
{
    const int handle = OpenPool();
    // Smaller StartWork settings than OpenDefaultPool's, so the eight threads below have to share
    // the pool's connections.
    ASSERT_EQ(PELMO_StartWork(handle, 1, 2, 1), 0);
    ASSERT_EQ(PELMO_SetDefaultPelmo(handle), 0);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&failures, t] {
            for (int i = 0; i < 25; ++i) {
                CDBRecdset recordset(0);
                // Each query selects a value unique to its thread and round, t * 100 + i, such as
                // 305 for thread 3, round 5, so a result handed to the wrong thread counts as a
                // failure.
                const std::string query = "SELECT " + std::to_string(t * 100 + i) + " AS n";
                if (!recordset.Open(query.c_str(), false) || recordset.GetLong("n") != t * 100 + i) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // failures is atomic because all eight threads update it.
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
