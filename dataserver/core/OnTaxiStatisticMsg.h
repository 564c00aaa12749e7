// Handler of the taxi statistics message (GW_CMD_TAXI_STATISTIC under
// GW_KIND_TAXI), the one row of TaxiCmdTable.
#pragma once

#include <cstdint>

struct tagGwPacketHeader;

int OnTaxiStatisticMsg(const char* devIDNO, const tagGwPacketHeader* header, uint32_t msgId,
                       const uint8_t* payload, uint32_t length);
