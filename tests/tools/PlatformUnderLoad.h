// A whole installation under traffic, for the tests of what the system
// survives: a Redis with a password, Kelvane and Trossel installed in a
// laid-out platform root (day files and gps cache files below drive C), the
// programs started as an operator starts them, and a gateway thread that
// publishes rounds of the sample traffic on "GW_NOTIFY_" at a steady rate
// over a connection of its own. Every round carries its own GNSS time (5 s
// apart from the last, from 2019-10-10 00:00:00), so each stored row tells
// which round it came from; the gateway notes for every round how many
// subscribers the fewest of its messages reached (-1: Redis could not be
// reached) and when it was published. Header only; the fixture runs on the
// test's thread, the gateway on its own.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/dataserver/storage/KelvaneMongoRoot.h"
#include "tests/support/ProgramProcess.h"
#include "tests/support/RedisConnection.h"
#include "tests/support/RedisServer.h"
#include "tests/support/TempPlatformRoot.h"
#include "tests/support/TestFiles.h"
#include "tests/support/WaitFor.h"
#include "tests/tools/SampleTrafficRows.h"

namespace traffictest {

using Clock = std::chrono::steady_clock;

// One published round of the sample traffic.
struct Round {
  SampleTime time;
  long long receivers = -1;  // of its least delivered message
  Clock::time_point published;  // when its last message was answered
};

// What a comparison of stored rows against the published rounds found.
struct Tally {
  size_t missing = 0;     // rows of a whole round that were not stored
  size_t duplicates = 0;  // rows stored more often than the round gives them
  size_t unexpected = 0;  // rows that no round gives
  std::string first;      // the first mismatch, for the failure message
};

class PlatformUnderLoad : public testing::Test {
 protected:
  static constexpr int kRoundSpacingSeconds = 5;

  void SetUp() override {
    ASSERT_TRUE(redis.Start());
    ProgramProcess::Install(root, "Kelvane");
    ProgramProcess::Install(root, "Trossel");
    WriteDatabaseIni(0, kelvanetest::SharedServer().Port());
    root.WriteFile("Hobrant.ini", "[Settings]\nGPSStore=C:\\gZORVStore\\\n");
  }

  void TearDown() override { StopLoad(); }

  // "..\database.ini": the test Redis, the storage selector and the MongoDB
  // server of the last positions (and, with Trace set, of every position).
  void WriteDatabaseIni(int trace, uint16_t mongoPort, const std::string& mongoIp = "127.0.0.1") {
    root.WriteFile("database.ini",
                   "[Redis]\nIP=127.0.0.1\nPort=" + std::to_string(redis.Port()) + "\nPwd=" +
                       redis.Password() + "\nDB=0\n[Trace]\nMongoDB=" + std::to_string(trace) + "\n" +
                       kelvanetest::MongoIni(mongoPort, kelvanetest::kDefaultUser,
                                             kelvanetest::kDefaultPassword, mongoIp));
  }

  // Starts a program in its console mode, or as a service when the
  // environment names a NOTIFY_SOCKET. Trossel writes a gps cache file every
  // `cacheFlushMs` instead of every minute.
  std::unique_ptr<ProgramProcess> Launch(const std::string& program,
                                         std::vector<std::string> environment = {},
                                         int cacheFlushMs = 2000) {
    environment.push_back("ZORV_MUTEX_SCOPE=faults-" + std::to_string(getpid()) + "/");
    environment.push_back("ZORV_TEST_CACHE_FLUSH_MS=" + std::to_string(cacheFlushMs));
    bool service = false;
    for (const std::string& variable : environment) service |= variable.rfind("NOTIFY_SOCKET=", 0) == 0;
    std::vector<std::string> args;
    if (!service) args.push_back("-debug");
    return std::make_unique<ProgramProcess>(root, program, args, environment, false);
  }

  // Waits until `count` programs listen on the gateway channel.
  bool WaitForSubscribers(int count, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return WaitFor(
        [&] {
          return redis.Command({"PUBSUB", "NUMSUB", "GW_NOTIFY_"}) ==
                 "GW_NOTIFY_\n" + std::to_string(count);
        },
        limit);
  }

  // The gateway: publishes `roundsPerSecond` rounds a second until StopLoad.
  void StartLoad(int roundsPerSecond) {
    gatewayStop_ = false;
    gateway_ = std::thread([this, roundsPerSecond] {
      RedisConnection connection(redis.Host(), redis.Port(), redis.Password());
      const auto start = Clock::now();
      for (long k = 0; !gatewayStop_; ++k) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(1000000 * k / roundsPerSecond));
        PublishRound(connection);
      }
    });
  }

  // Publishes one round from the test's thread, while the gateway is
  // stopped.
  void PublishOneRound() {
    RedisConnection connection(redis.Host(), redis.Port(), redis.Password());
    PublishRound(connection);
  }

  // Stops the gateway; every round it published, in order.
  std::vector<Round> StopLoad() {
    gatewayStop_ = true;
    if (gateway_.joinable()) gateway_.join();
    return Rounds();
  }

  std::vector<Round> Rounds() {
    std::lock_guard<std::mutex> lock(roundsLock_);
    return rounds_;
  }

  // Waits until the gateway has published `count` more rounds.
  bool WaitForRounds(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const size_t target = Rounds().size() + count;
    return WaitFor([&] { return Rounds().size() >= target; }, limit);
  }

  std::filesystem::path TraceDir() const { return root.Native("drives/c/gZORVStore/TraceData"); }
  std::filesystem::path CacheDir() const { return root.Native("drives/c/gZORVStore/CacheData"); }

  // The rows of every day file, sorted; read once Kelvane has stopped.
  std::vector<StoredRow> DayRows() const {
    std::vector<StoredRow> rows;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(TraceDir(), error)) {
      if (entry.path().extension() != ".dat") continue;
      const std::vector<StoredRow> day = ReadStoredRows(entry.path());
      rows.insert(rows.end(), day.begin(), day.end());
    }
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  // The names in the CacheData directory (finished and unfinished files).
  std::vector<std::string> CacheFiles() const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(CacheDir(), error))
      names.push_back(entry.path().filename().string());
    return names;
  }

  std::string KelvaneLog() const { return ReadFilesBelow(root.Native("Kelvane/Log")); }
  std::string TrosselLog() const { return ReadFilesBelow(root.Native("Trossel/Log")); }

  // Sends SIGTERM and waits (at most `limit`) for the program to end: the
  // seconds it took, or -1 when it did not end.
  static double Terminate(ProgramProcess& program, int* exitCode = nullptr,
                          std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto start = Clock::now();
    program.Signal(SIGTERM);
    const int code = program.WaitExit(limit);
    if (exitCode != nullptr) *exitCode = code;
    if (code == -1000) return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  // Compares stored rows with what the rounds give: `expected` gives the
  // rows of a round, `whole` whether all of them must be there (a round
  // whose messages did not all reach the programs may have left fewer).
  static Tally Compare(const std::vector<StoredRow>& stored, const std::vector<Round>& rounds,
                       const std::function<std::vector<StoredRow>(const Round&)>& expected,
                       const std::function<bool(const Round&)>& whole) {
    std::map<std::string, size_t> roundOf;  // gpstime -> round
    for (size_t i = 0; i < rounds.size(); ++i)
      for (int s = 0; s < kRoundSpacingSeconds; ++s)
        roundOf[FormatSampleTime(AddSeconds(rounds[i].time, s))] = i;
    std::vector<std::map<StoredRow, int>> counts(rounds.size());
    Tally tally;
    const auto note = [&tally](const std::string& what, const StoredRow& row) {
      if (!tally.first.empty()) return;
      tally.first = what + " " + testing::PrintToString(row);
    };
    for (const StoredRow& row : stored) {
      const auto found = roundOf.find(row.gpstime);
      if (found == roundOf.end()) {
        ++tally.unexpected;
        note("unexpected", row);
      } else {
        ++counts[found->second][row];
      }
    }
    for (size_t i = 0; i < rounds.size(); ++i) {
      std::map<StoredRow, int> want;
      for (const StoredRow& row : expected(rounds[i])) ++want[row];
      for (const auto& [row, count] : counts[i]) {
        const auto found = want.find(row);
        if (found == want.end()) {
          tally.unexpected += count;
          note("unexpected", row);
        } else if (count > found->second) {
          tally.duplicates += count - found->second;
          note("duplicated", row);
        }
      }
      if (!whole(rounds[i])) continue;
      for (const auto& [row, count] : want) {
        const auto found = counts[i].find(row);
        const int have = found == counts[i].end() ? 0 : found->second;
        if (have < count) {
          tally.missing += count - have;
          note("missing", row);
        }
      }
    }
    return tally;
  }

  static constexpr SampleTime kFirstRound{2019, 10, 10, 0, 0, 0};

  RedisServer redis{"faults-Pwd_5858"};
  TempPlatformRoot root{"Kelvane"};

 private:
  // Publishes the next round over `connection` and notes it; on one thread
  // at a time.
  void PublishRound(RedisConnection& connection) {
    Round round;
    round.time = AddSeconds(kFirstRound, static_cast<long>(Rounds().size()) * kRoundSpacingSeconds);
    round.receivers = 1000;
    for (const std::string& message : MakeSampleRound(round.time))
      round.receivers = std::min(round.receivers, connection.Publish("GW_NOTIFY_", message));
    round.published = Clock::now();
    std::lock_guard<std::mutex> lock(roundsLock_);
    rounds_.push_back(round);
  }

  std::thread gateway_;
  std::atomic<bool> gatewayStop_{false};
  std::mutex roundsLock_;
  std::vector<Round> rounds_;
};

inline void PrintTo(const Tally& t, std::ostream* os) {
  *os << t.missing << " missing, " << t.duplicates << " duplicated, " << t.unexpected
      << " unexpected rows (first: " << t.first << ")";
}

}  // namespace traffictest
