// The private-profile functions: Windows results for reads, and writes that
// keep every other byte of the file.
#include "platform/WinProfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/WinPath.h"
#include "tests/support/TempPlatformRoot.h"

namespace {

// Fixture for the profile tests. IniPath names the file through the Windows form of the program
// directory. WriteIni and ReadIni reach the same file through its native path below the root, so
// each test can set up raw bytes and check them after a call.
class WinProfileTest : public ::testing::Test {
 protected:
  // "test.ini" beside the program, in Windows form.
  std::wstring IniPath(const std::wstring& name = L"test.ini") const {
    return root_.ProgramDirW() + name;
  }
  void WriteIni(const std::string& content) const { root_.WriteFile("Kelvane/test.ini", content); }
  std::string ReadIni() const { return root_.ReadFile("Kelvane/test.ini"); }

  // GetPrivateProfileStringW as the framework calls it: a zero-filled
  // buffer of 260 characters with the size 259.
  std::wstring Read(const wchar_t* section, const wchar_t* key, const wchar_t* def,
                    DWORD size = 259) const {
    // The extra zeroed element keeps the buffer terminated even if the call fills all size
    // characters. The length check then shows the call wrote its own terminator within size, so
    // 259 gives at most 258 characters.
    std::vector<wchar_t> buffer(size + 1, L'\0');
    DWORD length = GetPrivateProfileStringW(section, key, def, buffer.data(), size, IniPath().c_str());
    EXPECT_EQ(length, std::wcslen(buffer.data()));
    return std::wstring(buffer.data(), length);
  }

  // Lists the program directory, so writes can be shown to leave no temporary or backup files.
  std::vector<std::string> ProgramDirEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(root_.ProgramDir()))
      names.push_back(entry.path().filename().string());
    return names;
  }

  TempPlatformRoot root_;
};

// Mixes CRLF lines, a comment line, blanks around keys and values, paired and mismatched quotes,
// an empty value and ';' inside a value. It also has a section name padded inside its brackets,
// and a second section whose name differs from [Redis] only in case.
const char kSettings[] =
    "; shared settings\r\n"
    "[Redis]\r\n"
    "Host = 127.0.0.1   \r\n"
    "  Port=6379\r\n"
    "Quoted=\"  spaced  \"\r\n"
    "Single='x'\r\n"
    "Mismatched=\"abc'\r\n"
    "Inner=a \"b\" c\r\n"
    "Empty=\r\n"
    "Comment=1 ; not a comment\r\n"
    "\r\n"
    "[MongoDB]\r\n"
    "Host=mongo.local\r\n"
    "[ Trace ]\r\n"
    "MongoDB=1\r\n"
    "[redis]\r\n"
    "Host=second section of that name\r\n";

TEST_F(WinProfileTest, ReadsWithTheWindowsResults) {
  WriteIni(kSettings);
  struct Case {
    const wchar_t* section;
    const wchar_t* key;
    const wchar_t* def;
    std::wstring expected;
  };
  // Sections and keys match without regard to case, and blanks around keys and values are trimmed.
  // Only a matching pair of outer quotes is stripped, keeping the blanks inside them. ';' inside a
  // value is kept. Of the two sections named Redis the first wins, so Host is never read from the
  // second. A null default reads as empty.
  const std::vector<Case> cases = {
      {L"Redis", L"Host", L"d", L"127.0.0.1"},
      {L"REDIS", L"host", L"d", L"127.0.0.1"},
      {L"Redis", L"Port", L"d", L"6379"},
      {L"Redis", L"Quoted", L"d", L"  spaced  "},
      {L"Redis", L"Single", L"d", L"x"},
      {L"Redis", L"Mismatched", L"d", L"\"abc'"},
      {L"Redis", L"Inner", L"d", L"a \"b\" c"},
      {L"Redis", L"Empty", L"d", L""},
      {L"Redis", L"Comment", L"d", L"1 ; not a comment"},
      {L"MongoDB", L"Host", L"d", L"mongo.local"},
      {L"Trace", L"mongodb", L"d", L"1"},
      {L"Redis", L"Missing", L"dflt", L"dflt"},
      {L"Redis", L"Missing", L"dflt   ", L"dflt"},  // trailing blanks of a default go
      {L"Redis", L"Missing", nullptr, L""},
      {L"Missing", L"Host", L"dflt", L"dflt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Read(c.section, c.key, c.def), c.expected) << c.section << "/" << c.key;
  }
}

TEST_F(WinProfileTest, MissingFileGivesTheDefault) {
  EXPECT_EQ(Read(L"Redis", L"Host", L"127.0.0.1"), L"127.0.0.1");
  EXPECT_EQ(GetPrivateProfileIntW(L"Redis", L"Port", 6379, IniPath().c_str()), 6379u);
}

TEST_F(WinProfileTest, CutsValuesAndDefaultsAtSizeMinusOne) {
  // The size counts the terminator: 259 gives 258 characters, 5 gives "aaaa" and 1 gives an empty
  // string. A default longer than the buffer is cut the same way.
  WriteIni("[S]\nLong=" + std::string(300, 'a') + "\n");
  EXPECT_EQ(Read(L"S", L"Long", L""), std::wstring(258, L'a'));
  EXPECT_EQ(Read(L"S", L"Long", L"", 5), L"aaaa");
  EXPECT_EQ(Read(L"S", L"Missing", std::wstring(300, L'b').c_str()), std::wstring(258, L'b'));
  EXPECT_EQ(Read(L"S", L"Long", L"", 1), L"");
}

TEST_F(WinProfileTest, IntReadsTheLeadingNumber) {
  WriteIni(
      "[N]\nmixed=12abc\nword=abc\nnegative=-5\nhex=0x1F\nspaced=  42  \nquoted=\"7\"\n"
      "empty=\nbig=4294967297\n");
  struct Case {
    const wchar_t* key;
    UINT expected;
  };
  // Only the leading number is read: "12abc" gives 12, and a word gives 0 rather than the default.
  // "-5" wraps to its unsigned value, "0x1F" is read as hex, 31, and blanks and quotes are
  // stripped first. 4294967297 is 2^32 + 1, so wrapping at 32 bits leaves 1.
  const std::vector<Case> cases = {
      {L"mixed", 12u},
      {L"word", 0u},
      {L"negative", static_cast<UINT>(-5)},
      {L"hex", 31u},
      {L"spaced", 42u},
      {L"quoted", 7u},
      {L"empty", 99u},  // an empty value reads as missing
      {L"big", 1u},     // wraps at 32 bits
      {L"missing", 99u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetPrivateProfileIntW(L"N", c.key, 99, IniPath().c_str()), c.expected) << c.key;
  }
}

TEST_F(WinProfileTest, ReplacingAValueKeepsEveryOtherByte) {
  WriteIni(kSettings);
  // The key is found without regard to case, and the replaced line is written without the old
  // leading blanks. That is why 11 bytes become the 9 of "Port=6380", while every other byte,
  // including each CRLF, stays as it was.
  ASSERT_TRUE(WritePrivateProfileStringW(L"redis", L"port", L"6380", IniPath().c_str()));
  std::string expected = kSettings;
  expected.replace(expected.find("  Port=6379"), 11, "Port=6380");
  EXPECT_EQ(ReadIni(), expected);
  EXPECT_EQ(Read(L"Redis", L"Port", L""), L"6380");
}

TEST_F(WinProfileTest, NewKeyGoesToTheEndOfItsSection) {
  WriteIni("[A]\r\nx=1\r\n; about x\r\n\r\n[B]\r\ny=2\r\n");
  ASSERT_TRUE(WritePrivateProfileStringW(L"A", L"z", L"3", IniPath().c_str()));
  // The new key goes right after the last key line of its section, ahead of the comment and blank
  // line that follow it. It also takes the file's CRLF ending. In the last section, the new key
  // goes at the end of the file.
  EXPECT_EQ(ReadIni(), "[A]\r\nx=1\r\nz=3\r\n; about x\r\n\r\n[B]\r\ny=2\r\n");
  ASSERT_TRUE(WritePrivateProfileStringW(L"B", L"w", L"4", IniPath().c_str()));
  EXPECT_EQ(ReadIni(), "[A]\r\nx=1\r\nz=3\r\n; about x\r\n\r\n[B]\r\ny=2\r\nw=4\r\n");
}

TEST_F(WinProfileTest, NewSectionGoesToTheEndOfTheFile) {
  WriteIni("[A]\nx=1");  // no line break at the end
  ASSERT_TRUE(WritePrivateProfileStringW(L"Trace", L"MongoDB", L"0", IniPath().c_str()));
  // A line break is added to end the unterminated "x=1" first. The new lines use the file's LF
  // ending.
  EXPECT_EQ(ReadIni(), "[A]\nx=1\n[Trace]\nMongoDB=0\n");
}

TEST_F(WinProfileTest, WriteCreatesAMissingFile) {
  ASSERT_TRUE(WritePrivateProfileStringW(L"LOG", L"LEVEL", L"3", IniPath().c_str()));
  // A new file gets LF line endings and the section and key names exactly as they were passed in.
  EXPECT_EQ(ReadIni(), "[LOG]\nLEVEL=3\n");
  EXPECT_EQ(GetPrivateProfileIntW(L"log", L"level", 0, IniPath().c_str()), 3u);
}

TEST_F(WinProfileTest, WriteIntoAMissingDirectoryFailsAndCreatesNothing) {
  const std::wstring path = root_.ProgramDirW() + L"nodir\\test.ini";
  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(WritePrivateProfileStringW(L"S", L"k", L"v", path.c_str()));
  // The failure is reported as ERROR_PATH_NOT_FOUND. Neither the directory nor anything else is
  // left in the program directory.
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(std::filesystem::exists(root_.ProgramDir() + "/nodir"));
  EXPECT_TRUE(ProgramDirEntries().empty());
}

TEST_F(WinProfileTest, GbkFileStaysGbk) {
  // "京A12345" in GBK: BE A9 41 31 32 33 34 35 (looked up with iconv).
  const std::string original = "[Plate]\r\nname=\xBE\xA9" "A12345\r\nother=\xB3\xB5\xC1\xBE\r\n";
  WriteIni(original);
  EXPECT_EQ(Read(L"Plate", L"name", L""), L"\x4EAC" L"A12345");
  char narrow[64];
  std::wstring path = IniPath();
  std::string narrowPath(path.begin(), path.end());  // ASCII temp path
  // The narrow call returns the file's raw bytes with no conversion. The wide call above converts
  // them from the system code page.
  DWORD length = GetPrivateProfileStringA("Plate", "name", "", narrow, sizeof(narrow), narrowPath.c_str());
  EXPECT_EQ(std::string(narrow, length), "\xBE\xA9" "A12345");

  // "沪B00001" is BB A6 42 30 30 30 30 31 in GBK.
  ASSERT_TRUE(WritePrivateProfileStringW(L"Plate", L"name", L"\x6CAA" L"B00001", path.c_str()));
  // A file without a byte-order mark is written back in the system code page with its CRLF
  // endings. The untouched "other" line keeps its bytes, and a new section name is encoded the
  // same way as the values.
  EXPECT_EQ(ReadIni(), "[Plate]\r\nname=\xBB\xA6" "B00001\r\nother=\xB3\xB5\xC1\xBE\r\n");
  ASSERT_TRUE(WritePrivateProfileStringW(L"\x8F66", L"k", L"\x8F66", path.c_str()));
  EXPECT_EQ(ReadIni(), "[Plate]\r\nname=\xBB\xA6" "B00001\r\nother=\xB3\xB5\xC1\xBE\r\n"
                       "[\xB3\xB5]\r\nk=\xB3\xB5\r\n");
}

TEST_F(WinProfileTest, Utf8FileStaysUtf8) {
  WriteIni("\xEF\xBB\xBF[Plate]\nname=\xE4\xBA\xAC" "A\n");
  EXPECT_EQ(Read(L"Plate", L"name", L""), L"\x4EAC" L"A");
  // The byte-order mark marks the file as UTF-8. It is kept, and the new value is written in UTF-8
  // with the file's LF ending.
  ASSERT_TRUE(WritePrivateProfileStringW(L"Plate", L"more", L"\x8F66", IniPath().c_str()));
  EXPECT_EQ(ReadIni(), "\xEF\xBB\xBF[Plate]\nname=\xE4\xBA\xAC" "A\nmore=\xE8\xBD\xA6\n");
}

TEST_F(WinProfileTest, WritesLeaveNoStrayFilesAndKeepTheMode) {
  WriteIni("[A]\nx=1\n");
  ASSERT_EQ(::chmod(root_.Native("Kelvane/test.ini").c_str(), 0640), 0);
  // Five writes in a row, so a leftover file from any one of them would show in the listing.
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(WritePrivateProfileStringW(L"A", L"x", std::to_wstring(i).c_str(), IniPath().c_str()));
  EXPECT_EQ(ProgramDirEntries(), std::vector<std::string>{"test.ini"});
  struct stat st;
  ASSERT_EQ(::stat(root_.Native("Kelvane/test.ini").c_str(), &st), 0);
  // The mode set before the writes survives them, even though the file's contents are replaced.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(WinProfileTest, WriteThroughASymbolicLinkKeepsTheLink) {
  root_.WriteFile("database.ini", "[Redis]\nPort=1\n");
  std::filesystem::create_symlink(root_.Native("database.ini"), root_.Native("Kelvane/link.ini"));
  // Writing through the link changes the target file. The link itself stays a symbolic link and is
  // not replaced by a regular file.
  ASSERT_TRUE(WritePrivateProfileStringW(L"Redis", L"Port", L"2", IniPath(L"link.ini").c_str()));
  EXPECT_TRUE(std::filesystem::is_symlink(root_.Native("Kelvane/link.ini")));
  EXPECT_EQ(root_.ReadFile("database.ini"), "[Redis]\nPort=2\n");
}

TEST_F(WinProfileTest, ConcurrentWritersLoseNothing) {
  WriteIni("[Shared]\n");
  // Four writers with 40 keys each put 160 different keys into one section. Each write rewrites
  // the whole file, so a writer that was not kept apart from the others would drop their keys.
  constexpr int kWriters = 4;
  constexpr int kKeys = 40;
  const std::wstring path = IniPath();
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([w, &path] {
      for (int k = 0; k < kKeys; ++k) {
        std::wstring key = L"w" + std::to_wstring(w) + L"k" + std::to_wstring(k);
        EXPECT_TRUE(WritePrivateProfileStringW(L"Shared", key.c_str(), std::to_wstring(k).c_str(),
                                               path.c_str()));
      }
    });
  }
  for (auto& writer : writers) writer.join();
  for (int w = 0; w < kWriters; ++w) {
    for (int k = 0; k < kKeys; ++k) {
      std::wstring key = L"w" + std::to_wstring(w) + L"k" + std::to_wstring(k);
      // The default -1 becomes UINT_MAX, which no written value equals. A lost key therefore fails
      // the check instead of passing by accident.
      EXPECT_EQ(GetPrivateProfileIntW(L"Shared", key.c_str(), -1, path.c_str()), static_cast<UINT>(k));
    }
  }
  EXPECT_EQ(ProgramDirEntries(), std::vector<std::string>{"test.ini"});
}

}  // namespace
