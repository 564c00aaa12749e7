// Taxi statistics handler: the payload is a statistics block whose online
// counts the running totals take.
#include "dataserver/core/OnTaxiStatisticMsg.h"

#include "dataserver/storage/CTaxiStatistic.h"
#include "dataserver/storage/tagTaxiStatistic.h"

int OnTaxiStatisticMsg(const char* devIDNO, const tagGwPacketHeader* header, uint32_t msgId,
                       const uint8_t* payload, uint32_t length) {
  if (payload != nullptr && length >= tagTaxiStatistic::SIZE)
    GetTaxiStatistic()->SetOnlineCounts(payload, length);
  return 1;
}
