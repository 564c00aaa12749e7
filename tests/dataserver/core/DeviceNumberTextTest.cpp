// Device numbers in MongoDB against the test server: a number sent as GBK
// bytes, or already as UTF-8, reaches every writer's documents and selectors
// as the same UTF-8 text, read back as the value's BSON type and bytes; an
// upsert finds its document again instead of adding a second one.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "dataserver/storage/StoreTaxiRecord.h"
#include "tests/dataserver/core/PositionPayloads.h"
#include "tests/dataserver/core/PositionsRoot.h"
#include "tests/dataserver/storage/TaxiStoreRoot.h"
#include "tests/support/HexBytes.h"

namespace {

using namespace postest;

// "啊-dev": B0 A1 is GBK for U+554A, E5 95 8A its UTF-8.
constexpr char kGbkDevice[] = "\xB0\xA1-dev";
constexpr char kUtf8Device[] = "\xE5\x95\x8A-dev";

// A stored value is its BSON type plus, for text, its bytes. BSON_TYPE_EOD with no bytes marks a
// document that lacks the key.
typedef std::pair<bson_type_t, std::string> Value;

// The value of `key` in each document of a collection: its BSON type and,
// for a text, its bytes.
std::vector<Value> DeviceValues(CMongoDBManager& manager, const char* database,
                                const char* collection, const char* key) {
  std::vector<Value> values;
  kelvanetest::WithCollection(manager, database, collection, [&](mongoc_collection_t* coll) {
    bson_t* query = kelvanetest::Doc("{}");
    // The empty selector walks every document of the collection.
    mongoc_cursor_t* cursor = manager.FindWithOpts(coll, query, nullptr, nullptr);
    const bson_t* document;
    while (mongoc_cursor_next(cursor, &document)) {
      bson_iter_t iter;
      if (!bson_iter_init_find(&iter, document, key)) {
        values.emplace_back(BSON_TYPE_EOD, "");
        continue;
      }
      uint32_t length = 0;
      // A value that is not text keeps its type but gets empty bytes, because length stays 0. A
      // number stored with the wrong type therefore fails the comparison by its type.
      const char* text = BSON_ITER_HOLDS_UTF8(&iter) ? bson_iter_utf8(&iter, &length) : "";
      values.emplace_back(bson_iter_type(&iter), std::string(text, length));
    }
    mongoc_cursor_destroy(cursor);
    bson_destroy(query);
  });
  return values;
}

// A writer under test sends one message for the device through the command object; the taxi driver
// record case stores its record directly instead.
typedef std::function<void(CRedisDevStatusCmd&, const char*)> Write;

void BatchItem(CRedisDevStatusCmd& cmd, const char* device) {
  // One batch item reaches both the route and the last-position collections, which the cases check
  // separately.
  const std::string item = Location().Bytes();
  cmd.ProcBatchGpsData(device, Data(item), Size(item));
}
void OwnPosition(CRedisDevStatusCmd& cmd, const char* device) {
  const std::string payload = DevGpsPayload(DevRecord());
  cmd.ProcDevGpsData(device, nullptr, 0, Data(payload), Size(payload));
}
void TaxiPosition(CRedisDevStatusCmd& cmd, const char* device) {
  taxitest::Block block;
  block.status = 0x1;  // a fix: the last position takes the point
  const std::string record = block.Bytes();
  cmd.ProcTaxiGpsData(device, nullptr, 0, Data(record), Size(record));
}

TEST(DeviceNumberText, EveryWriterStoresTheNumberAsUtf8AndFindsItsDocumentAgain) {
  struct Case {
    const char* writer;
    Write write;
    const char* database;
    const char* collection;
    const char* key;
    size_t documents;  // after two writes
  };
  // Route collections gain one document per write, giving two. The last-position, alarm and
  // parameter collections must update their single document on the second write instead of adding
  // another.
  const Case cases[] = {
      {"JT/T 808 batch item", BatchItem, "vehicle", "drivingroute", "devIDNO", 2},
      {"JT/T 808 last position", BatchItem, "vehicle", "drivinglastroute", "devIDNO", 1},
      {"JT/T 808 gateway record",
       [](CRedisDevStatusCmd& cmd, const char* device) {
         const std::string record = GatewayRecord().Bytes();
         cmd.ProcGpsData(device, nullptr, 0, Data(record), Size(record));
       },
       "vehicle", "drivingroute", "devIDNO", 2},
      {"online state",
       [](CRedisDevStatusCmd& cmd, const char* device) {
         cmd.ProcDevOnline(device, nullptr, 0, nullptr, 0);
       },
       "vehicle", "drivinglastroute", "devIDNO", 1},
      {"own-protocol position", OwnPosition, "vehicle", "drivingroute", "devIDNO", 2},
      {"own-protocol last position", OwnPosition, "vehicle", "drivinglastroute", "devIDNO", 1},
      {"own-protocol alarm",
       [](CRedisDevStatusCmd& cmd, const char* device) {
         const std::string payload = DevAlarm().Bytes();
         cmd.ProcDevAlarm(device, nullptr, 0, Data(payload), Size(payload));
       },
       "vehicle", "devalarm", "devIdno", 1},
      {"taxi position", TaxiPosition, "vehicle", "drivingroute", "devIDNO", 2},
      {"taxi last position", TaxiPosition, "vehicle", "drivinglastroute", "devIDNO", 1},
      {"taxi driver record",
       [](CRedisDevStatusCmd&, const char* device) {
         const std::string record = taxitest::SignIn(taxitest::DriverRecord(), "2019-10-08 07:30");
         StoreTaxiRecord(device, nullptr, 0, Data(record), Size(record));
       },
       "vehicle", "drivingroute", "devIDNO", 2},
      {"terminal parameters",
       [](CRedisDevStatusCmd& cmd, const char* device) {
         const std::string payload = FromHex("00000057 04 00003840");
         cmd.ProcDevParam(device, nullptr, 0, Data(payload), Size(payload));
       },
       "devicesetting", "parammeterset", "devIdno", 1},
  };
  for (const Case& c : cases) {
    for (const char* device : {kGbkDevice, kUtf8Device}) {
      SCOPED_TRACE(std::string(c.writer) + (device == kGbkDevice ? ", GBK" : ", UTF-8"));
      // A fresh root for each case and encoding limits each check to the documents of its own two
      // writes.
      PositionsRoot root(1);
      c.write(root.Cmd(), device);
      c.write(root.Cmd(), device);
      // Queued batch writes must reach the database before the collection is read.
      root.FlushBatches();
      // Whether GBK or UTF-8 bytes were sent, every document must hold the number as UTF-8 text.
      EXPECT_EQ(std::vector<Value>(c.documents, Value(BSON_TYPE_UTF8, kUtf8Device)),
                DeviceValues(root.Manager(), c.database, c.collection, c.key));
      // No write path recorded a failure.
      EXPECT_EQ(0u, root.Paths().GetFailedCount());
    }
  }
}

}  // namespace
