#include "dataserver/storage/CSqlDataPool.h"

CSqlDataPool* GetSqlDataPool() { return CSqlDataPool::GetInstance(); }
