/*
 * Stores request headers under upper-cased names and upper-cases the asked name too, so lookups
 * ignore case.
 */
#include "dataserver/httpcmds/CHttpRequest.h"

#include "framework/PathHelpers.h"
#include "framework/StringHelpers.h"

void CHttpRequest::SetHeader(const std::string& name, const std::string& value) {
  m_mapHeaders[ToUpperA(name)] = value;
}

std::wstring CHttpRequest::GetExtension() const { return ExtractFileExtW(m_strPath); }

std::string CHttpRequest::GetHeader(const std::string& name) const {
  const auto found = m_mapHeaders.find(ToUpperA(name));
  return found == m_mapHeaders.end() ? std::string() : found->second;
}
