// Incremental SHA-1 digest (FIPS 180-1). Feed bytes with Update, take the five
// hash words with Final; the 20-byte digest is each word written most
// significant byte first. Input after Final (or a message of 2^64 bits or
// more) corrupts the state until Reset. One thread at a time per object.
#pragma once

#include <cstdint>

class SHA1 {
 public:
  SHA1();
  virtual ~SHA1() = default;

  void Reset();
  void Update(const unsigned char* bytes, unsigned int length);
  void Update(char character);
  // All characters up to the terminator.
  void Update(const char* text);
  // False when the state is corrupted; otherwise the five hash words.
  bool Final(uint32_t digest[5]);

 private:
  void Transform();
  void Pad();

  uint32_t m_hash[5];
  uint32_t m_lengthLow;   // message length in bits
  uint32_t m_lengthHigh;
  unsigned char m_block[64];
  int m_blockIndex;
  bool m_computed;
  bool m_corrupted;
};
