// Writes the generated seeds of the fuzz targets from one round of the
// sample traffic (tools/SampleTraffic), so that the seeds follow the
// formats as the builders of the traffic do:
//   <dir>/replay/        the gps cache file that the cache server writes
//                        for the round (its own intake, handler tables and
//                        file writer), and one file per record type;
//   <dir>/own_protocol/  0 + the position payload, 1 + the alarm payload;
//   <dir>/taxi/          0 + the taxi position record, 1 + each driver record;
//   <dir>/taxi_statistic/ a statistics block of a working day;
//   <dir>/gateway/       the round's messages as FuzzMessages.h lays them out,
//                        and the batch upload of a device after the packets
//                        that make it known (FuzzWorld::KnowledgePackets).
// Usage: zorv_fuzz_seeds <dir>. Single-threaded.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/fuzz/FuzzWorld.h"
#include "cacheserver/CCacheDataThread.h"
#include "cacheserver/CacheCmdTables.h"
#include "dataserver/core/CJT808SubPackageAssembler.h"
#include "dataserver/core/CRedisDevStatusCmd.h"
#include "dataserver/core/CRedisSubscribeChannel.h"
#include "dataserver/core/ConsoleOutput.h"
#include "dataserver/core/tagGwPacketHeader.h"
#include "dataserver/storage/tagTaxiStatistic.h"
#include "framework/StringHelpers.h"
#include "platform/WinPath.h"
#include "tests/cacheserver/GpsCacheFiles.h"
#include "tests/support/TestFiles.h"
#include "tools/SampleTraffic.h"

namespace fs = std::filesystem;

namespace {

void WriteSeed(const fs::path& directory, const std::string& name, const std::string& bytes) {
  fs::create_directories(directory);
  std::ofstream(directory / name, std::ios::binary) << bytes;
}

// The payload seeds: each packet of the round whose payload a target takes,
// behind the target's selector byte.
void WritePayloadSeeds(const fs::path& dir, const std::vector<std::string>& round) {
  int count = 0;
  for (const std::string& message : round) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(message.data());
    for (size_t at = 0; at < message.size();) {
      tagGwPacketHeader header;
      if (!header.Read(bytes + at, message.size() - at) || !header.LengthFits(message.size() - at))
        break;
      const std::string payload = message.substr(at + tagGwPacketHeader::SIZE, header.PayloadLength());
      const std::string name = "sample-" + std::to_string(++count);
      if (header.msgId == GW_CMD_DEV_GPS)
        WriteSeed(dir / "own_protocol", name + "-position", '\0' + payload);
      if (header.msgId == GW_CMD_DEV_ALARM)
        WriteSeed(dir / "own_protocol", name + "-alarm", '\1' + payload);
      if (header.kind == GW_KIND_TAXI && header.msgId == JT808_MSG_LOCATION)
        WriteSeed(dir / "taxi", name + "-position", '\0' + payload);
      if (header.msgId == GW_CMD_DRIVER_OPERATION)
        WriteSeed(dir / "taxi", name + "-driver-record", '\1' + payload);
      at += header.length;
    }
  }
}

// Messages behind their 2-byte little-endian lengths.
std::string Messages(const std::vector<std::string>& messages) {
  std::string bytes;
  for (const std::string& message : messages) {
    bytes += static_cast<char>(message.size() & 0xFF);
    bytes += static_cast<char>(message.size() >> 8);
    bytes += message;
  }
  return bytes;
}

void WriteGatewaySeeds(const fs::path& dir, const std::vector<std::string>& round) {
  WriteSeed(dir / "gateway", "sample-round", Messages(round));
  // The round's whole batch upload (its second message) of a device that the
  // messages before it register and put in every marked area.
  std::vector<std::string> messages = FuzzWorld::KnowledgePackets("13800138002");
  messages.push_back(round.at(1));
  WriteSeed(dir / "gateway", "fenced-batch", Messages(messages));
}

// The round through the cache server's intake into one gps cache file.
std::string MakeCacheFile(const fs::path& work, const std::vector<std::string>& round) {
  fs::create_directories(work);
  std::string directory = WStringToString(platform::ToWindowsPath(fs::absolute(work).string()));
  directory += '\\';
  CCacheDataThread writer(directory);
  {
    CRedisDevStatusCmd cache(CacheCmdTable, CACHE_CMD_TABLE_COUNT, CacheTaxiCmdTable,
                             CACHE_TAXI_CMD_TABLE_COUNT, CacheJT808BatchGpsData);
    CJT808SubPackageAssembler assembler;
    CRedisSubscribeChannel channel;  // never started: drained here
    for (const std::string& message : round)
      channel.PushData(message.data(), static_cast<int>(message.size()));
    channel.ProcData();
  }
  writer.Flush();
  const std::string file = ReadFileText(work / "gps_1.cache");
  fs::remove_all(work);
  return file;
}

// The whole file, and its records grouped by type.
void WriteReplaySeeds(const fs::path& dir, const std::string& file) {
  WriteSeed(dir / "replay", "sample-round.cache", file);
  std::map<uint32_t, std::string> byType;
  for (const cachetest::CacheRecord& record : cachetest::DecodeRecords(file))
    byType[record.type] += cachetest::RecordBytes(record.type, record.devIDNO, record.data);
  for (const auto& type : byType)
    WriteSeed(dir / "replay", "sample-type-" + std::to_string(type.first) + ".cache", type.second);
}

// The gateway's statistics block of a working day, as the block's writer lays
// it out.
void WriteStatisticSeed(const fs::path& dir) {
  tagTaxiStatistic block;
  std::snprintf(block.date, sizeof(block.date), "2024-03-05");
  block.companyCount = 12;
  block.vehicleCount = 3400;
  block.drivingCount = 2900;
  block.totalMileage = 412345.5f;
  block.totalOperationMileage = 298765.25f;
  block.totalTrains = 51234;
  block.totalWorkTime = 23456.5f;
  block.totalOperationCost = 1234567.0f;
  block.totalOnlines = 3012;
  block.totalOnlineOperation = 2876;
  block.totalDrivingCounts = 2450;
  block.totalHeavy = 1733;
  block.onlineAccOff = 412;
  block.totalSpeed = 37;
  std::string bytes(tagTaxiStatistic::SIZE, '\0');
  block.Write(reinterpret_cast<uint8_t*>(&bytes[0]));
  WriteSeed(dir / "taxi_statistic", "working-day", bytes);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <dir>\n", argv[0]);
    return 2;
  }
  SetConsoleSinkForTests([](const std::string&) {});
  const fs::path dir = argv[1];
  SampleTime time;
  if (!ParseSampleTime("2024-03-05 10:20:30", &time)) return 1;
  const std::vector<std::string> round = MakeSampleRound(time);
  WritePayloadSeeds(dir, round);
  WriteStatisticSeed(dir);
  WriteGatewaySeeds(dir, round);
  const std::string file = MakeCacheFile(dir / "cache-work", round);
  if (file.empty()) {
    std::fprintf(stderr, "the cache server wrote no gps cache file\n");
    return 1;
  }
  WriteReplaySeeds(dir, file);
  return 0;
}
