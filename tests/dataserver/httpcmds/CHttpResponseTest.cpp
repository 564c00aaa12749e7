// The reply objects the handlers fill: content types by extension, the
// header map and the serialised text replies, file and attachment replies,
// the two modes of the reply body, and the request's header lookup.
#include "dataserver/httpcmds/CHttpResponse.h"

#include <gtest/gtest.h>

#include <string>

#include "dataserver/httpcmds/CFileResponse.h"
#include "dataserver/httpcmds/CHttpRequest.h"
#include "dataserver/httpcmds/ContentTypeTable.h"
#include "tests/support/TempPlatformRoot.h"

namespace {

// Each path is paired with the type expected for it. Case is ignored, so .JPG and .M3U8 match as
// .jpg and .m3u8. A name with no known extension, no dot, or no name at all falls back to
// application/misc.
TEST(GetContentType, ByTheLowerCasedExtensionOfTheFileName) {
  const struct {
    const wchar_t* path;
    const char* type;
  } cases[] = {
      {L"C:\\www\\PHOTO.JPG", "image/jpeg"},
      {L"C:\\www\\index.htm", "text/htm"},
      {L"C:\\www\\index.html", "text/html"},
      {L"C:\\video\\part1.ts", "video/mp4"},
      {L"C:\\video\\live.M3U8", "application/x-mpegurl"},
      {L"C:\\gps\\2024-05-01\\DEV1-a.dat", "application/misc"},
      {L"C:\\www\\README", "application/misc"},
      {L"", "application/misc"},
      // The name is empty when the path ends in a backslash; the dot of a
      // directory does not count.
      {L"C:\\www\\site.html\\", "application/misc"},
      {L"C:\\www.js\\notes", "application/misc"},
  };
  // Streaming the path into the failure message shows which case failed.
  for (const auto& c : cases) EXPECT_EQ(GetContentType(c.path), c.type) << c.path;
}

TEST(CHttpResponse, TextRepliesSerialiseStatusHeadersInNameOrderAndLength) {
  CHttpResponse response;
  response.SetHeader("X-Zeta", "1");
  response.SetHeader("Content-Type", "text/plain");
  response.SetHeader("X-Zeta", "2");  // replaces, one line
  EXPECT_EQ(response.SendNotFound("File not Found"), 1);
  // Header lines come out sorted by name, and Content-Length is taken from the body: "File not
  // Found" is 14 bytes. The body is kept apart in GetBody, not appended to the output.
  EXPECT_EQ(response.GetOutput(),
            "HTTP/1.1 404 Not Found\r\n"
            "Content-Length: 14\r\n"
            "Content-Type: text/plain\r\n"
            "X-Zeta: 2\r\n"
            "\r\n");
  EXPECT_EQ(response.GetBody(), "File not Found");
  EXPECT_EQ(response.IsReady(), 1);
  EXPECT_EQ(response.GetSendMode(), HTTP_SEND_TEXT);

  // A later reply replaces the output; the headers set before stay.
  EXPECT_EQ(response.SendBadRequest("Url format eroor"), 1);
  // "Url format eroor" is 16 bytes, so only the status line and the length differ from the 404.
  EXPECT_EQ(response.GetOutput(),
            "HTTP/1.1 400 Bad Request\r\n"
            "Content-Length: 16\r\n"
            "Content-Type: text/plain\r\n"
            "X-Zeta: 2\r\n"
            "\r\n");

  CHttpResponse upgrade;
  upgrade.SetHeader("Upgrade", "websocket");
  upgrade.SetHeader("Connection", "Upgrade");
  upgrade.SetHeader("Sec-WebSocket-Accept", "x");
  upgrade.SendSwitchingProtocols("");
  // The body is empty here and no Content-Length line appears; the three headers still come out in
  // name order.
  EXPECT_EQ(upgrade.GetOutput(),
            "HTTP/1.1 101 Switching Protocols\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Accept: x\r\n"
            "Upgrade: websocket\r\n"
            "\r\n");
}

TEST(CHttpResponse, FileAndAttachmentRepliesSetTypeAndLengthWithoutOutput) {
  TempPlatformRoot root;
  // The file written under drives/c is the one the path C:\www\site.HTML names, so its 1234 bytes
  // become the length.
  root.WriteFile("drives/c/www/site.HTML", std::string(1234, 'x'));

  CHttpResponse file;
  file.SendFile(L"C:\\www\\site.HTML");
  EXPECT_EQ(file.GetSendMode(), HTTP_SEND_FILE);
  EXPECT_EQ(file.IsReady(), 1);
  EXPECT_EQ(file.GetFilePath(), L"C:\\www\\site.HTML");
  EXPECT_EQ(file.GetHeaders().at("Content-Type"), "text/html");
  EXPECT_EQ(file.GetHeaders().at("Content-Length"), "1234");
  // File and attachment replies carry only headers; the body is sent later according to the send
  // mode, so the output stays empty.
  EXPECT_EQ(file.GetOutput(), "");

  CHttpResponse missing;
  missing.SendFile(L"C:\\www\\missing.png");
  EXPECT_EQ(missing.GetHeaders().at("Content-Type"), "image/png");
  // A missing file still gets its type from the extension, and its length is 0.
  EXPECT_EQ(missing.GetHeaders().at("Content-Length"), "0");

  CHttpResponse attachment;
  // The given size becomes Content-Length as text, and the name goes into Content-Disposition. A
  // .json name falls back to application/misc.
  attachment.SendAttachment("DEV1-a.json", 144);
  EXPECT_EQ(attachment.GetSendMode(), HTTP_SEND_ATTACHMENT);
  EXPECT_EQ(attachment.IsReady(), 1);
  EXPECT_EQ(attachment.GetHeaders(),
            (std::map<std::string, std::string>{
                {"Content-Disposition", "Attachment;Filename=DEV1-a.json"},
                {"Content-Length", "144"},
                {"Content-Type", "application/misc"}}));
  EXPECT_EQ(attachment.GetOutput(), "");
}

TEST(CFileResponse, MemoryModeReadsTheCopyInPieces) {
  const unsigned char bytes[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  CFileResponse body(bytes, sizeof(bytes));
  EXPECT_EQ(body.GetFileName(), L"");
  EXPECT_EQ(body.Open(), 1);
  unsigned char piece[4] = {};
  std::vector<uint32_t> counts;
  std::string read;
  for (int i = 0; i < 4; ++i) {
    const uint32_t count = body.Read(piece, 4);
    counts.push_back(count);
    read.append(reinterpret_cast<char*>(piece), count);
  }
  // Ten bytes read in pieces of 4 give 4, 4, then the 2 left, then 0 once the copy is used up.
  EXPECT_EQ(counts, (std::vector<uint32_t>{4, 4, 2, 0}));
  EXPECT_EQ(read, std::string(reinterpret_cast<const char*>(bytes), sizeof(bytes)));
  body.Close();
  // After Close a read gives 0 rather than the bytes again.
  EXPECT_EQ(body.Read(piece, 4), 0u);
}

TEST(CFileResponse, FileModeReadsTheFileAndAMissingFileDoesNotOpen) {
  TempPlatformRoot root;
  root.WriteFile("drives/c/gps/day.dat", "0123456789");
  CFileResponse body(L"C:\\gps\\day.dat");
  EXPECT_EQ(body.GetFileName(), L"C:\\gps\\day.dat");
  unsigned char buffer[16] = {};
  // In file mode a read before Open gives nothing.
  EXPECT_EQ(body.Read(buffer, 16), 0u);  // not open yet
  ASSERT_EQ(body.Open(), 1);
  EXPECT_EQ(body.Read(buffer, 16), 10u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 10), "0123456789");

  CFileResponse missing(L"C:\\gps\\none.dat");
  // A missing file fails to open (0), and reads from it stay at 0.
  EXPECT_EQ(missing.Open(), 0);
  EXPECT_EQ(missing.Read(buffer, 16), 0u);
}

TEST(CHttpRequest, HeadersAreFoundWhateverTheCaseAndTheExtensionIsFromTheLastDot) {
  CHttpRequest request;
  request.SetHeader("Sec-WebSocket-Key", "abc");
  request.SetHeader("upgrade", "WebSocket");
  request.SetPath(L"/gps/2024-05-01/DEV1-a.b.json");
  // Lookup ignores case both ways: stored as "upgrade", found as "Upgrade", and the reverse. A
  // header never set gives an empty string.
  EXPECT_EQ(request.GetHeader("SEC-WEBSOCKET-KEY"), "abc");
  EXPECT_EQ(request.GetHeader("Upgrade"), "WebSocket");
  EXPECT_EQ(request.GetHeader("Host"), "");
  // Only the text from the last dot on, dot included, is the extension: "DEV1-a.b.json" gives
  // ".json".
  EXPECT_EQ(request.GetExtension(), L".json");
}

}  // namespace
