// The custom GET commands: one device's positions of one day as a file of
// 72-byte tagDevGpsRecord records, either the stored day file of the GPSData
// directory or records rebuilt from the day's "vehicle"."drivingroute"
// documents. Request form: ".../<yyyy-mm-dd>/<device>-<anything>.dat" (or
// ".json", answered the same way, with binary records).
// Stateless; any thread of the request transport. The MongoDB client cache
// is the only shared structure it touches.
#pragma once

#include <bson/bson.h>

#include <string>
#include <vector>

#include "dataserver/core/tagDevGpsRecord.h"
#include "dataserver/httpcmds/CReplyMemoryBudget.h"

class CCancellableMongoClient;
class CHttpClientSession;
class CHttpRequest;
class CHttpResponse;

class CCustomHttpGetCmds {
 public:
  // Prepares the reply in `response` (and, for records rebuilt from MongoDB,
  // the body in the session): a file reply of the stored day file, an
  // attachment of rebuilt records, 400 for a malformed path or a stored file
  // that is not whole records (by the size of the opened file, which the
  // file reply then streams from the session), 503 when no descriptor is
  // left to open it or the memory of rebuilt replies cannot take the day
  // (the session's reply hold), 404 when there is nothing. A request for
  // another extension, or whose date and file would leave the GPSData
  // directory, gets no reply. Gives 1.
  static int DoCmds(CHttpClientSession* session, CHttpRequest* request, CHttpResponse* response);

  // The device's records of the day in time order, one per second (the
  // first of several documents of one second), at most as many as were
  // counted; empty when there are none or MongoDB cannot be reached. With
  // `own`, the query runs on that client (closed at the end) instead of one
  // of the manager's cache, and its cancel ends it. With `hold`, the memory
  // of the reply is taken into it after the count, before the documents are
  // read (for as many records as the count allows, given back down to what
  // came): false, and nothing read, when the budget refuses it.
  static bool QueryAlarm(const std::wstring& date, const std::wstring& devNo,
                         std::vector<unsigned char>& records,
                         CCancellableMongoClient* own = nullptr,
                         CReplyMemoryBudget::Hold* hold = nullptr);

  // One "drivingroute" document to one record (see the source for the keys).
  static void DecodeRouteDocument(const bson_t* document, tagDevGpsRecord* record);

  // True when the day path built from `date` and `file` stays inside the
  // GPSData directory: no control character (NUL included), no ".." and no
  // character that Windows refuses in a name (":" above all, which would
  // make a drive of a segment) in either, so that nothing can lead elsewhere.
  static bool IsDayPathContained(const std::wstring& date, const std::wstring& file);

  // The date and file segments of a request path (the file after the last
  // "/", a date of exactly 10 characters between the last two); false when
  // either is missing.
  static bool SplitDayPath(const std::wstring& path, std::wstring& date, std::wstring& file);

  // The stored day file of `date` and `file` in the GPSData directory when it
  // is a regular file; empty otherwise, and always while the GPSData
  // directory is unknown (an empty path would make the day path relative or
  // rooted anywhere).
  static std::wstring FindDayFile(const std::wstring& date, const std::wstring& file);

  // True when DoCmds would answer the request with records rebuilt from
  // MongoDB: a well-formed ".dat" or ".json" path that stays inside the
  // GPSData directory and names no stored file. The request transport runs
  // such requests on threads of their own.
  static bool NeedsQuery(const CHttpRequest& request);
};
