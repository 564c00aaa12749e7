// The data server's handler tables. The device handlers are members of the
// process-wide CRedisDevStatusCmd; each row reaches its member through a
// small forwarding function of the table's handler shape.
#include "dataserver/core/DevCmdTables.h"

#include "dataserver/core/CRedisDevStatusCmd.h"
#include "dataserver/core/OnTaxiStatisticMsg.h"
#include "dataserver/core/tagGwPacketHeader.h"

namespace {

// Each forwarder fetches the command object on every call and returns its member's result
// unchanged. The pointer is used without a check, so these rows work only while that object
// exists.
int DevAlarm(const char* dev, const tagGwPacketHeader* header, uint32_t id, const uint8_t* payload,
             uint32_t length) {
  return GetDevStatusCmd()->ProcDevAlarm(dev, header, id, payload, length);
}

int FenceInfo(const char* dev, const tagGwPacketHeader* header, uint32_t id,
              const uint8_t* payload, uint32_t length) {
  return GetDevStatusCmd()->ProcFenceInfo(dev, header, id, payload, length);
}

int DevOnline(const char* dev, const tagGwPacketHeader* header, uint32_t id,
              const uint8_t* payload, uint32_t length) {
  return GetDevStatusCmd()->ProcDevOnline(dev, header, id, payload, length);
}

int DevOffline(const char* dev, const tagGwPacketHeader* header, uint32_t id,
               const uint8_t* payload, uint32_t length) {
  return GetDevStatusCmd()->ProcDevOffline(dev, header, id, payload, length);
}

int DevParam(const char* dev, const tagGwPacketHeader* header, uint32_t id, const uint8_t* payload,
             uint32_t length) {
  return GetDevStatusCmd()->ProcDevParam(dev, header, id, payload, length);
}

}  // namespace

// Each row pairs a gateway command id with its forwarder. The array size comes from
// DEV_CMD_TABLE_COUNT, so a new row needs a larger count. A count larger than the rows leaves the
// extra rows zero-filled.
const tagGwCmdHandler DevCmdTable[DEV_CMD_TABLE_COUNT] = {
    {GW_CMD_DEV_ALARM, DevAlarm},     {GW_CMD_DEV_FENCE_INFO, FenceInfo},
    {GW_CMD_DEV_ONLINE, DevOnline},   {GW_CMD_DEV_OFFLINE, DevOffline},
    {GW_CMD_DEV_PARAM, DevParam},
};

// The statistics handler already has the table's handler shape, so it needs no forwarder.
const tagGwCmdHandler TaxiCmdTable[TAXI_CMD_TABLE_COUNT] = {
    {GW_CMD_TAXI_STATISTIC, OnTaxiStatisticMsg},
};
