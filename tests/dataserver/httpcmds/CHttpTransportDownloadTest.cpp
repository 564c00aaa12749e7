// Downloads of a large stored day file by clients that read slowly or
// pause, through the real transport with a short idle time-out and reader
// stall: a client is judged by what it takes from its socket, not by what
// the transport could write into it, it may pause longer than the idle
// time-out, and a download that is cut (for its pause, or to make room for
// a request while downloads take every plain place) ends with a reset, so
// that no client takes a short body for a whole one.
#include "dataserver/httpcmds/CHttpTransport.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dataserver/core/CServerConfig.h"
#include "dataserver/httpcmds/CHttpClientSessionManager.h"
#include "platform/WinPath.h"
#include "tests/dataserver/httpcmds/HttpTestClients.h"
#include "tests/support/TempPlatformRoot.h"
#include "tests/support/WaitFor.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr unsigned int kIdleS = 2;
constexpr unsigned int kStallS = 5;
constexpr size_t kFileBytes = 100000 * 72;  // a day of 100,000 records, 7.2 MB

// A client that reads exactly as much as it is told, and tells an orderly
// end of the stream (EOF) from a reset.
class Downloader {
 public:
  // `receiveBuffer` and `source`: as ConnectToLoopback takes them.
  explicit Downloader(uint16_t port, int receiveBuffer = 0, const char* source = nullptr)
      : fd_(httptest::ConnectToLoopback(port, source, receiveBuffer)) {}
  ~Downloader() {
    if (fd_ >= 0) ::close(fd_);
  }
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  bool Get(const std::string& path) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: k\r\n\r\n";
    return fd_ >= 0 && ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) ==
                           static_cast<ssize_t>(request.size());
  }

  // The reply's head (up to the blank line); what came after it is kept as
  // the start of the body.
  std::string Head() {
    while (body_.find("\r\n\r\n") == std::string::npos && Read(65536, Clock::now() + 5s)) {
    }
    const size_t end = body_.find("\r\n\r\n");
    if (end == std::string::npos) return body_;
    const std::string head = body_.substr(0, end + 4);
    body_.erase(0, end + 4);
    return head;
  }

  // Reads until the body holds `total` bytes, the stream ends or `limit`
  // passes; each read takes at most `piece` bytes.
  void ReadBody(size_t total, size_t piece, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (body_.size() < total && Read(std::min(piece, total - body_.size()), deadline)) {
    }
  }

  const std::string& Body() const { return body_; }
  bool Ended() const { return ended_; }
  // errno of the read that ended the stream; 0 for an orderly end.
  int EndError() const { return endError_; }

 private:
  bool Read(size_t count, Clock::time_point deadline) {
    if (fd_ < 0 || ended_) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd watched = {fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&watched, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, std::min(count, sizeof(chunk)), 0);
    if (n <= 0) {
      ended_ = true;
      endError_ = n < 0 ? errno : 0;
      return false;
    }
    body_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string body_;
  bool ended_ = false;
  int endError_ = 0;
};

class CHttpTransportDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string dir = platform::ToNativePath(config_.GetGpsDataDir()) + "/2024-05-01";
    std::filesystem::create_directories(dir);
    file_.resize(kFileBytes);
    for (size_t i = 0; i < file_.size(); ++i) file_[i] = static_cast<char>(i * 7 + i / 4093);
    std::ofstream(dir + "/DEV2-big.dat", std::ios::binary) << file_;
    StartTransport({CHttpTransport::CONNECTION_LIMIT, CHttpTransport::WEBSOCKET_LIMIT});
  }
  void StartTransport(CHttpAdmission::Limits limits) {
    if (transport_ != nullptr) transport_->Stop();
    CHttpTransport::Timeouts timeouts;
    timeouts.idleTimeoutS = kIdleS;
    timeouts.readerStallS = kStallS;
    transport_ = std::make_unique<CHttpTransport>(&sessions_, GetMonotonicMs, timeouts, limits);
    ASSERT_TRUE(transport_->Start("127.0.0.1", 0));
  }
  void TearDown() override { transport_->Stop(); }

  // Asks for the large day file; false unless the reply announces it whole.
  bool Ask(Downloader& client) {
    if (!client.Get("/gps/2024-05-01/DEV2-big.dat")) return false;
    const std::string head = client.Head();
    EXPECT_EQ(head.substr(0, 15), "HTTP/1.1 200 OK") << head;
    const std::string length = "Content-Length: " + std::to_string(kFileBytes) + "\r\n";
    EXPECT_NE(head.find(length), std::string::npos) << head;
    return head.substr(0, 15) == "HTTP/1.1 200 OK";
  }

  TempPlatformRoot root_;
  CServerConfig config_;
  std::string file_;
  CHttpClientSessionManager sessions_;
  std::unique_ptr<CHttpTransport> transport_;
};

// Paused for twice the idle time-out after 64 KiB: the client either gets the
// whole file or sees a reset, never an orderly end after a part of it.
TEST_F(CHttpTransportDownloadTest, PausedReaderGetsTheWholeBodyOrAReset) {
  Downloader client(transport_->GetPort());
  ASSERT_TRUE(Ask(client));
  client.ReadBody(64 * 1024, 65536, 5s);
  ASSERT_EQ(client.Body().size(), 64u * 1024);
  std::this_thread::sleep_for(2s * kIdleS);  // the pause is what is tested
  client.ReadBody(kFileBytes, 65536, 20s);

  const std::string& body = client.Body();
  ASSERT_LE(body.size(), kFileBytes);
  EXPECT_TRUE(body == file_.substr(0, body.size())) << "the bytes that came are the file's";
  if (body.size() < kFileBytes) {
    EXPECT_TRUE(client.Ended()) << body.size() << " bytes and then nothing";
    EXPECT_EQ(client.EndError(), ECONNRESET) << "a short body ended in order after "
                                             << body.size() << " bytes";
    EXPECT_TRUE(WaitFor([&] { return transport_->GetConnectionCount() == 0; }));
  }
}

// A client that keeps taking bytes, 8 KB a second through a small receive
// buffer, is not cut, though the transport itself can write only every few
// seconds (its socket takes more only once a third of it is free): the
// client's system acknowledges what it takes several times a second. After
// three idle time-outs of that it reads the rest at once and has the file.
TEST_F(CHttpTransportDownloadTest, SteadySlowReaderIsNotCut) {
  Downloader client(transport_->GetPort(), 2048);
  ASSERT_TRUE(Ask(client));
  constexpr size_t kPiece = 800;
  const auto tick = 100ms;
  const auto start = Clock::now();
  for (auto next = start; Clock::now() - start < 3s * kIdleS && !client.Ended(); next += tick) {
    client.ReadBody(client.Body().size() + kPiece, kPiece, 5s);
    std::this_thread::sleep_until(next + tick);  // the pace is what is tested
  }
  ASSERT_LT(client.Body().size(), kFileBytes) << "the file was not read slowly";
  client.ReadBody(kFileBytes, 65536, 20s);
  EXPECT_EQ(client.Body().size(), kFileBytes) << "cut, error " << client.EndError();
  EXPECT_TRUE(client.Body() == file_);
}

// A reader that pauses is judged by the reader stall, not the idle time-out:
// a pause longer than the idle time-out but within the stall leaves the
// download whole; a longer one cuts it with a reset.
TEST_F(CHttpTransportDownloadTest, ReaderMayPauseUpToTheStall) {
  struct Case {
    std::chrono::milliseconds pause;
    bool whole;
  };
  for (const Case& c : {Case{std::chrono::milliseconds(1500 * kIdleS), true},
                        Case{std::chrono::milliseconds(1000 * kStallS + 2000), false}}) {
    SCOPED_TRACE(c.pause.count());
    // A small receive buffer: the file cannot wait in the sockets.
    Downloader client(transport_->GetPort(), 65536);
    ASSERT_TRUE(Ask(client));
    client.ReadBody(64 * 1024, 65536, 5s);
    std::this_thread::sleep_for(c.pause);  // the pause is what is tested
    client.ReadBody(kFileBytes, 65536, 20s);
    const std::string& body = client.Body();
    EXPECT_TRUE(body == file_.substr(0, body.size())) << "the bytes that came are the file's";
    if (c.whole) {
      EXPECT_EQ(body.size(), kFileBytes) << "cut, error " << client.EndError();
    } else {
      EXPECT_LT(body.size(), kFileBytes);
      EXPECT_TRUE(client.Ended());
      EXPECT_EQ(client.EndError(), ECONNRESET);
    }
  }
}

// Downloads from another address that read nothing hold every plain place:
// a request from a new client takes the place of one of them, which ends
// with a reset, and is served whole.
TEST_F(CHttpTransportDownloadTest, RequestTakesThePlaceOfADownloadWhenDownloadsHoldEveryPlace) {
  StartTransport({2, 4});
  std::vector<std::unique_ptr<Downloader>> holders;
  for (int i = 0; i < 2; ++i) {
    holders.push_back(std::make_unique<Downloader>(transport_->GetPort(), 4096, "127.0.0.2"));
    ASSERT_TRUE(Ask(*holders.back()));
  }
  Downloader client(transport_->GetPort(), 0, "127.0.0.1");
  ASSERT_TRUE(Ask(client));
  client.ReadBody(kFileBytes, 65536, 20s);
  EXPECT_EQ(client.Body().size(), kFileBytes);
  EXPECT_TRUE(client.Body() == file_);

  int reset = 0;
  for (const auto& holder : holders) {
    holder->ReadBody(kFileBytes, 65536, 2s);
    if (holder->Ended() && holder->EndError() == ECONNRESET) ++reset;
  }
  EXPECT_EQ(reset, 1);
}

}  // namespace
