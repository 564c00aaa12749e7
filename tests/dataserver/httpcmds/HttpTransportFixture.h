// A running request transport for one test: a platform root whose settings
// point [MongoDB] at the shared MongoDB test server, the MongoDB client
// manager, a session manager and the transport on a free loopback port.
// Sessions take their time from a clock the test sets. Header only; used
// from the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "dataserver/core/CServerConfig.h"
#include "dataserver/httpcmds/CHttpClientSessionManager.h"
#include "dataserver/httpcmds/CHttpTransport.h"
#include "platform/WinPath.h"
#include "tests/dataserver/storage/KelvaneMongoRoot.h"

namespace httptest {

// The sessions' clock, in milliseconds.
inline std::atomic<uint64_t> g_clockMs{1000000};
inline uint64_t TestClock() { return g_clockMs.load(); }

class HttpTransportFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    kelvanetest::DropDatabases(root_.StartManager());
    ASSERT_TRUE(transport_.Start("127.0.0.1", 0));
    port_ = transport_.GetPort();
  }
  void TearDown() override { transport_.Stop(); }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Native directory of the GPSData directory of the settings, with "/".
  std::string GpsDataDir() const {
    return platform::ToNativePath(GetServerConfig()->GetGpsDataDir()) + "/";
  }
  CMongoDBManager& Mongo() { return root_.Manager(); }

  kelvanetest::KelvaneMongoRoot root_;
  CHttpClientSessionManager sessions_;
  CHttpTransport transport_{&sessions_, TestClock};
  uint16_t port_ = 0;
};

}  // namespace httptest
