/*
 * Buffers input into 64-byte blocks and compresses each full block; Final pads once and caches, so
 * repeated Final calls return the same words, while Update after Final corrupts the state until
 * Reset.
 */
#include "SHA1.h"

#include <cstring>

namespace {
// Used with 1, 5 and 30 bits.
uint32_t RotateLeft(uint32_t value, int bits) { return (value << bits) | (value >> (32 - bits)); }
}  // namespace

SHA1::SHA1() { Reset(); }

void SHA1::Reset() {
  // Reset also clears the length, block and flags, so one object can hash several messages in
  // turn.
  m_hash[0] = 0x67452301;
  m_hash[1] = 0xEFCDAB89;
  m_hash[2] = 0x98BADCFE;
  m_hash[3] = 0x10325476;
  m_hash[4] = 0xC3D2E1F0;
  m_lengthLow = 0;
  m_lengthHigh = 0;
  std::memset(m_block, 0, sizeof(m_block));
  m_blockIndex = 0;
  m_computed = false;
  m_corrupted = false;
}

void SHA1::Update(const unsigned char* bytes, unsigned int length) {
  if (length == 0) return;
  if (m_computed || m_corrupted) {
    m_corrupted = true;
    return;
  }
  for (unsigned int i = 0; i < length; ++i) {
    m_block[m_blockIndex++] = bytes[i];
    // The length is counted in bits over two words; when the low word wraps to 0 the high word
    // carries.
    m_lengthLow += 8;
    if (m_lengthLow == 0) {
      ++m_lengthHigh;
      if (m_lengthHigh == 0) {
        m_corrupted = true;  // 2^64 bits or more
        return;
      }
    }
    if (m_blockIndex == 64) Transform();
  }
}

void SHA1::Update(char character) {
  const unsigned char byte = static_cast<unsigned char>(character);
  Update(&byte, 1);
}

void SHA1::Update(const char* text) {
  Update(reinterpret_cast<const unsigned char*>(text),
         static_cast<unsigned int>(std::strlen(text)));
}

bool SHA1::Final(uint32_t digest[5]) {
  if (m_corrupted) return false;
  if (!m_computed) {
    Pad();
    m_computed = true;
  }
  for (int i = 0; i < 5; ++i) digest[i] = m_hash[i];
  return true;
}

void SHA1::Transform() {
  static const uint32_t kConstants[4] = {0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xCA62C1D6};
  uint32_t words[80];
  // Block bytes are read as big-endian words, then expanded to 80 words.
  for (int t = 0; t < 16; ++t) {
    words[t] = (static_cast<uint32_t>(m_block[t * 4]) << 24) |
               (static_cast<uint32_t>(m_block[t * 4 + 1]) << 16) |
               (static_cast<uint32_t>(m_block[t * 4 + 2]) << 8) | m_block[t * 4 + 3];
  }
  for (int t = 16; t < 80; ++t)
    words[t] = RotateLeft(words[t - 3] ^ words[t - 8] ^ words[t - 14] ^ words[t - 16], 1);

  uint32_t a = m_hash[0], b = m_hash[1], c = m_hash[2], d = m_hash[3], e = m_hash[4];
  // Four groups of 20 rounds, each with its own function and kConstants[t / 20]; rounds 40 to 59
  // use the majority function.
  for (int t = 0; t < 80; ++t) {
    uint32_t f;
    if (t < 20) {
      f = (b & c) | (~b & d);
    } else if (t < 40 || t >= 60) {
      f = b ^ c ^ d;
    } else {
      f = (b & c) | (b & d) | (c & d);
    }
    const uint32_t temp = RotateLeft(a, 5) + f + e + words[t] + kConstants[t / 20];
    e = d;
    d = c;
    c = RotateLeft(b, 30);
    b = a;
    a = temp;
  }
  m_hash[0] += a;
  m_hash[1] += b;
  m_hash[2] += c;
  m_hash[3] += d;
  m_hash[4] += e;
  m_blockIndex = 0;
}

void SHA1::Pad() {
  // 0x80, zeros up to byte 56 of a block, then the 64-bit big-endian length.
  m_block[m_blockIndex++] = 0x80;
  // With 56 or more bytes already in the block, the 8 length bytes no longer fit after 0x80: 56
  // bytes leave index 57, so the block is zero-filled and compressed and the length goes into a
  // fresh one.
  if (m_blockIndex > 56) {
    while (m_blockIndex < 64) m_block[m_blockIndex++] = 0;
    Transform();
  }
  while (m_blockIndex < 56) m_block[m_blockIndex++] = 0;
  for (int i = 0; i < 4; ++i) {
    m_block[56 + i] = static_cast<unsigned char>(m_lengthHigh >> (24 - 8 * i));
    m_block[60 + i] = static_cast<unsigned char>(m_lengthLow >> (24 - 8 * i));
  }
  Transform();
}
