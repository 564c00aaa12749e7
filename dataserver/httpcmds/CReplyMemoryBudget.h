// The bytes that reply bodies held in memory (records rebuilt from MongoDB)
// may take at once, across the process, and what one client address may
// take of them. A rebuild takes its bytes for its client's address before
// it reads the documents (as many as the day's count allows) and gives them
// back when its body is freed, after its client has read it or gone. A body
// that does not fit is not built, and its request is answered 503, so that
// many slow readers of large rebuilt days cannot take the machine's memory,
// nor the clients of a few addresses all of it: one address holds at most
// a SHARE_PARTS-th of the limit, and the last SHARE_PARTS-th is kept for
// the first replies of addresses that hold nothing yet, so that a client
// asking for one day at a time is served beside the clients of a few
// addresses. The clients of many addresses can still use up the kept part
// with their first replies; held bytes are never taken back to make room.
// Thread-safe.
#pragma once

#include <cstddef>
#include <string>

class CReplyMemoryBudget {
 public:
  static constexpr size_t LIMIT = size_t{128} << 20;
  // One address's share, and the part kept for addresses that hold nothing:
  // the limit divided by this, each.
  static constexpr size_t SHARE_PARTS = 4;

  // Bytes held for one client address (its key, CHttpAdmission::AddressKey;
  // empty when unknown), given back as the hold shrinks, and when it is
  // destroyed. Movable (what is moved from holds nothing and has no key);
  // one thread at a time.
  class Hold {
   public:
    explicit Hold(std::string key = std::string()) : m_strKey(std::move(key)) {}
    ~Hold() { ShrinkTo(0); }
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    // Takes `bytes` more; false, and nothing taken, when they would pass the
    // limit or the address's share, or reach into the part kept for others
    // while the address holds bytes already.
    bool Grow(size_t bytes);
    // Gives back what is held beyond `bytes`.
    void ShrinkTo(size_t bytes);
    size_t GetBytes() const { return m_nBytes; }

   private:
    std::string m_strKey;
    size_t m_nBytes = 0;
  };

  // Bytes held across the process.
  static size_t GetInUse();
  // Another limit for tests (the share and the part kept follow it); 0
  // restores LIMIT.
  static void SetLimitForTests(size_t bytes);

 private:
  static bool Take(const std::string& key, size_t bytes);
  static void Give(const std::string& key, size_t bytes);
};
