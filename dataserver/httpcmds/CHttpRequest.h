// One parsed HTTP request as the handlers see it: the path, the request text
// quoted in a "not found" reply, the path's extension and the header map
// keyed by upper-case names. The request transport fills it; the handlers
// only read it. One request belongs to one thread at a time.
#pragma once

#include <map>
#include <string>

class CHttpRequest {
 public:
  CHttpRequest() = default;

  // Path and request text as the transport hands them over.
  void SetPath(const std::wstring& path) { m_strPath = path; }
  void SetUrl(const std::wstring& url) { m_strUrl = url; }
  // Stores the header under its upper-case name; a later value of the same
  // name replaces the earlier one.
  void SetHeader(const std::string& name, const std::string& value);

  std::wstring GetPath() const { return m_strPath; }
  std::wstring GetUrl() const { return m_strUrl; }
  // From the last "." of the path (dot included) to the end; empty without one.
  std::wstring GetExtension() const;
  // The value of the header, whatever the case of `name`; empty when absent.
  std::string GetHeader(const std::string& name) const;

 private:
  std::wstring m_strPath;
  std::wstring m_strUrl;
  std::map<std::string, std::string> m_mapHeaders;
};
