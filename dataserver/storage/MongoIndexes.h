// The six indexes that the data server creates at every start, in this
// order: "vehicle"."drivingroute" (devIDNO 1, datetime -1, loc.lng 1,
// loc.lat 1), "vehicle"."drivinglastroute" (devIDNO 1, date -1, unique),
// "statistic"."taxistatistic" (date -1), "statistic"."taxilaststatistic"
// (date -1, unique), "vehicle"."devalarm" (devIdno 1, date -1, unique) and
// "devicesetting"."parammeterset" (devIdno 1, unique). Key values are 32-bit
// integers; the driver's default index names apply. A failed creation is
// reported on the console by CMongoDBManager::DoCommand and the next index
// is still created. Run through the process-wide client manager.
#pragma once

// All six, in the order above.
void CreateMongoIndexes();

void CreateDrivingRouteIndex(bool unique);
void CreateDrivingLastRouteIndex(bool unique);
void CreateTaxiStatisticIndex(bool unique);
void CreateTaxiLastStatisticIndex(bool unique);
void CreateDevAlarmIndex(bool unique);
void CreateParamSetIndex(bool unique);
