// A fixture for the tests that need a MongoDB test server of their own, to
// script its answers ({"zorvTestControl": 1, ...}) or to stop it: the
// server, a platform root pointing [MongoDB] at it, a process log, a
// settable monotonic clock and an insert recorder that the test may install
// on the client manager, which it starts when it likes. Header only.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "framework/xFileLog.h"
#include "platform/WinTime.h"
#include "tests/dataserver/storage/InsertRecorder.h"
#include "tests/dataserver/storage/KelvaneMongoRoot.h"
#include "tests/support/MongoTestServer.h"
#include "tests/support/TestFiles.h"

namespace kelvanetest {

class OwnMongoServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetMonotonicClockForTests([this] { return now_.load(); });
    ASSERT_TRUE(server_.Start());
    root_ = std::make_unique<KelvaneMongoRoot>(server_.Port());
    log_ = std::make_unique<xFileLog>();
    log_->Init(root_->Root().ProgramDirW() + L"TestLog\\", L"kelvane.txt");
  }
  void TearDown() override { platform::SetMonotonicClockForTests(nullptr); }

  void Control(const std::string& fields) {
    RunCommand(server_.Uri(), "admin", R"({"zorvTestControl": 1, )" + fields + "}");
  }
  // The process log so far; the log is closed for it (later lines go to
  // the console only).
  std::string LogText() {
    log_.reset();
    return ReadFilesBelow(root_->Root().ProgramDir() + "/TestLog");
  }

  std::atomic<uint64_t> now_{1000000};
  MongoTestServer server_{kDefaultUser, kDefaultPassword};
  InsertRecorder recorder_;  // outlives the manager's clients
  std::unique_ptr<KelvaneMongoRoot> root_;
  std::unique_ptr<xFileLog> log_;
  CMongoDBManager* manager_ = nullptr;
};

}  // namespace kelvanetest
