/*
 * Checks the SHA1 class against published digest vectors. It feeds data through Update in bytes,
 * single characters or text, reads the five digest words with Final, and shows that an Update
 * after Final spoils the state until Reset.
 */
#include "framework/SHA1.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Each word becomes 8 uppercase hex digits. snprintf writes 9 characters including the NUL, so the
// last word's NUL lands in text[40] and each earlier NUL is overwritten by the next word.
std::string Hex(const uint32_t digest[5]) {
  char text[41];
  for (int i = 0; i < 5; ++i) std::snprintf(text + i * 8, 9, "%08X", digest[i]);
  return text;
}

TEST(SHA1Test, StandardVectors) {
  struct Case {
    std::string message;
    int repeat;
    const char* digest;
  };
  // The million-'a' vector is fed as a million one-byte Updates, which checks that block
  // boundaries are crossed correctly.
  const Case cases[] = {
      {"abc", 1, "A9993E364706816ABA3E25717850C26C9CD0D89D"},
      {"", 1, "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
       "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
      {"a", 1000000, "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    SHA1 sha;
    for (int i = 0; i < c.repeat; ++i) {
      sha.Update(reinterpret_cast<const unsigned char*>(c.message.data()),
                 static_cast<unsigned int>(c.message.size()));
    }
    uint32_t digest[5];
    ASSERT_TRUE(sha.Final(digest));
    EXPECT_EQ(Hex(digest), c.digest);
    // Final again gives the same words without padding twice.
    ASSERT_TRUE(sha.Final(digest));
    EXPECT_EQ(Hex(digest), c.digest);
  }
}

// Updating with 'a' and then "bc" must give the same digest as the three raw bytes, so the text
// forms add no terminator or length of their own.
TEST(SHA1Test, CharacterAndTextFormsFeedTheSamePath) {
  SHA1 bytes;
  bytes.Update(reinterpret_cast<const unsigned char*>("abc"), 3);
  SHA1 pieces;
  pieces.Update('a');
  pieces.Update("bc");
  uint32_t expected[5];
  uint32_t digest[5];
  ASSERT_TRUE(bytes.Final(expected));
  ASSERT_TRUE(pieces.Final(digest));
  EXPECT_EQ(Hex(digest), Hex(expected));
}

// After Final, adding one or more bytes makes every later Final return false. An empty Update adds
// nothing and does no harm, and Reset starts a fresh hash.
TEST(SHA1Test, UpdateAfterFinalCorruptsUntilReset) {
  SHA1 sha;
  sha.Update("abc");
  uint32_t digest[5];
  ASSERT_TRUE(sha.Final(digest));
  sha.Update("");  // nothing to add: no harm
  EXPECT_TRUE(sha.Final(digest));
  sha.Update('d');
  EXPECT_FALSE(sha.Final(digest));
  sha.Update("e");
  EXPECT_FALSE(sha.Final(digest));
  sha.Reset();
  sha.Update("abc");
  ASSERT_TRUE(sha.Final(digest));
  EXPECT_EQ(Hex(digest), "A9993E364706816ABA3E25717850C26C9CD0D89D");
}

}  // namespace
