// Sessions and the idle sweep without a transport: closing a session's
// socket once (owned or left to its owner), the idle test on the session's
// clock, and the manager thread sweeping on its own.
#include "dataserver/httpcmds/CHttpClientSessionManager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "dataserver/httpcmds/CHttpClientSession.h"
#include "tests/support/WaitFor.h"

namespace {

std::atomic<uint64_t> g_now{1000000};
uint64_t Now() { return g_now.load(); }

// True when the peer of `fd` sees the end of the stream.
bool PeerSeesEnd(int fd) {
  char byte;
  return ::recv(fd, &byte, 1, 0) == 0;
}

TEST(SafeCloseSocket, ClosesOnceAndLeavesASocketItDoesNotOwnOpen) {
  for (bool owns : {true, false}) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    CHttpClientSession session(pair[0], owns, Now);
    EXPECT_EQ(SafeCloseSocket(&session), 1);
    EXPECT_EQ(session.GetSocket(), -1);
    EXPECT_EQ(session.GetOldSocket(), pair[0]);
    EXPECT_TRUE(PeerSeesEnd(pair[1]));
    EXPECT_EQ(::fcntl(pair[0], F_GETFD) != -1, !owns) << owns;
    EXPECT_EQ(SafeCloseSocket(&session), 0);  // already closed: nothing changes
    EXPECT_EQ(session.GetOldSocket(), pair[0]);
    if (!owns) ::close(pair[0]);
    ::close(pair[1]);
  }
}

TEST(CHttpClientSession, IdleOnlyWhenMoreThanTheLimitHasPassed) {
  g_now = 1000000;
  CHttpClientSession session(-1, true, Now);
  g_now = 1000000 + 600000;
  EXPECT_FALSE(session.IsIdle(600000));
  g_now = 1000000 + 600001;
  EXPECT_TRUE(session.IsIdle(600000));
  session.Touch();
  EXPECT_FALSE(session.IsIdle(600000));
  g_now = 999;  // a clock behind the last activity
  EXPECT_FALSE(session.IsIdle(600000));
}

TEST(CHttpClientSessionManager, SweepForgetsIdleSessionsWithoutFreeingThem) {
  g_now = 1000000;
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  CHttpClientSession idle(pair[0], true, Now);
  g_now = 1000001;
  CHttpClientSession recent(-1, true, Now);
  CHttpClientSessionManager manager;
  ASSERT_TRUE(manager.AddSession(7, &idle));
  ASSERT_TRUE(manager.AddSession(3, &recent));
  ASSERT_TRUE(manager.AddSession(5, nullptr));
  EXPECT_FALSE(manager.AddSession(7, &recent));

  g_now = 1000001 + 600000;
  manager.RemoveIdleSessions();
  EXPECT_EQ(manager.GetSessionCount(), 2u);
  EXPECT_TRUE(PeerSeesEnd(pair[1]));
  EXPECT_EQ(idle.GetSocket(), -1);
  EXPECT_FALSE(manager.RemoveSession(7, &idle));  // gone already
  EXPECT_FALSE(manager.RemoveSession(3, &idle));  // not that session
  EXPECT_TRUE(manager.RemoveSession(3, &recent));
  ::close(pair[1]);
}

TEST(CHttpClientSessionManager, ThreadSweepsUntilStopped) {
  g_now = 1000000;
  CHttpClientSession session(-1, true, Now);
  CHttpClientSessionManager manager;
  ASSERT_TRUE(manager.AddSession(1, &session));
  g_now = 1000000 + 600001;
  manager.Start();
  EXPECT_TRUE(WaitFor([&] { return manager.GetSessionCount() == 0; }));
  manager.StopAndWait();
}

}  // namespace
