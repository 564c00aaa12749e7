// The reply to one HTTP request as the handlers prepare it: a text reply
// (status line and headers serialised into the output, then the body), a
// file reply, or an attachment whose body the session holds. Every Send
// operation marks the reply ready; the request transport then sends it by
// its send mode. One response belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <string>

// How the transport sends a ready reply.
enum HttpSendMode : int32_t {
  HTTP_SEND_TEXT = 0,        // the output, then the body
  HTTP_SEND_FILE = 2,        // status line, headers, the bytes of the file path
  HTTP_SEND_ATTACHMENT = 4,  // status line, headers, the session's reply body
};

class CHttpResponse {
 public:
  CHttpResponse() = default;

  // Sets the header; a later value of the same name replaces the earlier one.
  void SetHeader(const std::string& name, const std::string& value);
  // Sets "Content-Length" to the body's length when the body is not empty,
  // then appends every header in name order ("name: value\r\n") and one
  // more "\r\n" to the output.
  void BuildHeaders(const std::string& body);

  // Text replies: the output becomes the status line and the headers, the
  // body `text`. Each gives 1.
  int SendSwitchingProtocols(const std::string& text);
  int SendBadRequest(const std::string& text);
  int SendNotFound(const std::string& text);
  int SendServiceUnavailable(const std::string& text);
  // A file reply of the file at the (Windows-form) path, with its content
  // type and size ("Content-Length" 0 when it cannot be opened).
  void SendFile(const std::wstring& path);
  // The same with the size known already (from the opened file).
  void SendFile(const std::wstring& path, uint64_t size);
  // An attachment named `name` of `size` bytes; the body is the session's.
  void SendAttachment(const std::string& name, uint32_t size);

  const std::string& GetBody() const { return m_strBody; }
  const std::map<std::string, std::string>& GetHeaders() const { return m_mapHeaders; }
  int32_t IsReady() const { return m_nReady; }
  const std::string& GetOutput() const { return m_strOutput; }
  int32_t GetSendMode() const { return m_nSendMode; }
  const std::wstring& GetFilePath() const { return m_strFilePath; }

 private:
  int SendText(const char* statusLine, const std::string& text);

  std::string m_strBody;
  std::map<std::string, std::string> m_mapHeaders;
  int32_t m_nReady = 0;
  std::string m_strOutput;
  int32_t m_nSendMode = HTTP_SEND_TEXT;
  std::wstring m_strFilePath;
};
