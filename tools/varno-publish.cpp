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
#include <dlfcn.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "libs/varno/Varno.h"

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

std::string LibraryPath() {
  if (const char* path = std::getenv("VARNO_LIB"); path != nullptr && *path != '\0') return path;
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return (error ? std::filesystem::path(VARNO_LIBRARY_NAME) : self.parent_path() / VARNO_LIBRARY_NAME).string();
}

template <typename Fn>
Fn Entry(void* module, const char* name) {
  return reinterpret_cast<Fn>(dlsym(module, name));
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
  if (message.size() > static_cast<size_t>(INT_MAX)) {
    std::fprintf(stderr, "varno-publish: message too long\n");
    return 1;
  }

  const std::string library = LibraryPath();
  void* module = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "varno-publish: cannot load %s: %s\n", library.c_str(), dlerror());
    return 1;
  }
  const auto init = Entry<PFN_VARNO_Init>(module, "VARNO_Init");
  const auto release = Entry<PFN_VARNO_Free>(module, "VARNO_Free");
  const auto start = Entry<PFN_VARNO_StartEx>(module, "VARNO_StartEx");
  const auto publish = Entry<PFN_VARNO_PublishBin>(module, "VARNO_PublishBin");
  const auto stop = Entry<PFN_VARNO_Stop>(module, "VARNO_Stop");
  if (!init || !release || !start || !publish || !stop) {
    std::fprintf(stderr, "varno-publish: %s lacks a VARNO_ entry point\n", library.c_str());
    dlclose(module);
    return 1;
  }

  init();
  const char* password = std::getenv("VARNO_PASSWORD");
  void* handle = nullptr;
  int result = start(host.c_str(), static_cast<int>(port), password != nullptr ? password : "", 0, &handle);
  if (result != 0) {
    std::fprintf(stderr, "varno-publish: cannot connect to %s:%ld\n", host.c_str(), port);
  } else {
    result = publish(handle, channel.c_str(), message.data(), static_cast<int>(message.size()));
    if (result != 0)
      std::fprintf(stderr, "varno-publish: PUBLISH on %s failed\n", channel.c_str());
    else
      std::printf("published %zu bytes on %s\n", message.size(), channel.c_str());
  }
  if (handle != nullptr) stop(handle);
  release();
  dlclose(module);
  return result == 0 ? 0 : 1;
}
