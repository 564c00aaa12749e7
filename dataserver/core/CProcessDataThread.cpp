// Worker body: one drain step of the channel after another.
#include "dataserver/core/CProcessDataThread.h"

#include "dataserver/core/CRedisSubscribeChannel.h"

void CProcessDataThread::Execute() {
  CRedisSubscribeChannel* channel = xSingleInstance<CRedisSubscribeChannel>::GetInstance();
  while (!IsStopping()) channel->ProcData(*this);
}
