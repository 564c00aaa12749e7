/*
 * Checks Base64Encode against the standard vectors and on bytes that reach the last alphabet
 * characters, including "=" padding.
 */
#include "framework/Base64.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(Base64Test, StandardVectors) {
  struct Case {
    const char* input;
    const char* encoded;
  };
  const Case cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                        {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                        {"foobar", "Zm9vYmFy"}};
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(reinterpret_cast<const unsigned char*>(c.input), std::strlen(c.input)),
              c.encoded)
        << c.input;
  }
}

TEST(Base64Test, HighBytesUseTheLastAlphabetCharacters) {
  // 0xFB 0xFF 0xBF split into 6-bit groups 62, 63, 62, 63, giving "+/+/"; the lone 0x00 then
  // encodes as "AA==".
  const unsigned char bytes[] = {0xFB, 0xFF, 0xBF, 0x00};
  EXPECT_EQ(Base64Encode(bytes, 3), "+/+/");
  EXPECT_EQ(Base64Encode(bytes, 4), "+/+/AA==");
}

}  // namespace
