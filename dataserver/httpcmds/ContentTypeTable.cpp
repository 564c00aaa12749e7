/*
 * Maps a path to a MIME type by comparing the lower-cased extension of its file name with each
 * table row in turn, falling back to "application/misc".
 */
#include "dataserver/httpcmds/ContentTypeTable.h"

#include "framework/PathHelpers.h"
#include "framework/StringHelpers.h"

const tagContentType ContentTypeTable[16] = {
    {L".html", "text/html"},
    {L".js", "text/javascript"},
    {L".txt", "text/plain"},
    {L".c", "text/plain"},
    {L".h", "text/plain"},
    {L".htm", "text/htm"},
    {L".css", "text/css"},
    {L".gif", "image/gif"},
    {L".jpg", "image/jpeg"},
    {L".jpeg", "image/jpeg"},
    {L".png", "image/png"},
    {L".pdf", "application/pdf"},
    {L".ps", "application/postscript"},
    {L".m3u8", "application/x-mpegurl"},
    {L".flv", "video/x-flv"},
    {L".ts", "video/mp4"},
};

std::string GetContentType(const std::wstring& path) {
  // Lower-casing lets "dir\Movie.TS" give ".ts" and so "video/mp4".
  const std::wstring extension = ToLowerW(ExtractFileExtW(ExtractFileNameW(path)));
  for (const tagContentType& row : ContentTypeTable) {
    if (extension == row.extension) return row.contentType;
  }
  return "application/misc";
}
