// Command handles of libvarno: binary-safe HSET, AUTH and SELECT, reconnection
// to a server that comes up or restarts, use from several threads, and
// refusal of bad arguments.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/libs/varno/VarnoLibrary.h"
#include "tests/support/RedisServer.h"

namespace {

// The 124-byte statistics block is the system's one HSET; any bytes will do.
std::string BinaryBlock(size_t size) {
  std::string bytes(size, '\0');
  // Since 37 is odd, (i * 37) % 256 gives each byte value once in every 256 bytes. In the 124
  // bytes used here the only zero is at index 0, and e.g. byte 7 is 259 % 256 = 3.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 37) % 256);  // zeros included
  return bytes;
}

// Each test gets its own VarnoLibrary. Its constructor loads the library and calls Init once, and
// its destructor calls Free and closes it, so the Init count starts at one in every test.
class VarnoCommandTest : public ::testing::Test {
 protected:
  // dlerror gives the cause of the last failed dlopen or dlsym. A fatal failure in SetUp keeps the
  // test body from running, so no test calls a null entry point.
  void SetUp() override { ASSERT_TRUE(varno_.IsComplete()) << dlerror(); }

  VarnoLibrary varno_;
};

TEST_F(VarnoCommandTest, HSetBinStoresBinaryBytesExactly) {
  RedisServer& redis = RedisServer::Shared();
  ASSERT_TRUE(redis.IsRunning());
  void* handle = nullptr;
  // A return of 0 together with a non-null handle is what the later HSetBin calls rely on.
  ASSERT_EQ(varno_.StartEx(redis.Host(), redis.Port(), "", 0, &handle), 0);
  ASSERT_NE(handle, nullptr);

  const std::string block = BinaryBlock(124);
  EXPECT_EQ(varno_.HSetBin(handle, "DEV_DATABASE", "STATISTIC", block.data(), 124), 0);
  // Both sides are std::string, so the comparison covers all 124 bytes, the leading zero included,
  // and not just a C-string prefix.
  EXPECT_EQ(redis.Command({"HGET", "DEV_DATABASE", "STATISTIC"}), block);

  // An empty value is a value, too.
  EXPECT_EQ(varno_.HSetBin(handle, "DEV_DATABASE", "EMPTY", nullptr, 0), 0);
  // HEXISTS answers 1 only if the field was created, which shows that a null pointer with length 0
  // is stored as an empty value rather than refused.
  EXPECT_EQ(redis.Command({"HEXISTS", "DEV_DATABASE", "EMPTY"}), "1");
  EXPECT_EQ(varno_.Stop(handle), 0);
}

TEST_F(VarnoCommandTest, SelectsTheGivenDatabase) {
  RedisServer& redis = RedisServer::Shared();
  ASSERT_TRUE(redis.IsRunning());
  void* handle = nullptr;
  // A null password is accepted here, as "" is elsewhere. Database 3 is the one the handle's
  // commands must reach.
  ASSERT_EQ(varno_.StartEx(redis.Host(), redis.Port(), nullptr, 3, &handle), 0);
  EXPECT_EQ(varno_.HSetBin(handle, "SELECTED", "F", "db3", 3), 0);
  // The test's own connection reads database 0, so the key must not exist there.
  EXPECT_EQ(redis.Command({"EXISTS", "SELECTED"}), "0");
  // The script switches to database 3 and reads the field within one command, so "db3" comes back
  // only if the library wrote there.
  EXPECT_EQ(redis.Command({"EVAL", "redis.call('SELECT', 3) return redis.call('HGET', KEYS[1], 'F')", "1",
                           "SELECTED"}),
            "db3");
  varno_.Stop(handle);
}

TEST_F(VarnoCommandTest, AuthenticatesWithThePassword) {
  // The default password of the settings, with characters a format string would eat.
  const std::string password = "4747KPDX_STORE_#%=+~?)Ww";
  // A private server is started with this password, so commands without it are refused.
  RedisServer redis(password);
  ASSERT_TRUE(redis.Start());
  struct Case {
    const char* name;
    const char* password;
    bool startOk;
    bool hsetOk;
  };
  const Case cases[] = {
      {"right password", password.c_str(), true, true},
      {"wrong password", "4747KPDX", false, false},
      {"no password", "", true, false},  // connects, but the server refuses the command
  };
  const std::string block = BinaryBlock(124);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* handle = nullptr;
    // Comparing `== 0` with a bool checks only success or failure, not any particular nonzero
    // code.
    EXPECT_EQ(varno_.StartEx(redis.Host(), redis.Port(), c.password, 0, &handle) == 0, c.startOk);
    // Checked even for the wrong password: a failed StartEx still hands back a handle, as it does
    // for an unreachable server.
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(varno_.HSetBin(handle, "DEV_DATABASE", c.name, block.data(), 124) == 0, c.hsetOk);
    // Each case writes its own name as the field, so earlier cases cannot satisfy later checks. A
    // refused write leaves no field, and Command then answers "".
    EXPECT_EQ(redis.Command({"HGET", "DEV_DATABASE", c.name}), c.hsetOk ? block : "");
    varno_.Stop(handle);
  }
}

TEST_F(VarnoCommandTest, ReachesAServerThatComesUpOrRestartsLater) {
  RedisServer redis;
  ASSERT_TRUE(redis.Start());
  // Starting and then stopping leaves a host and port with nothing listening.
  redis.Stop();

  void* handle = nullptr;
  // StartEx reports the refused connection as failure, yet must still return a handle.
  EXPECT_NE(varno_.StartEx(redis.Host(), redis.Port(), "", 0, &handle), 0);
  ASSERT_NE(handle, nullptr) << "the handle must outlive a failed first connection";
  EXPECT_NE(varno_.HSetBin(handle, "K", "F", "down", 4), 0);

  ASSERT_TRUE(redis.Start());
  // No extra call is needed once the server is up: the next command on the old handle connects and
  // succeeds.
  EXPECT_EQ(varno_.HSetBin(handle, "K", "F", "up", 2), 0);
  EXPECT_EQ(redis.Command({"HGET", "K", "F"}), "up");

  // The first command after a restart already goes through.
  redis.Stop();
  ASSERT_TRUE(redis.Start());
  EXPECT_EQ(varno_.HSetBin(handle, "K", "F", "again", 5), 0);
  EXPECT_EQ(redis.Command({"HGET", "K", "F"}), "again");
  varno_.Stop(handle);
}

// 8 threads × 200 writes share one handle, giving 1600 distinct fields.
TEST_F(VarnoCommandTest, OneHandleServesSeveralThreads) {
  RedisServer& redis = RedisServer::Shared();
  ASSERT_TRUE(redis.IsRunning());
  void* handle = nullptr;
  ASSERT_EQ(varno_.StartEx(redis.Host(), redis.Port(), "", 0, &handle), 0);
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  // Each thread counts only into its own slot. The counts are read only after every join, so the
  // vector needs no lock.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The field "t:i" is also its value, so "7:199", the last write of the last thread, must
        // read back as itself.
        const std::string field = std::to_string(t) + ":" + std::to_string(i);
        if (varno_.HSetBin(handle, "SHARED", field.c_str(), field.data(), static_cast<int>(field.size())) != 0)
          ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  // An HLEN of exactly 1600 shows that no write was lost or landed under another field.
  EXPECT_EQ(redis.Command({"HLEN", "SHARED"}), std::to_string(kThreads * kEach));
  EXPECT_EQ(redis.Command({"HGET", "SHARED", "7:199"}), "7:199");
  varno_.Stop(handle);
}

TEST_F(VarnoCommandTest, RefusesBadArguments) {
  RedisServer& redis = RedisServer::Shared();
  ASSERT_TRUE(redis.IsRunning());
  void* handle = nullptr;
  ASSERT_EQ(varno_.StartEx(redis.Host(), redis.Port(), "", 0, &handle), 0);
  const char data[4] = {1, 2, 3, 4};
  struct Case {
    const char* name;
    int result;
  };
  // A non-null sentinel, so the check below can tell that a refused StartEx wrote null into it
  // rather than leaving it untouched.
  void* unused = reinterpret_cast<void*>(1);
  // Each call runs as the array is built, in order. Port 65536 is one above the largest TCP port.
  const Case cases[] = {
      {"StartEx without host", varno_.StartEx(nullptr, redis.Port(), "", 0, &unused)},
      {"StartEx without handle", varno_.StartEx(redis.Host(), redis.Port(), "", 0, nullptr)},
      {"StartEx port 0", varno_.StartEx(redis.Host(), 0, "", 0, &unused)},
      {"StartEx port 65536", varno_.StartEx(redis.Host(), 65536, "", 0, &unused)},
      {"StartEx negative db", varno_.StartEx(redis.Host(), redis.Port(), "", -1, &unused)},
      {"Stop null", varno_.Stop(nullptr)},
      {"HSetBin null handle", varno_.HSetBin(nullptr, "K", "F", data, 4)},
      {"HSetBin null key", varno_.HSetBin(handle, nullptr, "F", data, 4)},
      {"HSetBin null field", varno_.HSetBin(handle, "K", nullptr, data, 4)},
      {"HSetBin null data", varno_.HSetBin(handle, "K", "F", nullptr, 4)},
      {"HSetBin negative length", varno_.HSetBin(handle, "K", "F", data, -1)},
      {"PublishBin null handle", varno_.PublishBin(nullptr, "C", data, 4)},
      {"PublishBin null channel", varno_.PublishBin(handle, nullptr, data, 4)},
      {"PublishBin negative length", varno_.PublishBin(handle, "C", data, -4)},
  };
  for (const Case& c : cases) EXPECT_NE(c.result, 0) << c.name;
  EXPECT_EQ(unused, nullptr) << "a refused start leaves no handle";
  // None of the refused HSetBin calls reached the server with key K.
  EXPECT_EQ(redis.Command({"EXISTS", "K"}), "0");
  // A valid call on the same handle then creates K, so the refusals left the handle usable.
  EXPECT_EQ(varno_.HSetBin(handle, "K", "F", data, 4), 0) << "the handle still works";
  varno_.Stop(handle);
}

TEST_F(VarnoCommandTest, InitIsCountedAndFreeMatchesIt) {
  // The library object called Init once already.
  EXPECT_EQ(varno_.Init(), 0);
  EXPECT_EQ(varno_.Free(), 0);
  EXPECT_EQ(varno_.Free(), 0);
  EXPECT_NE(varno_.Free(), 0) << "a Free without its Init";
  // Brings the count back to one, so the destructor's Free has its Init.
  EXPECT_EQ(varno_.Init(), 0);
}

}  // namespace
