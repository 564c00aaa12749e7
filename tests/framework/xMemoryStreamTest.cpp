/*
 * Tests a page-backed memory stream behind the IStream interface. Writes commit memory a page at a
 * time inside a reserved region and move to a larger reservation when they outgrow it. Reads and
 * seeks stay within the written length, SetSize changes committed memory apart from the contents,
 * and LoadFile fills the stream from a file. The fixture builds one stream with an initial size of
 * 0 and a step of 4096, and turns injected memory failures off after each test.
 */
#include "framework/xMemoryStream.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/PageMemory.h"
#include "platform/WinPath.h"
#include "tests/support/TempDir.h"

namespace {

// Size and Move fill QuadPart, so a test can pass plain numbers where Seek, SetSize and the region
// calls take ULARGE_INTEGER or LARGE_INTEGER.
ULARGE_INTEGER Size(uint64_t value) {
  ULARGE_INTEGER size;
  size.QuadPart = value;
  return size;
}

LARGE_INTEGER Move(int64_t value) {
  LARGE_INTEGER move;
  move.QuadPart = value;
  return move;
}

class xMemoryStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every committed and reserved count below is worked out for 4096-byte pages, so other page
    // sizes skip rather than fail.
    if (platform::PageSize() != 4096) GTEST_SKIP() << "page size " << platform::PageSize();
  }
  // Without this reset, a test that switched failures on would make the allocations of every later
  // test fail.
  void TearDown() override { platform::SetMemoryFailureForTests(false); }

  // A stream created as the data server does.
  xMemoryStream m_stream{0, 4096, nullptr};
};

TEST_F(xMemoryStreamTest, WriteGrowsPagewiseAndReadStopsAtTheEnd) {
  ULONG count = 99;
  char byte;
  // count starts at 99, so a Read that left it alone would show; at the end Read answers S_FALSE
  // with 0 bytes.
  EXPECT_EQ(m_stream.Read(&byte, 1, &count), S_FALSE);
  EXPECT_EQ(count, 0u);

  ASSERT_EQ(m_stream.Write("0123456789", 10, &count), S_OK);
  EXPECT_EQ(count, 10u);
  // The 10 bytes need one committed page, while the reservation made with step 4096 spans two.
  EXPECT_EQ(m_stream.GetReservedPages(), 2u);
  EXPECT_EQ(m_stream.GetCommittedSize(), 4096u);
  EXPECT_EQ(m_stream.GetLength(), 10u);
  EXPECT_EQ(m_stream.GetPosition(), 10u);

  count = 99;
  EXPECT_EQ(m_stream.Read(&byte, 1, &count), S_FALSE);
  EXPECT_EQ(count, 0u);

  m_stream.Rewind();
  char text[16] = {};
  ASSERT_EQ(m_stream.Read(text, sizeof(text), &count), S_OK);
  EXPECT_EQ(count, 10u);
  EXPECT_EQ(std::string(text, 10), "0123456789");

  // Growing past the reservation moves the contents into a new region.
  std::vector<char> big(3 * 4096, 'x');
  ASSERT_EQ(m_stream.Write(big.data(), static_cast<ULONG>(big.size()), nullptr), S_OK);
  // The stream grows from 10 bytes to 10 + 12288 = 12298 bytes, which needs four pages (16384);
  // that exceeds the two reserved, so a five-page region is taken and the old bytes must be
  // carried into it.
  EXPECT_EQ(m_stream.GetCommittedSize(), 4u * 4096);
  EXPECT_EQ(m_stream.GetReservedPages(), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m_stream.GetBuffer()), 10), "0123456789");

  // A null buffer is refused with STG_E_INVALIDPOINTER.
  EXPECT_EQ(m_stream.Read(nullptr, 1, &count), STG_E_INVALIDPOINTER);
  EXPECT_EQ(m_stream.Write(nullptr, 1, &count), STG_E_INVALIDPOINTER);
}

TEST_F(xMemoryStreamTest, SeekStaysWithinTheContents) {
  ASSERT_EQ(m_stream.Write("0123456789", 10, nullptr), S_OK);
  struct Case {
    DWORD origin;
    int64_t move;
    uint64_t start;
    uint64_t expected;
  };
  // Each case first seeks to start, then moves from origin; the results stay in [0, 10]. For
  // example CUR 9 from 5 would be 14 and ends at 10, SET -1 ends at 10, and the INT64 extremes
  // must not wrap around.
  const Case cases[] = {
      {STREAM_SEEK_SET, 4, 0, 4},     {STREAM_SEEK_SET, 50, 0, 10}, {STREAM_SEEK_SET, -1, 0, 10},
      {STREAM_SEEK_CUR, 3, 5, 8},     {STREAM_SEEK_CUR, 9, 5, 10},  {STREAM_SEEK_CUR, -1000, 5, 0},
      {STREAM_SEEK_END, -4, 0, 6},    {STREAM_SEEK_END, 7, 0, 10},  {STREAM_SEEK_END, -11, 0, 0},
      {STREAM_SEEK_CUR, INT64_MAX, 5, 10}, {STREAM_SEEK_CUR, INT64_MIN, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.origin << " " << c.move);
    ASSERT_EQ(m_stream.Seek(Move(static_cast<int64_t>(c.start)), STREAM_SEEK_SET, nullptr), S_OK);
    ULARGE_INTEGER position = Size(99);
    ASSERT_EQ(m_stream.Seek(Move(c.move), c.origin, &position), S_OK);
    EXPECT_EQ(position.QuadPart, c.expected);
    EXPECT_EQ(m_stream.GetPosition(), c.expected);
  }
  ULARGE_INTEGER position = Size(99);
  // 3 is none of the three STREAM_SEEK origins, so the call fails and position keeps its 99.
  EXPECT_EQ(m_stream.Seek(Move(1), 3, &position), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(position.QuadPart, 99u);
}

TEST_F(xMemoryStreamTest, SetSizeCommitsAndShrinksWholePages) {
  // 5000 bytes round up to two pages (8192), but the length stays 0 because SetSize only commits
  // memory.
  ASSERT_EQ(m_stream.SetSize(Size(5000)), S_OK);
  EXPECT_EQ(m_stream.GetCommittedSize(), 8192u);
  EXPECT_EQ(m_stream.GetLength(), 0u);  // memory only, not contents

  std::vector<char> data(6000, 'a');
  ASSERT_EQ(m_stream.Write(data.data(), 6000, nullptr), S_OK);
  // Smaller but within the same last page: nothing changes.
  ASSERT_EQ(m_stream.SetSize(Size(4097)), S_OK);
  EXPECT_EQ(m_stream.GetCommittedSize(), 8192u);
  EXPECT_EQ(m_stream.GetLength(), 6000u);

  // Below the position: the length follows, the position stays.
  ASSERT_EQ(m_stream.SetSize(Size(100)), S_OK);
  EXPECT_EQ(m_stream.GetCommittedSize(), 4096u);
  EXPECT_EQ(m_stream.GetLength(), 100u);
  EXPECT_EQ(m_stream.GetPosition(), 6000u);
  char byte;
  ULONG count = 99;
  EXPECT_EQ(m_stream.Read(&byte, 1, &count), S_FALSE);
  EXPECT_EQ(count, 0u);

  // A write there fills the gap with zeros.
  ASSERT_EQ(m_stream.Write("z", 1, nullptr), S_OK);
  EXPECT_EQ(m_stream.GetLength(), 6001u);
  const unsigned char* bytes = m_stream.GetBuffer();
  EXPECT_EQ(bytes[99], 'a');
  // Bytes 100 to 5999 held 'a' before the shrink; zeros here show that the cut data does not come
  // back.
  for (size_t i = 100; i < 6000; ++i) ASSERT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(bytes[6000], 'z');
}

TEST_F(xMemoryStreamTest, FailedGrowthLeavesTheStreamAlone) {
  ASSERT_EQ(m_stream.Write("abc", 3, nullptr), S_OK);
  // With allocation failing, growing from one page to four must fail. Count 0 and the unchanged
  // length, committed size and bytes show that nothing of the write is applied.
  platform::SetMemoryFailureForTests(true);
  std::vector<char> big(3 * 4096, 'x');
  ULONG count = 99;
  EXPECT_EQ(m_stream.Write(big.data(), static_cast<ULONG>(big.size()), &count), STG_E_MEDIUMFULL);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(m_stream.GetLength(), 3u);
  EXPECT_EQ(m_stream.GetCommittedSize(), 4096u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m_stream.GetBuffer()), 3), "abc");
}

TEST_F(xMemoryStreamTest, StatAndInterfaces) {
  ASSERT_EQ(m_stream.Write("abc", 3, nullptr), S_OK);
  STATSTG stat;
  ASSERT_EQ(m_stream.Stat(&stat, 0), S_OK);
  EXPECT_EQ(stat.type, STGTY_STREAM);
  EXPECT_EQ(stat.cbSize.QuadPart, 3u);
  EXPECT_EQ(stat.grfMode, STGM_SIMPLE);
  EXPECT_TRUE(IsEqualGUID(stat.clsid, IID_IStream));
  EXPECT_EQ(stat.pwcsName, nullptr);
  // A nonzero high word shows that a real modification time is filled in.
  EXPECT_NE(stat.mtime.dwHighDateTime, 0u);

  void* object = nullptr;
  // IID_IUnknown is refused, unlike IID_IStream below, and the out pointer is left null.
  EXPECT_EQ(m_stream.QueryInterface(IID_IUnknown, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(m_stream.CopyTo(nullptr, Size(1), nullptr, nullptr), E_NOTIMPL);
  EXPECT_EQ(m_stream.Commit(0), E_NOTIMPL);
  EXPECT_EQ(m_stream.Revert(), E_NOTIMPL);
  EXPECT_EQ(m_stream.LockRegion(Size(0), Size(1), 0), E_NOTIMPL);
  EXPECT_EQ(m_stream.UnlockRegion(Size(0), Size(1), 0), E_NOTIMPL);
  IStream* clone = nullptr;
  EXPECT_EQ(m_stream.Clone(&clone), E_NOTIMPL);
}

TEST_F(xMemoryStreamTest, LastReleaseDeletesTheStream) {
  auto* stream = new xMemoryStream(10000, 4096, nullptr);
  // 10000 / 4096 = 2, plus 1 gives 3 pages reserved.
  EXPECT_EQ(stream->GetReservedPages(), 3u);  // (10000 / 4096 + 1) * 4096 / 4096
  void* object = nullptr;
  ASSERT_EQ(stream->QueryInterface(IID_IStream, &object), S_OK);
  EXPECT_EQ(object, static_cast<IStream*>(stream));
  EXPECT_EQ(stream->AddRef(), 2u);
  EXPECT_EQ(stream->Release(), 1u);
  // The count reaching zero deletes the heap stream, which is why the test never calls delete.
  EXPECT_EQ(stream->Release(), 0u);  // deleted; AddressSanitizer sees a leak otherwise
}

// LoadFile against files in a temporary directory.
class xMemoryStreamFileTest : public xMemoryStreamTest {
 protected:
  // Byte i of the file is i & 0xFF, so any position can be checked against its index; the returned
  // path is in the Windows form that LoadFile takes.
  std::wstring MakeFile(const std::string& name, size_t size) {
    std::ofstream out(m_dir.Path() + "/" + name, std::ios::binary);
    for (size_t i = 0; i < size; ++i) out.put(static_cast<char>(i));
    return platform::ToWindowsPath(m_dir.Path() + "/" + name);
  }
  TempDir m_dir{"zorv-stream-"};
};

TEST_F(xMemoryStreamFileTest, LoadFile) {
  const std::wstring empty = MakeFile("empty.bin", 0);
  const std::wstring small = MakeFile("small.bin", 144);
  const std::wstring page = MakeFile("page.bin", 4096);

  // An empty file, a missing file and a directory are each refused.
  EXPECT_FALSE(m_stream.LoadFile(empty));
  EXPECT_FALSE(m_stream.LoadFile(platform::ToWindowsPath(m_dir.Path() + "/missing.bin")));
  EXPECT_FALSE(m_stream.LoadFile(platform::ToWindowsPath(m_dir.Path())));  // a directory

  ASSERT_TRUE(m_stream.LoadFile(small));
  EXPECT_EQ(m_stream.GetLength(), 144u);
  EXPECT_EQ(m_stream.GetPosition(), 0u);
  EXPECT_EQ(m_stream.GetBuffer()[143], 143);

  // A whole page: the length stays below the committed memory.
  ASSERT_TRUE(m_stream.LoadFile(page));
  EXPECT_EQ(m_stream.GetLength(), 4096u);
  // 4096 loaded bytes come with two committed pages, one more than the contents fill.
  EXPECT_EQ(m_stream.GetCommittedSize(), 8192u);
  EXPECT_EQ(m_stream.GetBuffer()[4095], static_cast<unsigned char>(4095 & 0xFF));
}

// With a reservation step that is not a multiple of the page size, setting
// the length of a file of whole pages moves the stream to a new region: the
// bytes just read used to stay behind (4096 zero bytes, reported as loaded).
TEST_F(xMemoryStreamFileTest, LoadFileKeepsItsBytesWhenTheStreamMoves) {
  const std::wstring page = MakeFile("page.bin", 4096);
  // Steps 1000, 6144 and 1 are not whole multiples of a page; 4096 runs the same checks as a
  // baseline.
  for (DWORD step : {1000u, 6144u, 4096u, 1u}) {
    SCOPED_TRACE(step);
    xMemoryStream stream(0, step, nullptr);
    ASSERT_TRUE(stream.LoadFile(page));
    ASSERT_EQ(stream.GetLength(), 4096u);
    EXPECT_GT(stream.GetCommittedSize(), 4096u);
    for (size_t i = 0; i < 4096; ++i) ASSERT_EQ(stream.GetBuffer()[i], static_cast<unsigned char>(i)) << i;
    char tail[8];
    ULONG count = 0;
    ASSERT_EQ(stream.Seek(Move(-8), STREAM_SEEK_END, nullptr), S_OK);
    ASSERT_EQ(stream.Read(tail, sizeof(tail), &count), S_OK);
    EXPECT_EQ(count, 8u);
    // The last byte, 4095 & 0xFF = 0xFF, is read back through Seek and Read as well as through
    // GetBuffer.
    EXPECT_EQ(static_cast<unsigned char>(tail[7]), 0xFF);
  }
}

TEST_F(xMemoryStreamFileTest, LoadFileWithoutMemoryReadsNothing) {
  const std::wstring small = MakeFile("small.bin", 144);
  platform::SetMemoryFailureForTests(true);
  // With allocation failing, LoadFile reports false and leaves no buffer and a length of 0.
  EXPECT_FALSE(m_stream.LoadFile(small));
  EXPECT_EQ(m_stream.GetLength(), 0u);
  EXPECT_EQ(m_stream.GetBuffer(), nullptr);
}

}  // namespace
