// The varno-publish tool: hex and file messages arrive byte for byte; bad
// input and an unreachable server give their exit statuses.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/libs/varno/VarnoLibrary.h"
#include "tests/support/MessageInbox.h"
#include "tests/support/RedisServer.h"

namespace {

#ifdef VARNO_PUBLISH_PATH

// Runs the tool with the given arguments (each single-quoted) and returns its exit status.
int RunTool(const std::string& password, const std::vector<std::string>& args) {
  std::string command = "VARNO_PASSWORD='" + password + "' '" VARNO_PUBLISH_PATH "'";
  for (const auto& arg : args) command += " '" + arg + "'";
  command += " >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(VarnoPublishToolTest, PublishesHexAndFileMessagesByteForByte) {
  VarnoLibrary varno;
  ASSERT_TRUE(varno.IsComplete());
  RedisServer redis("pw");
  ASSERT_TRUE(redis.Start());
  const std::string port = std::to_string(redis.Port());
  void* subscriber = nullptr;
  ASSERT_EQ(varno.SubscribeBeginEx(&subscriber, redis.Host(), redis.Port(), "pw", 0), 0);
  MessageInbox received;
  ASSERT_EQ(varno.SubscribeEx(subscriber, "GW_NOTIFY_", 1, 4096, &received, &MessageInbox::Callback), 0);

  const std::string file = ::testing::TempDir() + "varno-publish-" + std::to_string(getpid()) + ".bin";
  const std::string fileBytes("\x7e\0\x01\xff\0", 5);
  std::ofstream(file, std::ios::binary) << fileBytes;

  struct Case {
    const char* source;
    int status;
  };
  const Case cases[] = {
      {"7e 00 02 FF 0a", 0},  // blanks ignored, either case
      {"", 0},                // the empty message
      {"7e0", 2},             // odd digit count
      {"7g", 2},              // not hex
      {"@/nonexistent/varno-publish.bin", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(RunTool("pw", {redis.Host(), port, "GW_NOTIFY_", c.source}), c.status) << c.source;
  EXPECT_EQ(RunTool("pw", {redis.Host(), port, "GW_NOTIFY_", "@" + file}), 0);
  EXPECT_EQ(RunTool("wrong", {redis.Host(), port, "GW_NOTIFY_", "00"}), 1);
  EXPECT_EQ(RunTool("pw", {redis.Host(), "0", "GW_NOTIFY_", "00"}), 2);
  std::remove(file.c_str());

  const std::vector<std::string> expected = {std::string("\x7e\0\x02\xff\x0a", 5), "", fileBytes};
  EXPECT_EQ(received.WaitFor(3, std::chrono::seconds(10)), expected);
  EXPECT_EQ(varno.SubscribeEnd(subscriber), 0);
}

#else

TEST(VarnoPublishToolTest, PublishesHexAndFileMessagesByteForByte) { GTEST_SKIP() << "varno-publish not built"; }

#endif

}  // namespace
