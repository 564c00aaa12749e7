// The accessor of the process-wide track record pool (thread-safe).
#include "dataserver/storage/CSqlDataPool.h"

CSqlDataPool* GetSqlDataPool() { return CSqlDataPool::GetInstance(); }
