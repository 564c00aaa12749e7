// The watchdog library through its exported calls: the call record, thread
// dog ids, the hung report and the systemd watchdog feed.
#include "libs/hestrel/hestrel.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestFiles.h"
#include "tests/support/WaitFor.h"

namespace {

using namespace std::chrono_literals;

// Each test writes the library's call record into its own temporary directory through
// HESTREL_RECORD, and TearDown shuts the library down so that a monitor started by one test does
// not run on into the next.
class HestrelTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        WATCHDOG_UnInitialize();
    }

    std::vector<std::string> RecordLines() const
    {
        // Reads the whole file again on each call, so the result reflects what the library has
        // written so far.
        return SplitLines(ReadFileText(m_record));
    }

    // Lines of the record that begin with prefix.
    std::vector<std::string> LinesStartingWith(const std::string& prefix) const
    {
        std::vector<std::string> found;
        for (const std::string& line : RecordLines()) {
            // compare with a prefix longer than the line just finds them unequal, so short lines
            // are skipped without a length check.
            if (line.compare(0, prefix.size(), prefix) == 0) {
                found.push_back(line);
            }
        }
        return found;
    }

    // Waits until the record holds count lines that begin with prefix.
    bool WaitForLines(const std::string& prefix, size_t count, std::chrono::seconds limit = 20s) const
    {
        // Polls the record because the hung report comes from the library's own thread at a time
        // the test does not control.
        return WaitFor([&] { return LinesStartingWith(prefix).size() >= count; }, limit);
    }

    TempDir m_dir{"hestrel-test-"};
    const std::string m_record = m_dir.Path() + "/calls.txt";
    // Members are built in declaration order, so m_record already holds the directory path when
    // HESTREL_RECORD is set from it.
    ScopedEnv m_recordEnv{"HESTREL_RECORD", m_record.c_str()};
    // Begins without a value, so the default limit applies unless a test calls Set.
    ScopedEnv m_hungEnv{"HESTREL_HUNG_SECONDS", nullptr};
};

TEST_F(HestrelTest, RecordHoldsEveryCallInOrder)
{
    // A zeroed info record appears as six zeros after the name in the record line.
    unsigned char record[HESTREL_INFO_RECORD_SIZE] = {};
    WATCHDOG_Initialize();
    WATCHDOG_OpenFeedDog("Trossel_BBDC23E8-39A3-4B9F-AC9A-0BA5D62BF829", record);
    WATCHDOG_SetRunInfo(2);
    int id = 0;
    EXPECT_EQ(WATCHDOG_AddThrdDogEx(&id, "MainThread", 71), 0);
    ASSERT_NE(id, 0);
    WATCHDOG_SetThrdDogStep(id, 10000001);
    WATCHDOG_FeedThrdDog(id);
    WATCHDOG_DelThrdDog(id);
    WATCHDOG_SetRunInfo(8);
    WATCHDOG_CloseFeedDog();
    // Called here as well as in TearDown; the lines are read before TearDown runs, so only this
    // call appears in them.
    WATCHDOG_UnInitialize();

    // The id is chosen by the library, so the expected lines are built from the one it returned.
    const std::string ids = std::to_string(id);
    const std::vector<std::string> expected = {
        "WATCHDOG_Initialize",
        "WATCHDOG_OpenFeedDog Trossel_BBDC23E8-39A3-4B9F-AC9A-0BA5D62BF829 0 0 0 0 0 0",
        "WATCHDOG_SetRunInfo 2",
        "WATCHDOG_AddThrdDogEx " + ids + " MainThread 71",
        "WATCHDOG_SetThrdDogStep " + ids + " 10000001",
        "WATCHDOG_FeedThrdDog " + ids,
        "WATCHDOG_DelThrdDog " + ids,
        "WATCHDOG_SetRunInfo 8",
        "WATCHDOG_CloseFeedDog",
        "WATCHDOG_UnInitialize",
    };
    EXPECT_EQ(RecordLines(), expected);
}

TEST_F(HestrelTest, InfoRecordFieldsAreReadByOffset)
{
    // u16 at 0, padding, u32 at 4, u32 at 8, u16 at 12, padding, u32 at 16, u32 at 20.
    const unsigned char record[HESTREL_INFO_RECORD_SIZE] = {
        0x02, 0x01, 0xEE, 0xEE, 0x07, 0, 0, 0, 0, 0, 1, 0,
        0x03, 0, 0xEE, 0xEE, 0xFF, 0xFF, 0xFF, 0xFF, 0x05, 0, 0, 0};
    // The expected line gives the six fields in offset order with both padding gaps skipped, and a
    // null record is written as the word null.
    WATCHDOG_OpenFeedDog("Kelvane", const_cast<unsigned char*>(record));
    WATCHDOG_OpenFeedDog("Kelvane", nullptr);
    EXPECT_EQ(RecordLines(), (std::vector<std::string>{
                                 "WATCHDOG_OpenFeedDog Kelvane 258 7 65536 3 4294967295 5",
                                 "WATCHDOG_OpenFeedDog Kelvane null",
                             }));
}

TEST_F(HestrelTest, ThreadDogIdsAreNonZeroAndDistinct)
{
    int first = 0;
    int second = 0;
    // Both dogs get the same name and line, so distinct ids cannot come from those arguments.
    WATCHDOG_AddThrdDogEx(&first, "xDataServerThread", 692);
    WATCHDOG_AddThrdDogEx(&second, "xDataServerThread", 692);
    EXPECT_NE(first, 0);
    EXPECT_NE(second, 0);
    EXPECT_NE(first, second);
}

TEST_F(HestrelTest, CallsWithoutTheirObjectAreRefused)
{
    int id = 0;
    WATCHDOG_AddThrdDogEx(&id, "xDataServerThread", 692);
    // Only one dog exists in this test, so id + 1000 is an id the library has not handed out.
    const int unknown = id + 1000;
    const std::vector<std::pair<const char*, std::function<int()>>> cases = {
        {"AddThrdDogEx without id", [] { return WATCHDOG_AddThrdDogEx(nullptr, "x", 1); }},
        {"OpenFeedDog without name", [] { return WATCHDOG_OpenFeedDog(nullptr, nullptr); }},
        {"SetThrdDogStep of unknown id", [&] { return WATCHDOG_SetThrdDogStep(unknown, 1); }},
        {"FeedThrdDog of unknown id", [&] { return WATCHDOG_FeedThrdDog(unknown); }},
        {"DelThrdDog of unknown id", [&] { return WATCHDOG_DelThrdDog(unknown); }},
        {"FeedThrdDog of id 0", [] { return WATCHDOG_FeedThrdDog(0); }},
    };
    for (const auto& [name, call] : cases) {
        // Any nonzero return counts as a refusal; the exact code is not checked.
        EXPECT_NE(call(), 0) << name;
    }
    EXPECT_EQ(WATCHDOG_DelThrdDog(id), 0);
    // A deleted id becomes unknown, so a second delete is refused like any other unknown id.
    EXPECT_NE(WATCHDOG_DelThrdDog(id), 0) << "deleted twice";
}

TEST_F(HestrelTest, HungDogIsReportedOnceUntilFedAndHungAgain)
{
    // A one-second limit keeps the waits below short.
    m_hungEnv.Set("1");
    WATCHDOG_Initialize();
    WATCHDOG_OpenFeedDog("Kelvane_AAF149BE-5DCA-4E0D-AE19-BD8177534DEF", nullptr);
    int hung = 0;
    WATCHDOG_AddThrdDogEx(&hung, "xDataServerThread", 692);
    WATCHDOG_SetThrdDogStep(hung, 10000003);
    const std::string hungPrefix = "HUNG " + std::to_string(hung) + " ";

    ASSERT_TRUE(WaitForLines(hungPrefix, 1));
    std::istringstream report(LinesStartingWith(hungPrefix)[0]);
    std::string word;
    int id = 0;
    std::string source;
    int line = 0;
    int step = 0;
    long seconds = 0;
    // The report is read as words: HUNG, the dog id, its name, its line, its last step and a count
    // of seconds, which must be at least the one-second limit.
    report >> word >> id >> source >> line >> step >> seconds;
    EXPECT_EQ(source, "xDataServerThread");
    EXPECT_EQ(line, 692);
    EXPECT_EQ(step, 10000003);
    EXPECT_GE(seconds, 1);

    // A second dog's report comes a full limit later; by then the first dog
    // has stayed hung without being reported again.
    int later = 0;
    WATCHDOG_AddThrdDogEx(&later, "MainThread", 71);
    ASSERT_TRUE(WaitForLines("HUNG " + std::to_string(later) + " ", 1));
    // Still one line for the first dog, although it has stayed hung for at least one more limit.
    EXPECT_EQ(LinesStartingWith(hungPrefix).size(), 1u);

    // Feeding clears the reported state; with no further steps or feeds the dog hangs again and
    // earns a second report.
    WATCHDOG_FeedThrdDog(hung);
    EXPECT_TRUE(WaitForLines(hungPrefix, 2));
}

TEST_F(HestrelTest, StoppingTheMonitorReturnsPromptly)
{
    // The default limit of 60 seconds keeps the monitor waiting on its dog;
    // each stop call has to wake it rather than wait for the limit.
    const std::vector<std::pair<const char*, int (*)()>> stops = {
        {"CloseFeedDog", WATCHDOG_CloseFeedDog},
        {"UnInitialize", WATCHDOG_UnInitialize},
    };
    for (const auto& [name, stop] : stops) {
        WATCHDOG_Initialize();
        WATCHDOG_OpenFeedDog("Kelvane", nullptr);
        int id = 0;
        WATCHDOG_AddThrdDogEx(&id, "xDataServerThread", 692);
        // The stop runs on another thread, so a stop that waited out the 60-second limit shows as
        // a timeout instead of blocking the test.
        auto stopped = std::async(std::launch::async, stop);
        EXPECT_EQ(stopped.wait_for(20s), std::future_status::ready) << name;
    }
}

TEST_F(HestrelTest, FeedReachesTheSystemdWatchdogOnlyWhenTheUnitHasOne)
{
    const std::string path = m_dir.Path() + "/notify";
    // A datagram socket bound at a path in the test directory receives what the library sends to
    // NOTIFY_SOCKET.
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path was zeroed by the value initialisation and at most size - 1 bytes are copied, so
    // the path keeps its NUL terminator.
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    timeval timeout{20, 0};
    // Bounds the blocking recv below to 20 seconds if the datagram never arrives.
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

    ScopedEnv notify("NOTIFY_SOCKET", path.c_str());
    // Both watchdog variables begin without a value, as for a unit that has no watchdog.
    ScopedEnv usec("WATCHDOG_USEC", nullptr);
    ScopedEnv pid("WATCHDOG_PID", nullptr);
    int id = 0;
    WATCHDOG_AddThrdDogEx(&id, "MainThread", 71);
    WATCHDOG_FeedThrdDog(id);  // no watchdog in the unit: nothing is sent

    usec.Set("30000000");
    // WATCHDOG_PID names this process, so the watchdog settings apply to it.
    pid.Set(std::to_string(getpid()).c_str());
    WATCHDOG_FeedThrdDog(id);

    char buffer[64] = {};
    // Leaves one byte free; the string is built from size, and a timeout's negative result becomes
    // an empty string, so the comparison fails instead of using a negative length.
    ssize_t size = recv(sock, buffer, sizeof(buffer) - 1, 0);
    EXPECT_EQ(std::string(buffer, size > 0 ? size : 0), "WATCHDOG=1");
    // A nonblocking read must find nothing left, so the first feed sent no datagram of its own.
    EXPECT_LT(recv(sock, buffer, sizeof(buffer), MSG_DONTWAIT), 0) << "only the second feed is sent";

    close(sock);
}

}  // namespace
