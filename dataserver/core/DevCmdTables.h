// The data server's handler tables, searched in row order by
// CRedisDevStatusCmd: DevCmdTable for every kind but GW_KIND_TAXI,
// TaxiCmdTable for GW_KIND_TAXI.
#pragma once

#include <cstddef>

#include "dataserver/core/tagGwCmdHandler.h"

constexpr size_t DEV_CMD_TABLE_COUNT = 5;
constexpr size_t TAXI_CMD_TABLE_COUNT = 1;

extern const tagGwCmdHandler DevCmdTable[DEV_CMD_TABLE_COUNT];
extern const tagGwCmdHandler TaxiCmdTable[TAXI_CMD_TABLE_COUNT];
