// Fuzzes what the HTTP request handling parses: the request path as the
// transport decodes it ("%XX" escapes, control characters, UTF-8), the
// header map, the websocket handshake, and the custom GET commands' path
// rule and day-path containment check against a GPSData directory that
// holds a day file (and, above it, day files that no request may reach).
//
// Input: the request path as received on the first line, then one header
// per line ("Name: value"). A request whose day path would leave the GPSData
// directory must get no reply at all, whether or not a file is there, and a
// file reply must name a file inside it; anything else aborts. A websocket
// upgrade is answered whatever its path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "bench/fuzz/FuzzRoot.h"
#include "dataserver/core/tagDevGpsRecord.h"
#include "dataserver/httpcmds/CHttpClientSession.h"
#include "dataserver/httpcmds/CHttpRequest.h"
#include "dataserver/httpcmds/CHttpResponse.h"
#include "dataserver/httpcmds/CHttpTransport.h"
#include "dataserver/httpcmds/HttpCmdHandlers.h"
#include "framework/StringHelpers.h"
#include "platform/TextConvert.h"
#include "platform/WinPath.h"

namespace fs = std::filesystem;

namespace {

fs::path g_gpsData;
std::wstring g_gpsDataW;  // Windows form, with its backslash

// Ten records of a day, as the day files hold them.
void PlantDayFile(const fs::path& directory, const std::string& name) {
  fs::create_directories(directory);
  std::ofstream(directory / name, std::ios::binary) << std::string(10 * tagDevGpsRecord::SIZE, 'Z');
}

bool Inside(const fs::path& path, const fs::path& directory) {
  // A name too long for the file system is judged by its text.
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(path, error);
  if (error) resolved = path.lexically_normal();
  const fs::path relative = resolved.lexically_relative(directory);
  return !relative.empty() && *relative.begin() != "..";
}

// The day path (below GPSData, Windows form) that a request path names by
// the rule of the custom GET commands, worked out here on its own: the file
// after the last "/", the 10 characters between the last two "/" as the
// date. Empty when the path has no such form.
std::wstring NamedDayPath(const std::wstring& path) {
  const size_t last = path.rfind(L'/');
  if (last == std::wstring::npos || last == 0) return std::wstring();
  const size_t before = path.rfind(L'/', last - 1);
  if (before == std::wstring::npos || before == 0 || last - before != 11) return std::wstring();
  return path.substr(before + 1, 10) + L"\\" + path.substr(last + 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzRoot& root = FuzzRoot::Instance(0);
  g_gpsDataW = root.GpsDataDir();
  g_gpsData = fs::canonical(platform::ToNativePath(g_gpsDataW));
  PlantDayFile(g_gpsData / "2024-03-05", "50010001-1.dat");
  // Outside: one and two steps above the day directory's parent.
  PlantDayFile(g_gpsData.parent_path(), "50010001-1.dat");
  PlantDayFile(g_gpsData.parent_path() / "TraceData" / "2024-03-05", "50010001-1.dat");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  size_t end = input.find('\n');
  // The library hands over a NUL-terminated path of at most the transport's
  // limit.
  const std::string url = input.substr(0, end).c_str();
  if (url.size() > CHttpTransport::MAX_PATH_BYTES) return 0;
  std::wstring path;
  if (!CHttpTransport::DecodePath(url.c_str(), path)) return 0;

  CHttpRequest request;
  request.SetPath(path);
  request.SetUrl(platform::WideFromUtf8(url));
  while (end != std::string::npos) {
    const size_t start = end + 1;
    end = input.find('\n', start);
    const std::string line = input.substr(start, end == std::string::npos ? end : end - start);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const size_t value = line.find_first_not_of(' ', colon + 1);
    request.SetHeader(line.substr(0, colon).c_str(),
                      value == std::string::npos ? "" : line.substr(value).c_str());
  }

  CHttpClientSession session(-1, false);
  CHttpResponse response;
  HttpCmdHandlerTable[0].handler(&session, &request, &response);
  // A websocket upgrade is answered whatever its path.
  const bool upgrade = ToLowerA(request.GetHeader("UPGRADE")) == "websocket";
  const std::wstring named = NamedDayPath(path);
  if (!upgrade && !named.empty() && response.IsReady() &&
      !Inside(platform::ToNativePath(g_gpsDataW + named), g_gpsData))
    std::abort();
  if (response.GetSendMode() == HTTP_SEND_FILE &&
      !Inside(platform::ToNativePath(response.GetFilePath()), g_gpsData))
    std::abort();
  return 0;
}
