// Taxi statistics handler. The statistics themselves are kept by the
// storage code; until it is in place the message is taken and left alone.
#include "dataserver/core/OnTaxiStatisticMsg.h"

int OnTaxiStatisticMsg(const char* devIDNO, const tagGwPacketHeader* header, uint32_t msgId,
                       const uint8_t* payload, uint32_t length) {
  return 1;
}
