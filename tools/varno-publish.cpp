// varno-publish: publishes one binary message on a Redis channel through
// libvarno, e.g. a test packet into the gateway channel "GW_NOTIFY_":
//
//   varno-publish <host> <port> <channel> <hex-bytes | @file>
//
// The message is given as hex digits (blanks between them are ignored) or, after
// "@", as the path of a file whose bytes are sent as they stand. libvarno.so is
// loaded from beside this program, or from the path in $VARNO_LIB; the Redis
// password, when the server needs one, comes from $VARNO_PASSWORD (kept off the
// command line, where other users could read it). Exit status: 0 published,
// 1 failed, 2 bad usage.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "tools/VarnoPublisher.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: varno-publish <host> <port> <channel> <hex-bytes | @file>\n"
               "  VARNO_LIB       path of libvarno.so (default: beside this program)\n"
               "  VARNO_PASSWORD  Redis password (default: none)\n");
  return 2;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseHex(const std::string& text, std::string* bytes) {
  int high = -1;
  for (const char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    const int value = HexValue(c);
    if (value < 0) return false;
    if (high < 0) {
      high = value;
    } else {
      bytes->push_back(static_cast<char>(high * 16 + value));
      high = -1;
    }
  }
  return high < 0;  // an odd digit count is a typing error
}

bool ReadFile(const std::string& path, std::string* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return Usage();
  const std::string host = argv[1];
  char* end = nullptr;
  const long port = std::strtol(argv[2], &end, 10);
  if (*argv[2] == '\0' || *end != '\0' || port <= 0 || port > 65535) return Usage();
  const std::string channel = argv[3];
  const std::string source = argv[4];

  std::string message;
  if (!source.empty() && source[0] == '@') {
    if (!ReadFile(source.substr(1), &message)) {
      std::fprintf(stderr, "varno-publish: cannot read %s\n", source.c_str() + 1);
      return 1;
    }
  } else if (!ParseHex(source, &message)) {
    std::fprintf(stderr, "varno-publish: not an even number of hex digits: %s\n", source.c_str());
    return 2;
  }

  const char* password = std::getenv("VARNO_PASSWORD");
  VarnoPublisher publisher;
  if (!publisher.Connect(host, static_cast<int>(port), password != nullptr ? password : "") ||
      !publisher.Publish(channel, message)) {
    std::fprintf(stderr, "varno-publish: %s\n", publisher.Error().c_str());
    return 1;
  }
  std::printf("published %zu bytes on %s\n", message.size(), channel.c_str());
  return 0;
}
