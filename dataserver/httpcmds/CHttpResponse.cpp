/*
 * Builds a reply from headers that are kept in a name-sorted map. A text reply serialises its
 * status line and headers into the output. File and attachment replies only set headers, a mode
 * and the ready flag, and the transport reads these.
 */
#include "dataserver/httpcmds/CHttpResponse.h"

#include "dataserver/httpcmds/ContentTypeTable.h"
#include "framework/FileHelpers.h"

void CHttpResponse::SetHeader(const std::string& name, const std::string& value) {
  m_mapHeaders[name] = value;
}

void CHttpResponse::BuildHeaders(const std::string& body) {
  // With an empty body, any "Content-Length" already set is kept, and if none was set none is
  // written.
  if (!body.empty()) SetHeader("Content-Length", std::to_string(body.size()));
  // The map orders the names case-sensitively, so the headers are written sorted by name.
  for (const auto& header : m_mapHeaders) {
    m_strOutput += header.first;
    m_strOutput += ": ";
    m_strOutput += header.second;
    m_strOutput += "\r\n";
  }
  m_strOutput += "\r\n";
}

int CHttpResponse::SendText(const char* statusLine, const std::string& text) {
  // Overwrites any earlier output, so the status line always comes first, followed by the headers.
  m_strOutput = statusLine;
  m_strBody = text;
  BuildHeaders(text);
  m_nReady = 1;
  m_nSendMode = HTTP_SEND_TEXT;
  return 1;
}

int CHttpResponse::SendSwitchingProtocols(const std::string& text) {
  return SendText("HTTP/1.1 101 Switching Protocols\r\n", text);
}

int CHttpResponse::SendBadRequest(const std::string& text) {
  return SendText("HTTP/1.1 400 Bad Request\r\n", text);
}

int CHttpResponse::SendNotFound(const std::string& text) {
  return SendText("HTTP/1.1 404 Not Found\r\n", text);
}

int CHttpResponse::SendServiceUnavailable(const std::string& text) {
  return SendText("HTTP/1.1 503 Service Unavailable\r\n", text);
}

void CHttpResponse::SendFile(const std::wstring& path) { SendFile(path, GetFileSizeByName(path)); }

void CHttpResponse::SendFile(const std::wstring& path, uint64_t size) {
  m_strFilePath = path;
  m_nSendMode = HTTP_SEND_FILE;
  m_nReady = 1;
  // The content type is derived from the path's extension.
  SetHeader("Content-Type", GetContentType(path));
  SetHeader("Content-Length", std::to_string(size));
}

void CHttpResponse::SendAttachment(const std::string& name, uint32_t size) {
  SetHeader("Content-Disposition", "Attachment;Filename=" + name);
  // The content type comes from the file path left by an earlier SendFile, which is empty when
  // SendFile was never called.
  SetHeader("Content-Type", GetContentType(m_strFilePath));
  SetHeader("Content-Length", std::to_string(size));
  m_nReady = 1;
  m_nSendMode = HTTP_SEND_ATTACHMENT;
}
