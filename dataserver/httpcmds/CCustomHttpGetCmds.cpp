#include "dataserver/httpcmds/CCustomHttpGetCmds.h"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <new>
#include <string>

#include "dataserver/core/CServerConfig.h"
#include "dataserver/core/TextTimeConversions.h"
#include "dataserver/httpcmds/CFileResponse.h"
#include "dataserver/httpcmds/CHttpClientSession.h"
#include "dataserver/httpcmds/CHttpRequest.h"
#include "dataserver/httpcmds/CHttpResponse.h"
#include "dataserver/httpcmds/CLogLinePace.h"
#include "dataserver/storage/CCancellableMongoClient.h"
#include "dataserver/storage/CMongoDBManager.h"
#include "framework/FileHelpers.h"
#include "framework/MonotonicClock.h"
#include "framework/PathHelpers.h"
#include "framework/StringHelpers.h"
#include "framework/xFileLog.h"
#include "platform/WinPath.h"

namespace {

xFileLog* Log() { return xSingleInstance<xFileLog>::GetInstance(); }

// Whether the lines of the request that this thread answers are written:
// beyond the pace of CLogLinePace::ForRequests a request is only counted.
// Outside DoCmds (a query on its own) they are.
thread_local bool t_bLogRequest = true;

// What the lines of a request are taken to hold before they are written:
// two lines of about its path each (the request, then the file, the
// refusal or the rebuild).
uint32_t RequestLinesBytes(const std::string& path) {
  return 2 * (CLogLinePace::LINE_BYTES +
              static_cast<uint32_t>(std::min<size_t>(path.size(), UINT16_MAX)));
}

// The pace's verdict for one request of `path`, for as long as DoCmds
// answers it.
class RequestLines {
 public:
  explicit RequestLines(const std::string& path) {
    t_bLogRequest = CLogLinePace::ForRequests().Admit(GetMonotonicMs(), RequestLinesBytes(path));
  }
  ~RequestLines() { t_bLogRequest = true; }
  RequestLines(const RequestLines&) = delete;
  RequestLines& operator=(const RequestLines&) = delete;
};

// The text of a failed call of a rebuild: a call of its own client (`own`,
// null: none) that was cut short says it was cancelled.
std::string FailureText(CCancellableMongoClient* own, const bson_error_t& error) {
  return own != nullptr ? own->FailureText(error.message) : std::string(error.message);
}

// Records reserved up front; a longer day grows the buffer as it comes.
constexpr size_t kReservedRecords = 100000;
constexpr uint64_t kSecondsPerDay = 86400;

// Moves the iterator forward to `key`; false (iterator unchanged) when no
// later element has that name.
bool FindForward(bson_iter_t* iter, const char* key) {
  bson_iter_t probe = *iter;
  if (!bson_iter_find(&probe, key)) return false;
  *iter = probe;
  return true;
}

// A double outside the 64-bit range, or NaN, converts to 0.
int64_t DoubleToInt64(double value, bool round) {
  if (!(value > -9.2e18 && value < 9.2e18)) return 0;
  return static_cast<int64_t>(round ? std::round(value) : value);
}

// Numbers by their stored type (double, 32- or 64-bit integer, boolean);
// any other type reads as 0.
double ReadDouble(const bson_iter_t* iter) {
  switch (bson_iter_type(iter)) {
    case BSON_TYPE_DOUBLE: return bson_iter_double(iter);
    case BSON_TYPE_INT32: return bson_iter_int32(iter);
    case BSON_TYPE_INT64: return static_cast<double>(bson_iter_int64(iter));
    case BSON_TYPE_BOOL: return bson_iter_bool(iter) ? 1.0 : 0.0;
    default: return 0.0;
  }
}

int64_t ReadInteger(const bson_iter_t* iter) {
  switch (bson_iter_type(iter)) {
    case BSON_TYPE_INT32: return bson_iter_int32(iter);
    case BSON_TYPE_INT64: return bson_iter_int64(iter);
    case BSON_TYPE_DOUBLE: return DoubleToInt64(bson_iter_double(iter), false);
    case BSON_TYPE_BOOL: return bson_iter_bool(iter) ? 1 : 0;
    default: return 0;
  }
}

// The stored value times `scale`, truncated (or rounded) to an integer.
int64_t Scaled(const bson_iter_t* iter, double scale, bool round) {
  return DoubleToInt64(ReadDouble(iter) * scale, round);
}

// "yyyy-mm-dd hh:mi:ss" packed as a PackedDateTime; fields that do not
// parse (and years before 2000) count as 0.
PackedDateTime PackTimeText(const char* text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::sscanf(text, "%4d-%2d-%2d %2d:%2d:%2d", &year, &month, &day, &hour, &minute, &second);
  const int years = year >= 2000 ? year - 2000 : 0;
  return (static_cast<uint32_t>(years) & 0x3Fu) | ((static_cast<uint32_t>(month) & 0xFu) << 6) |
         ((static_cast<uint32_t>(day) & 0x1Fu) << 10) |
         ((static_cast<uint32_t>(hour) & 0x1Fu) << 15) |
         ((static_cast<uint32_t>(minute) & 0x3Fu) << 20) |
         ((static_cast<uint32_t>(second) & 0x3Fu) << 26);
}

// Walks the keys of a sub-document forward in the given order, calling
// `take` with the index of each key found; a missing key ends the walk.
template <typename Take>
void ReadSubDocument(const bson_iter_t* parent, const char* const* keys, int count, Take take) {
  bson_iter_t child;
  if (!BSON_ITER_HOLDS_DOCUMENT(parent) || !bson_iter_recurse(parent, &child)) return;
  for (int i = 0; i < count; ++i) {
    if (!FindForward(&child, keys[i])) return;
    take(i, &child);
  }
}

}  // namespace

bool CCustomHttpGetCmds::IsDayPathContained(const std::wstring& date, const std::wstring& file) {
  const std::wstring relative = date + L"\\" + file;
  // A ":" anywhere would turn a segment into a drive ("Z:\tmp" is the root
  // of the file system), and a day path never holds one, though the Windows
  // path check lets a leading drive pass; that check refuses the control
  // characters and the other characters Windows refuses in names, DEL aside.
  if (relative.find_first_of(L":\x7F") != std::wstring::npos ||
      !platform::IsValidWindowsPath(relative))
    return false;
  // Without any "..", no separator can climb. A ".." that stays inside by
  // the text is refused too: a day path never needs one, and the path
  // translation resolves it by text, so "<date>\..\<other day>\<file>"
  // would serve a file of another day.
  const std::vector<std::wstring> pieces = SplitPath(relative);
  return std::find(pieces.begin(), pieces.end(), L"..") == pieces.end();
}

bool CCustomHttpGetCmds::SplitDayPath(const std::wstring& path, std::wstring& date,
                                      std::wstring& file) {
  file.clear();
  date.clear();
  const size_t p1 = path.rfind(L'/');
  if (p1 != std::wstring::npos && p1 > 0) {
    file = path.substr(p1 + 1);
    const size_t p2 = path.rfind(L'/', p1 - 1);
    if (p2 != std::wstring::npos && p2 > 0 && p1 - p2 == 11) date = path.substr(p2 + 1, 10);
  }
  return !file.empty() && !date.empty();
}

std::wstring CCustomHttpGetCmds::FindDayFile(const std::wstring& date, const std::wstring& file) {
  const CServerConfig* config = GetServerConfig();
  const std::wstring gpsDataDir = config != nullptr ? config->GetGpsDataDir() : std::wstring();
  if (gpsDataDir.empty()) return std::wstring();
  const std::wstring dayPath = gpsDataDir + date + L"\\" + file;
  // Only a regular file counts: a FIFO or device of that name would block
  // the reader or never end.
  return FileExistsW(dayPath) ? dayPath : std::wstring();
}

bool CCustomHttpGetCmds::NeedsQuery(const CHttpRequest& request) {
  const std::wstring extension = request.GetExtension();
  if (extension != L".dat" && extension != L".json") return false;
  std::wstring date;
  std::wstring file;
  return SplitDayPath(request.GetPath(), date, file) && IsDayPathContained(date, file) &&
         FindDayFile(date, file).empty();
}

int CCustomHttpGetCmds::DoCmds(CHttpClientSession* session, CHttpRequest* request,
                               CHttpResponse* response) {
  const std::wstring path = request->GetPath();
  const std::string pathText = WStringToString(path);
  const RequestLines paced(pathText);
  if (t_bLogRequest) Log()->Write("CCustomHttpGetCmds::DoCmds GET %s\n", pathText.c_str());
  const std::wstring extension = request->GetExtension();
  if (extension != L".dat" && extension != L".json") return 1;

  std::wstring file;
  std::wstring date;
  if (!SplitDayPath(path, date, file)) {
    response->SendBadRequest("Url format eroor");
    return 1;
  }
  // Tested before the file system is touched: the date and the file name
  // together must not leave the GPSData directory.
  if (!IsDayPathContained(date, file)) {
    if (t_bLogRequest) Log()->Write("CCustomHttpGetCmds::DoCmds refused %s\n", pathText.c_str());
    return 1;
  }
  const std::wstring devNo = file.substr(0, file.find(L'-'));
  const std::wstring dayPath = FindDayFile(date, file);

  if (!dayPath.empty()) {
    if (t_bLogRequest)
      Log()->Write("CCustomHttpGetCmds::DoCmds LoadFromFile %s\n",
                   WStringToString(dayPath).c_str());
    // The size from the opened descriptor, and that descriptor is the one
    // the reply streams: the file is neither read twice nor opened again.
    auto body = std::make_unique<CFileResponse>(dayPath);
    if (body->Open() == 0 && body->IsOutOfDescriptors()) {
      // Not a missing file: the process has no descriptor left for it.
      response->SendServiceUnavailable("");
      return 1;
    }
    const int64_t size = body->GetOpenedSize();
    if (size >= 0 && size % tagDevGpsRecord::SIZE != 0) {
      response->SendBadRequest("request file format error");
      return 1;
    }
    if (size < 0) {
      // Not opened: the transport's own open answers for it.
      response->SendFile(dayPath);
      return 1;
    }
    response->SendFile(dayPath, static_cast<uint64_t>(size));
    if (session != nullptr) session->SetFileResponse(std::move(body));
    return 1;
  }

  std::vector<unsigned char> records;
  if (!QueryAlarm(date, devNo, records, session->GetMongoClient(), &session->GetReplyHold())) {
    response->SendServiceUnavailable("");
    return 1;
  }
  if (!records.empty()) {
    const uint32_t size = static_cast<uint32_t>(records.size());
    session->SetFileResponse(records.data(), size);
    response->SendAttachment(ExtractFileNameA(WStringToString(date + L"\\" + file)), size);
  } else {
    response->SendNotFound(
        FormatStringA("File not Found : %s", WStringToUtf8(request->GetUrl()).c_str()));
  }
  return 1;
}

bool CCustomHttpGetCmds::QueryAlarm(const std::wstring& date, const std::wstring& devNo,
                                    std::vector<unsigned char>& records,
                                    CCancellableMongoClient* own, CReplyMemoryBudget::Hold* hold) {
  records.clear();
  if (t_bLogRequest)
    Log()->WriteW(L"CCustomHttpGetCmds::QueryAlarm, DevNo:%ls, BeginData:%ls", devNo.c_str(),
                  date.c_str());
  CMongoDBManager* manager = GetMongoDBManager();
  if (manager == nullptr) return true;
  bool fits = true;

  // MongoDB texts are UTF-8; "datetime" texts compare as texts.
  const std::string day = WStringToUtf8(date);
  const std::string first = day + " 00:00:00";
  const std::string last = day + " 23:59:59";
  const std::string device = WStringToUtf8(devNo);
  bson_t* filter = BCON_NEW("devIDNO", BCON_UTF8(device.c_str()), "datetime", "{", "$gte",
                            BCON_UTF8(first.c_str()), "$lte", BCON_UTF8(last.c_str()), "}");
  bson_t* options = BCON_NEW("sort", "{", "datetime", BCON_INT32(1), "}");

  // A rebuild that may be given up runs on a client of its own, whose calls
  // the giving up cuts short.
  tagMongoc_Client_S* client = own == nullptr ? manager->GetAClient() : nullptr;
  mongoc_collection_t* collection = nullptr;
  if (own != nullptr) {
    if (mongoc_client_t* ownClient = own->Open(manager->GetUri()))
      collection = mongoc_client_get_collection(ownClient, "vehicle", "drivingroute");
  } else if (client != nullptr) {
    collection = manager->GetCollection(client, "vehicle", "drivingroute");
  }
  if (collection != nullptr) {
    bson_error_t error;
    const int64_t count = manager->Count(collection, filter, &error);
    if (count < 0 && t_bLogRequest)
      Log()->Write("CCustomHttpGetCmds::QueryAlarm, count failed: %s",
                   FailureText(own, error).c_str());
    if (count >= 1) {
      if (t_bLogRequest)
        Log()->WriteW(L"CCustomHttpGetCmds::QueryAlarm  record count:%d", static_cast<int>(count));
      // The reply body is at most 4 GB.
      const uint64_t wanted = std::min<uint64_t>(static_cast<uint64_t>(count),
                                                 UINT32_MAX / tagDevGpsRecord::SIZE);
      // The reply's memory before the documents are read: a record a second
      // at most, as the records are kept.
      fits = hold == nullptr ||
             hold->Grow(std::min<uint64_t>(wanted, kSecondsPerDay) * tagDevGpsRecord::SIZE);
      if (fits) {
        mongoc_cursor_t* cursor = manager->FindWithOpts(collection, filter, options, nullptr);
        try {
          records.reserve(std::min<uint64_t>(wanted, kReservedRecords) * tagDevGpsRecord::SIZE);
          const bson_t* document = nullptr;
          time_t previous = 0;
          uint64_t appended = 0;
          while (appended < wanted && cursor != nullptr && mongoc_cursor_next(cursor, &document) &&
                 (own == nullptr || !own->IsCancelled())) {
            tagDevGpsRecord record;
            DecodeRouteDocument(document, &record);
            const time_t key = PackedTimeToTime(record.gnssTime);
            if (key == previous) continue;
            previous = key;
            const size_t at = records.size();
            records.resize(at + tagDevGpsRecord::SIZE);
            record.Write(records.data() + at);
            ++appended;
          }
        } catch (const std::bad_alloc&) {
          Log()->Write("CCustomHttpGetCmds::QueryAlarm, out of memory after %zu records",
                       records.size() / tagDevGpsRecord::SIZE);
        }
        if (cursor != nullptr && mongoc_cursor_error(cursor, &error))
          Log()->Write("CCustomHttpGetCmds::QueryAlarm, find failed: %s",
                       FailureText(own, error).c_str());
        mongoc_cursor_destroy(cursor);
      }
    }
    mongoc_collection_destroy(collection);
  }
  if (client != nullptr) manager->FreeAClient(client);
  if (own != nullptr) own->Close();
  bson_destroy(filter);
  bson_destroy(options);
  if (hold != nullptr) hold->ShrinkTo(records.size());
  return fits;
}

// The keys are read in one forward pass over the top level, in the order
// the position writers store them; a missing key ends the pass ("plateColor"
// excepted), so an incomplete document leaves the later fields 0. Numbers
// are read by their stored type. The position and the mileage are rounded
// to the nearest unit: the writers store them divided by 1,000,000 and
// 1,000, and truncating the product would lose a unit for many values.
// The altitude is read and not kept.
void CCustomHttpGetCmds::DecodeRouteDocument(const bson_t* document, tagDevGpsRecord* record) {
  *record = tagDevGpsRecord();
  bson_iter_t iter;
  if (document == nullptr || !bson_iter_init(&iter, document)) return;

  for (const char* key : {"_id", "devIDNO", "plateIdNo"}) {
    if (!FindForward(&iter, key)) return;
  }
  FindForward(&iter, "plateColor");

  if (!FindForward(&iter, "loc")) return;
  static const char* const kLocation[] = {"lng", "lat"};
  ReadSubDocument(&iter, kLocation, 2, [record](int i, const bson_iter_t* value) {
    const int32_t degrees = static_cast<int32_t>(Scaled(value, 1000000.0, true));
    (i == 0 ? record->longitude : record->latitude) = degrees;
  });
  if (!FindForward(&iter, "altitude")) return;
  if (!FindForward(&iter, "speed")) return;
  record->SetSpeed(static_cast<uint32_t>(Scaled(&iter, 10.0, false)));
  if (!FindForward(&iter, "angle")) return;
  record->SetAngle(static_cast<uint32_t>(ReadInteger(&iter)));
  if (!FindForward(&iter, "mileage")) return;
  record->mileage = static_cast<uint32_t>(Scaled(&iter, 1000.0, true));
  if (!FindForward(&iter, "fuel")) return;
  record->SetFuel(static_cast<uint32_t>(Scaled(&iter, 10.0, false)));
  if (!FindForward(&iter, "datetime")) return;
  if (BSON_ITER_HOLDS_UTF8(&iter)) record->gnssTime = PackTimeText(bson_iter_utf8(&iter, nullptr));
  if (!FindForward(&iter, "odometerReadings")) return;
  record->SetOdometer(static_cast<uint32_t>(ReadInteger(&iter)));
  if (!FindForward(&iter, "obdRpm")) return;
  record->SetObdRpm(static_cast<uint32_t>(ReadInteger(&iter)));
  if (!FindForward(&iter, "parkingTime")) return;
  record->parkingTime = static_cast<int32_t>(ReadInteger(&iter));
  if (!FindForward(&iter, "networkType")) return;
  record->SetNetworkType(static_cast<uint32_t>(ReadInteger(&iter)));
  if (!FindForward(&iter, "zorvStatus")) return;
  static const char* const kStatus[] = {"status0", "status1", "status2", "status3"};
  ReadSubDocument(&iter, kStatus, 4, [record](int i, const bson_iter_t* value) {
    record->status[i] = static_cast<uint32_t>(ReadInteger(value));
  });
  if (!FindForward(&iter, "zorvTempSensors")) return;
  static const char* const kSensors[] = {"sensor0", "sensor1", "sensor2", "sensor3"};
  ReadSubDocument(&iter, kSensors, 4, [record](int i, const bson_iter_t* value) {
    record->sensor[i] = static_cast<int16_t>(ReadInteger(value));
  });
}
