#include "platform/TcpSocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tests/support/WaitFor.h"

namespace {

// Both ends of a loopback TCP connection; the server's end sends without
// blocking.
class TcpSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    client_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    server_ = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    ::close(listener);
    ASSERT_GE(server_, 0);
  }
  void TearDown() override {
    ::close(client_);
    ::close(server_);
  }

  // Sends until the socket takes no more; the bytes sent.
  size_t Fill() {
    const std::string block(65536, 'b');
    size_t sent = 0;
    ssize_t n;
    while ((n = ::send(server_, block.data(), block.size(), MSG_NOSIGNAL)) > 0) sent += n;
    return sent;
  }

  int client_ = -1;
  int server_ = -1;
};

// The acknowledged bytes are what the peer's system has taken: no more than
// its buffer holds while it reads nothing, and more as soon as it reads.
TEST_F(TcpSocketTest, AcknowledgedBytesGrowOnlyAsThePeerTakes) {
  uint64_t atStart = 0;
  ASSERT_TRUE(platform::GetAcknowledgedBytes(server_, &atStart));
  const size_t sent = Fill();
  uint64_t taken = 0;
  ASSERT_TRUE(platform::GetAcknowledgedBytes(server_, &taken));
  EXPECT_LT(taken - atStart, sent);
  char sink[65536];
  for (int i = 0; i < 4; ++i) ASSERT_GT(::recv(client_, sink, sizeof(sink), 0), 0);
  uint64_t now = 0;
  EXPECT_TRUE(WaitFor([&] {
    return platform::GetAcknowledgedBytes(server_, &now) && now > taken;
  }));
  EXPECT_FALSE(platform::GetAcknowledgedBytes(-1, &now));
}

// A reset drops what the socket still held: the peer reads what had reached
// it and then ECONNRESET, never an orderly end; the owner's poll shows the
// connection ended, and its descriptor is still its own to close.
TEST_F(TcpSocketTest, ResetEndsTheConnectionWithoutAnOrderlyEnd) {
  const size_t sent = Fill();
  ASSERT_TRUE(platform::ResetConnection(server_));

  pollfd watched = {server_, POLLOUT, 0};
  ASSERT_EQ(::poll(&watched, 1, 1000), 1);
  EXPECT_NE(watched.revents & POLLHUP, 0);
  size_t received = 0;
  char sink[65536];
  ssize_t n;
  while ((n = ::recv(client_, sink, sizeof(sink), 0)) > 0) received += static_cast<size_t>(n);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(errno, ECONNRESET);
  EXPECT_LT(received, sent);
  EXPECT_FALSE(platform::ResetConnection(-1));
}

}  // namespace
