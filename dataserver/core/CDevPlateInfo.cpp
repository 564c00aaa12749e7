// The device-plate cache: table load, lookups, "webnotify" notices and the
// subscription thread (see CDevPlateInfo.h for the threads).
#include "dataserver/core/CDevPlateInfo.h"

#include "dataserver/core/ByteOrder.h"
#include "dataserver/core/CServerConfig.h"
#include "dataserver/core/ConsoleOutput.h"
#include "framework/xAutoLock.h"
#include "framework/xFileLog.h"
#include "framework/xRedisSubscription.h"
#include "libs/pelmo/CDBRecdset.h"

namespace {

xFileLog* Log() { return xSingleInstance<xFileLog>::GetInstance(); }

// Bytes of a "webnotify" notice up to and including its type.
constexpr int kNoticeTypeEnd = 8;

}  // namespace

void CDevPlateInfo::Reload() {
  xAutoLock guard(&m_lock);
  CDBRecdset recordset(0);
  if (!recordset.Open("select IDNO,plateIDNO,PlateColor from dev_info", false)) return;
  while (!recordset.IsEOF()) {
    const std::string device = recordset.GetString("IDNO");
    tagDevPlateInfo plate;
    recordset.GetString("plateIDNO", plate.plateNumber, tagDevPlateInfo::PLATE_SIZE - 1);
    plate.plateColor = static_cast<uint8_t>(recordset.GetLong("PlateColor") & 0xFF);
    m_plates[device] = plate;
    recordset.MoveNext(1);
  }
  // A reload must not leave the last device answered from before it.
  m_strLastDevice.clear();
  m_lastPlate = tagDevPlateInfo();
}

tagDevPlateInfo CDevPlateInfo::GetPlate(const std::string& device) {
  xAutoLock guard(&m_lock);
  if (!m_strLastDevice.empty() && device == m_strLastDevice) return m_lastPlate;
  auto found = m_plates.find(device);
  if (found != m_plates.end()) {
    m_lastPlate = found->second;
  } else {
    m_lastPlate = tagDevPlateInfo();
    device.copy(m_lastPlate.plateNumber, tagDevPlateInfo::PLATE_SIZE - 1);
  }
  m_strLastDevice = device;
  return m_lastPlate;
}

int CDevPlateInfo::OnNotify(int reserved, const char* data, int length, void* context) {
  if (context != nullptr) static_cast<CDevPlateInfo*>(context)->OnMessage(reserved, data, length);
  return 1;
}

int CDevPlateInfo::OnMessage(int reserved, const char* data, int length) {
  if (data == nullptr || length < kNoticeTypeEnd) return 1;
  if (ReadLE16(reinterpret_cast<const uint8_t*>(data) + 6) == NOTICE_DEVICE_LIST) Reload();
  return 1;
}

void CDevPlateInfo::Execute() {
  Reload();
  CServerConfig* config = GetServerConfig();
  xRedisSubscription::Target target;
  target.host = config != nullptr ? config->GetRedisIP() : "127.0.0.1";
  target.port = config != nullptr ? config->GetRedisPort() : 6619;
  target.password = config != nullptr ? config->GetRedisPwd() : kDefaultRedisPassword;
  target.db = config != nullptr ? config->GetRedisDB() : 0;
  target.channel = "webnotify";
  target.flag = 0;
  target.maxLength = 4096;
  target.context = this;
  target.callback = &CDevPlateInfo::OnNotify;
  // Redis may come up after the program: the subscription is tried again
  // every few seconds until it is in place or the thread is stopped.
  xRedisSubscription subscription(target, [](xRedisSubscription::Failure failure) {
    if (failure == xRedisSubscription::BEGIN_FAILED) {
      Log()->Write("Failed to execute init Subscriber.\n");
    } else {
      ConsolePrintf("Failed to execute VARNO_Subscribe\n");
    }
  });
  if (!subscription.Open(*this)) return;
  while (!IsStopping()) SleepSeconds(1);
  subscription.End();
}
