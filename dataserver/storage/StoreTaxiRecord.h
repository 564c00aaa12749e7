// The taxi record writers: a taxi driver's sign-in, sign-out or trip record
// replayed from a gps cache file becomes, by the setting Trace, a track
// record of the day files (Trace 0, the taxi track converters) or a taxi
// record document of "vehicle"."drivingroute" that carries the record as a
// sub-document. On the MongoDB path a sign-out adds the shift's working
// time to the taxi totals and publishes them, and a trip adds its mileage,
// takings and one trip.
// Free functions called on the gps cache file thread (with no header and
// message id 0); safe from any thread, as the writers and totals they call
// lock themselves.
#pragma once

#include <bson/bson.h>

#include <cstdint>

struct tagGwPacketHeader;
struct tagTaxiDriverRecord;

// Handler shape: records shorter than 953 bytes and record message ids other
// than sign-in, sign-out and trip are dropped without a line. Returns 1.
int StoreTaxiRecord(const char* devIDNO, const tagGwPacketHeader* header, uint32_t msgId,
                    const uint8_t* record, uint32_t length);

// One record of its kind. Return 1.
int StoreTaxiSignIn(const char* devIDNO, const tagGwPacketHeader* header,
                    const tagTaxiDriverRecord& record);
int StoreTaxiSignOut(const char* devIDNO, const tagGwPacketHeader* header,
                     const tagTaxiDriverRecord& record);
int StoreTaxiOperation(const char* devIDNO, const tagGwPacketHeader* header,
                       const tagTaxiDriverRecord& record);

// The keys of the record sub-documents "driverSignIn", "driverSignOut" and
// "operationData". AppendDriverSignOut also adds the shift's working time
// to the taxi totals and publishes them; AppendOperationData adds the trip.
// Return 1.
int AppendDriverSignIn(bson_t* document, const tagTaxiDriverRecord& record);
int AppendDriverSignOut(bson_t* document, const tagTaxiDriverRecord& record);
int AppendOperationData(bson_t* document, const tagTaxiDriverRecord& record);
