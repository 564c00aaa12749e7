/*
 * Creates the MongoDB indexes of the data server through the process-wide CMongoDBManager. Each
 * public function names one database, collection and ordered key list, and passes its unique flag
 * to CreateIndex. CreateIndex turns the list into a BSON keys document with 32-bit values and
 * hands it to DoCommand. CreateMongoIndexes runs all six in a fixed order, with fixed unique
 * flags.
 */
#include "dataserver/storage/MongoIndexes.h"

#include <bson/bson.h>

#include <cstdint>
#include <initializer_list>
#include <utility>

#include "dataserver/storage/CMongoDBManager.h"

namespace {

typedef std::pair<const char*, int32_t> IndexKey;

// Builds the keys document in the given order and creates the index.
void CreateIndex(const char* database, const char* collection,
                 std::initializer_list<IndexKey> keys, bool unique) {
  CMongoDBManager* manager = GetMongoDBManager();
  // Without a manager the index is skipped and nothing is logged.
  if (manager == nullptr) return;
  bson_t document;
  bson_init(&document);
  // A length of -1 means the key is read up to its NUL. Keys are appended in list order, which
  // sets the compound order, e.g. devIDNO, then datetime.
  for (const IndexKey& key : keys) bson_append_int32(&document, key.first, -1, key.second);
  manager->DoCommand(database, collection, &document, unique);
  bson_destroy(&document);
}

}  // namespace

// Only drivingroute and taxistatistic are created non-unique here.
void CreateMongoIndexes() {
  CreateDrivingRouteIndex(false);
  CreateDrivingLastRouteIndex(true);
  CreateTaxiStatisticIndex(false);
  CreateTaxiLastStatisticIndex(true);
  CreateDevAlarmIndex(true);
  CreateParamSetIndex(true);
}

void CreateDrivingRouteIndex(bool unique) {
  CreateIndex("vehicle", "drivingroute",
              {{"devIDNO", 1}, {"datetime", -1}, {"loc.lng", 1}, {"loc.lat", 1}}, unique);
}

void CreateDrivingLastRouteIndex(bool unique) {
  CreateIndex("vehicle", "drivinglastroute", {{"devIDNO", 1}, {"date", -1}}, unique);
}

void CreateTaxiStatisticIndex(bool unique) {
  CreateIndex("statistic", "taxistatistic", {{"date", -1}}, unique);
}

void CreateTaxiLastStatisticIndex(bool unique) {
  CreateIndex("statistic", "taxilaststatistic", {{"date", -1}}, unique);
}

void CreateDevAlarmIndex(bool unique) {
  CreateIndex("vehicle", "devalarm", {{"devIdno", 1}, {"date", -1}}, unique);
}

void CreateParamSetIndex(bool unique) {
  CreateIndex("devicesetting", "parammeterset", {{"devIdno", 1}}, unique);
}
