// Named mutexes: one holder per name across processes, released with the
// holder, and kept apart by the scope variable.
#include "platform/NamedMutex.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/support/ScopedEnv.h"

namespace {

using Result = platform::NamedMutex::Result;

// The process id makes the name differ between test processes that run at the same time.
std::wstring UniqueName() { return L"NamedMutexTest-" + std::to_wstring(getpid()); }

// What Create gives in a child process.
Result CreateInChild(const std::wstring& name) {
  // The child exits with the Result as its status, which carries only the low 8 bits, so each
  // Result value must fit in 0 to 255. _exit skips the atexit handlers and stdio flushing the
  // child inherited from this process.
  const pid_t child = fork();
  if (child == 0) {
    platform::NamedMutex mutex;
    _exit(static_cast<int>(mutex.Create(name)));
  }
  int status = 0;
  waitpid(child, &status, 0);
  return static_cast<Result>(WEXITSTATUS(status));
}

TEST(NamedMutexTest, OneHolderPerNameUntilItCloses) {
  const std::wstring name = UniqueName();
  platform::NamedMutex first;
  EXPECT_EQ(first.Create(name), Result::kCreated);
  EXPECT_TRUE(first.IsHeld());

  platform::NamedMutex second;
  EXPECT_EQ(second.Create(name), Result::kAlreadyExists);
  EXPECT_FALSE(second.IsHeld());
  EXPECT_EQ(CreateInChild(name), Result::kAlreadyExists);

  // After Close, a child can create the name, and once that child has exited, second can create it
  // too. So a hold ends both with Close and with the holding process.
  first.Close();
  EXPECT_EQ(CreateInChild(name), Result::kCreated);
  EXPECT_EQ(second.Create(name), Result::kCreated);
}

TEST(NamedMutexTest, ScopesKeepNamesApart) {
  const std::wstring name = UniqueName();
  platform::NamedMutex unscoped;
  ASSERT_EQ(unscoped.Create(name), Result::kCreated);
  // With the scope variable set, the same name no longer collides with unscoped's hold. The forked
  // child inherits the variable and so meets scoped's hold instead.
  ScopedEnv scope("ZORV_MUTEX_SCOPE", "test-scope/");
  platform::NamedMutex scoped;
  EXPECT_EQ(scoped.Create(name), Result::kCreated);
  EXPECT_EQ(CreateInChild(name), Result::kAlreadyExists);
}

TEST(NamedMutexTest, NameTooLongFails) {
  platform::NamedMutex mutex;
  // Both a name of 108 characters and an empty name are expected to fail, and neither leaves the
  // mutex held.
  EXPECT_EQ(mutex.Create(std::wstring(108, L'n')), Result::kFailed);
  EXPECT_EQ(mutex.Create(L""), Result::kFailed);
  EXPECT_FALSE(mutex.IsHeld());
}

}  // namespace
