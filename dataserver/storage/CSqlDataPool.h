// The process-wide pool of track records (SqlData): the converters take
// records from it, the writer gives them back after each pass. The program
// defines one as a global object; GetSqlDataPool returns it (or, where no
// program defined one, a pool of its own). Thread-safe, as xObjectPool.
#pragma once

#include "dataserver/storage/SqlData.h"
#include "dataserver/storage/xObjectPool.h"
#include "framework/xSingleInstance.h"

class CSqlDataPool : public xObjectPool<SqlData>, public xSingleInstance<CSqlDataPool> {
 public:
  CSqlDataPool() = default;
  ~CSqlDataPool() override = default;
};

CSqlDataPool* GetSqlDataPool();
