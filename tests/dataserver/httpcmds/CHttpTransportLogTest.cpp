// The process log under a flood of requests through the real transport:
// the designed lines of each request, and each message of the library, are
// written up to a pace a second; beyond it they are counted, and the count
// is summed in one line, so that no request goes unaccounted for and the
// log grows by a bounded amount whatever the clients send.
#include "dataserver/httpcmds/CHttpTransport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "dataserver/core/CServerConfig.h"
#include "dataserver/httpcmds/CHttpClientSessionManager.h"
#include "framework/xFileLog.h"
#include "platform/WinPath.h"
#include "tests/dataserver/httpcmds/HttpTestClients.h"
#include "tests/support/TempPlatformRoot.h"
#include "tests/support/TestFiles.h"

namespace {

using namespace httptest;
using Clock = std::chrono::steady_clock;

const char kDayPath[] = "/gps/2024-05-01/DEV1-day.dat";

// The numbers that `text` gives before `tail` on each line that ends so
// ("... 123 requests not logged ..."), added up.
uint64_t SummedCounts(const std::string& text, const std::string& tail) {
  uint64_t sum = 0;
  for (const std::string& line : SplitLines(text)) {
    const size_t at = line.find(tail);
    if (at == std::string::npos) continue;
    const size_t start = line.rfind(' ', at - 1);
    sum += std::strtoull(line.c_str() + start + 1, nullptr, 10);
  }
  return sum;
}

class CHttpTransportLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string dir = platform::ToNativePath(config_.GetGpsDataDir()) + "/2024-05-01";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/DEV1-day.dat", std::ios::binary) << day_;
    log_ = std::make_unique<xFileLog>();
    log_->Init(root_.ProgramDirW() + L"TestLog\\", L"kelvane.txt");
    ASSERT_TRUE(transport_.Start("127.0.0.1", 0));
    port_ = transport_.GetPort();
  }

  // The log once the transport has stopped (and summed what it counted).
  std::string LogText() {
    transport_.Stop();
    log_.reset();
    return ReadFilesBelow(root_.ProgramDir() + "/TestLog");
  }

  // Lines (or bytes) that a pace of `perSecond` may have written over
  // `elapsed`: every second begun may have had its own.
  static uint64_t Allowed(uint32_t perSecond, Clock::duration elapsed) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    return static_cast<uint64_t>(perSecond) * static_cast<uint64_t>(std::ceil(seconds) + 1);
  }

  // Four keep-alive connections from one address ask for `path` 64 times
  // 16 pipelined, each reply `status` with `body`; `*elapsed`: how long
  // that took.
  void Flood(const std::string& path, const std::string& status, const std::string& body,
             Clock::duration* elapsed) {
    std::string batch;
    for (int i = 0; i < kPipelined; ++i) batch += "GET " + path + " HTTP/1.1\r\nHost: k\r\n\r\n";
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kConnections; ++i) clients.push_back(std::make_unique<RawClient>(port_));
    const auto start = Clock::now();
    for (int round = 0; round < kRounds; ++round) {
      for (auto& client : clients) ASSERT_TRUE(client->Send(batch));
      for (auto& client : clients) {
        for (int i = 0; i < kPipelined; ++i) {
          ASSERT_EQ(client->ReadUntil("\r\n"), status);
          client->ReadUntil("\r\n\r\n");
          ASSERT_EQ(client->Take(body.size()), body);
        }
      }
    }
    *elapsed = Clock::now() - start;
  }
  static constexpr int kConnections = 4;
  static constexpr int kRounds = 64;
  static constexpr int kPipelined = 16;
  static constexpr uint64_t kRequests = kConnections * kRounds * kPipelined;

  TempPlatformRoot root_;
  CServerConfig config_;
  const std::string day_ = std::string(144, 'd');
  std::unique_ptr<xFileLog> log_;
  CHttpClientSessionManager sessions_;
  CHttpTransport transport_{&sessions_};
  uint16_t port_ = 0;
};

const char kSummed[] = " requests not logged one by one: more than 200 a second";

// Four keep-alive connections from one address, 16 requests pipelined at a
// time: every request is answered, and each is either logged with its two
// designed lines or counted in a summing line.
TEST_F(CHttpTransportLogTest, RequestFloodIsSummedBeyondThePace) {
  Clock::duration elapsed{};
  ASSERT_NO_FATAL_FAILURE(Flood(kDayPath, "HTTP/1.1 200 OK\r\n", day_, &elapsed));
  const std::string text = LogText();
  const uint64_t logged =
      CountOccurrences(text, std::string("CCustomHttpGetCmds::DoCmds GET ") + kDayPath + "\n\r\n");
  EXPECT_EQ(CountOccurrences(text, "CCustomHttpGetCmds::DoCmds LoadFromFile "), logged);
  EXPECT_LE(logged, Allowed(CLogLinePace::REQUESTS_PER_SECOND, elapsed));
  EXPECT_EQ(logged + SummedCounts(text, kSummed), kRequests);
}

// The same flood with paths of 2,020 bytes (each answered 403): the pace
// weighs the lines, so the log grows by no more bytes a second than it
// allows however long the paths, and every request is still accounted for.
TEST_F(CHttpTransportLogTest, LongPathsArePacedByTheBytesOfTheirLines) {
  const std::string path = "/gps/2024-05-01/" + std::string(2000, 'p') + ".txt";
  Clock::duration elapsed{};
  ASSERT_NO_FATAL_FAILURE(Flood(path, "HTTP/1.1 403 Forbidden\r\n", "", &elapsed));
  const std::string text = LogText();
  const uint64_t logged = CountOccurrences(text, "CCustomHttpGetCmds::DoCmds GET " + path + "\n");
  EXPECT_GT(logged, 0u);
  EXPECT_LE(logged * path.size(), Allowed(CLogLinePace::REQUEST_BYTES_PER_SECOND, elapsed));
  EXPECT_EQ(logged + SummedCounts(text, kSummed), kRequests);
}

// Requests that the library refuses itself (an HTTP version it does not
// speak), each on a connection of its own: its messages are written up to
// their pace, and the rest summed with the last of them.
TEST_F(CHttpTransportLogTest, LibraryMessagesAreSummedBeyondThePace) {
  constexpr int kRequests = 1000;
  const auto start = Clock::now();
  for (int i = 0; i < kRequests; ++i) {
    RawClient client(port_);
    ASSERT_TRUE(client.Send("GET / HTTP/9.9\r\nHost: k\r\n\r\n"));
    ASSERT_EQ(client.ReadUntil("\r\n"), "HTTP/1.1 505 HTTP Version Not Supported\r\n");
    ASSERT_TRUE(client.WaitClosed());
  }
  const auto elapsed = Clock::now() - start;

  const std::string text = LogText();
  const std::string message = "Error processing request (HTTP response code is 505";
  const uint64_t logged = CountOccurrences(text, "CHttpTransport, " + message);
  EXPECT_LE(logged, Allowed(CHttpTransport::LIBRARY_LINES_PER_SECOND, elapsed));
  const std::string summed =
      " library messages not logged: more than 100 a second, or more than 65536 bytes of them, "
      "the last: " + message;
  EXPECT_EQ(logged + SummedCounts(text, summed), static_cast<uint64_t>(kRequests));
}

}  // namespace
