// Handler of the taxi statistics message (GW_CMD_TAXI_STATISTIC under
// GW_KIND_TAXI), the one row of TaxiCmdTable: a payload of at least 124
// bytes (a statistics block) gives its online counts to the running taxi
// totals, which then write the day's documents; a shorter one is ignored.
// Returns 1. Runs on any draining thread (the totals lock themselves).
#pragma once

#include <cstdint>

struct tagGwPacketHeader;

int OnTaxiStatisticMsg(const char* devIDNO, const tagGwPacketHeader* header, uint32_t msgId,
                       const uint8_t* payload, uint32_t length);
