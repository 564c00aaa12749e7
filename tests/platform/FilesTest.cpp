// Files and directories by Windows-form path: kinds and status, creation and
// removal, rename, opening, times, and listings that stay inside their
// directory whatever the names in it and whatever is swapped meanwhile.
#include "platform/Files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "platform/FileTimeMath.h"
#include "platform/WinTime.h"
#include "tests/support/TempPlatformRoot.h"
#include "tests/support/TestFiles.h"

namespace {

namespace fs = std::filesystem;
using platform::Directory;
using platform::PathKind;

// Each test gets a fresh TempPlatformRoot with drive C: under drives/c, as the paired checks show:
// C:\data\a.txt is drives/c/data/a.txt on the host. No drives/d is made, so D: stands for a
// missing drive.
class FilesTest : public ::testing::Test {
 protected:
  // Every test starts with a.txt of 3 bytes, b.log of 2 bytes and an empty directory sub in
  // C:\data. The size and content checks below rely on these exact values.
  void SetUp() override {
    root_.WriteFile("drives/c/data/a.txt", "aaa");
    root_.WriteFile("drives/c/data/b.log", "bb");
    fs::create_directories(root_.Native("drives/c/data/sub"));
  }

  // Collapsing the entries to a set makes comparisons ignore the order List returns them in.
  static std::set<std::wstring> Names(const std::vector<platform::DirectoryEntry>& entries) {
    std::set<std::wstring> names;
    for (const auto& entry : entries) names.insert(entry.name);
    return names;
  }

  // Returns the first entry with that name, or nullptr. The pointer points into the caller's
  // vector and is valid only while that vector lives.
  static const platform::DirectoryEntry* Find(const std::vector<platform::DirectoryEntry>& entries,
                                              const std::wstring& name) {
    for (const auto& entry : entries) {
      if (entry.name == name) return &entry;
    }
    return nullptr;
  }

  TempPlatformRoot root_;
};

TEST_F(FilesTest, KindsAndStatusFollowLinks) {
  fs::create_directory_symlink(root_.Native("drives/c/data/sub"), root_.Native("drives/c/data/dirlink"));
  fs::create_symlink(root_.Native("drives/c/data/gone"), root_.Native("drives/c/data/dangling"));
  struct Case {
    std::wstring path;
    PathKind kind;
  };
  // Drive and separator forms are matched loosely: "C:" with no slash is the root, and lowercase
  // c: with forward slashes reaches a.txt. Links are followed, so dirlink counts as a directory. A
  // dangling link, whose target is gone, counts as missing, like an absent path or the empty one.
  const Case cases[] = {
      {L"C:\\data", PathKind::kDirectory},        {L"C:\\", PathKind::kDirectory},
      {L"C:", PathKind::kDirectory},              {L"c:/data/a.txt", PathKind::kFile},
      {L"C:\\data\\dirlink", PathKind::kDirectory}, {L"C:\\data\\dangling", PathKind::kMissing},
      {L"C:\\data\\none.txt", PathKind::kMissing}, {L"C:\\nodir\\none.txt", PathKind::kMissing},
      {L"D:\\", PathKind::kMissing},              {L"", PathKind::kMissing},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::GetPathKind(c.path), c.kind) << c.path;

  // Zero-initialised so that a field GetFileStatus leaves alone cannot pass by chance. A directory
  // is expected to report size 0.
  platform::FileStatus status{};
  ASSERT_TRUE(platform::GetFileStatus(L"C:\\data\\a.txt", &status));
  EXPECT_FALSE(status.directory);
  EXPECT_EQ(status.size, 3u);
  ASSERT_TRUE(platform::GetFileStatus(L"C:\\data\\sub", &status));
  EXPECT_TRUE(status.directory);
  EXPECT_EQ(status.size, 0u);
  EXPECT_FALSE(platform::GetFileStatus(L"C:\\data\\none", &status));
}

TEST_F(FilesTest, CreateDirectoryFollowsTheWindowsRules) {
  struct Case {
    std::wstring path;
    bool created;
  };
  // The cases run in order: the second attempt on C:\data\new fails only because the first one
  // made it.
  const Case cases[] = {
      {L"C:\\data\\new", true},
      {L"C:\\data\\new", false},     // already there
      {L"C:\\data\\a.txt", false},   // a file is there
      {L"C:\\data\\x\\y", false},    // no parent
      {L"C:\\", false},              // drive roots are never made ...
      {L"c:", false},
      {L"D:\\", false},              // ... not even a missing one
      {L"D:\\gZORVStore", false},
      {L"Z:\\", false},
      // Names Windows refuses are never made, wherever they would land.
      {L"data:\\gZORVStore", false},
      {L"C:\\data\\a:b", false},
      {L"C:\\data\\what?", false},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::CreateDirectory(c.path), c.created) << c.path;
  // After all cases only new exists, and the refused D: paths left no drives/d behind.
  EXPECT_TRUE(fs::is_directory(root_.Native("drives/c/data/new")));
  EXPECT_FALSE(fs::exists(root_.Native("drives/d")));
}

TEST_F(FilesTest, RemovesEmptyDirectoriesAndFilesOnly) {
  EXPECT_FALSE(platform::RemoveDirectory(L"C:\\data"));  // not empty
  EXPECT_FALSE(platform::RemoveDirectory(L"C:\\"));
  EXPECT_FALSE(platform::RemoveDirectory(L"C:\\data\\gone"));
  // A trailing backslash on the directory path is accepted.
  EXPECT_TRUE(platform::RemoveDirectory(L"C:\\data\\sub\\"));
  EXPECT_FALSE(fs::exists(root_.Native("drives/c/data/sub")));
  // Removing sub leaves its parent directories in place.
  EXPECT_TRUE(fs::is_directory(root_.Native("drives/c")));

  EXPECT_TRUE(platform::DeleteFile(L"C:\\data\\a.txt"));
  EXPECT_FALSE(fs::exists(root_.Native("drives/c/data/a.txt")));
  // A second delete of the same file fails, and DeleteFile never removes a directory.
  EXPECT_FALSE(platform::DeleteFile(L"C:\\data\\a.txt"));
  EXPECT_FALSE(platform::DeleteFile(L"C:\\data"));
}

TEST_F(FilesTest, RenameNeverReplaces) {
  // A rename onto an existing file fails and leaves both files as they were, so b.log still holds
  // "bb".
  EXPECT_FALSE(platform::RenameFile(L"C:\\data\\a.txt", L"C:\\data\\b.log"));
  EXPECT_EQ(root_.ReadFile("drives/c/data/b.log"), "bb");
  // A move into another directory under a new name is allowed.
  EXPECT_TRUE(platform::RenameFile(L"C:\\data\\a.txt", L"C:\\data\\sub\\moved.txt"));
  EXPECT_EQ(root_.ReadFile("drives/c/data/sub/moved.txt"), "aaa");
  EXPECT_FALSE(fs::exists(root_.Native("drives/c/data/a.txt")));
  // The target's directory must exist, the source must exist, and a target name with '?' is
  // refused.
  EXPECT_FALSE(platform::RenameFile(L"C:\\data\\sub\\moved.txt", L"C:\\nodir\\x.txt"));
  EXPECT_FALSE(platform::RenameFile(L"C:\\data\\missing", L"C:\\data\\x"));
  EXPECT_FALSE(platform::RenameFile(L"C:\\data\\b.log", L"C:\\data\\b?.log"));
}

TEST_F(FilesTest, ReplaceTakesThePlaceOfAFileButNotOfADirectory) {
  // Unlike RenameFile, ReplaceFile overwrites an existing file: b.log takes a.txt's content "aaa",
  // and a.txt is gone.
  EXPECT_TRUE(platform::ReplaceFile(L"C:\\data\\a.txt", L"C:\\data\\b.log"));
  EXPECT_EQ(root_.ReadFile("drives/c/data/b.log"), "aaa");
  EXPECT_FALSE(fs::exists(root_.Native("drives/c/data/a.txt")));
  // A directory can be neither the file replaced nor the one moved in. None of these refused calls
  // changes b.log, which still holds "aaa".
  EXPECT_FALSE(platform::ReplaceFile(L"C:\\data\\b.log", L"C:\\data\\sub"));
  EXPECT_FALSE(platform::ReplaceFile(L"C:\\data\\sub", L"C:\\data\\b.log"));
  EXPECT_FALSE(platform::ReplaceFile(L"C:\\data\\missing", L"C:\\data\\b.log"));
  EXPECT_FALSE(platform::ReplaceFile(L"C:\\data\\b.log", L"C:\\data\\b?.log"));
  EXPECT_EQ(root_.ReadFile("drives/c/data/b.log"), "aaa");
}

// A new file is created only where nothing stands, not even a dangling link
// (whose target stays uncreated), and of many callers at once one only wins.
// Absent means nothing at all, a dangling link being something.
TEST_F(FilesTest, CreateNewFileOnlyWhereNothingStands) {
  // The link points at a target that does not exist, and no case below may bring that target into
  // being.
  fs::create_symlink(root_.Native("drives/c/data/target"), root_.Native("drives/c/data/dangling"));
  struct Case {
    std::wstring path;
    bool absent;
    bool created;
    int error;
  };
  // Each case gives whether IsPathAbsent holds, what CreateNewFile returns, and the errno expected
  // on failure. EEXIST is for anything standing there, ENOENT for a missing parent, and EINVAL for
  // a name with '|', which is absent yet cannot be made.
  const Case cases[] = {
      {L"C:\\data\\new.dat", true, true, 0},
      {L"C:\\data\\a.txt", false, false, EEXIST},
      {L"C:\\data\\sub", false, false, EEXIST},
      {L"C:\\data\\dangling", false, false, EEXIST},
      {L"C:\\nodir\\new.dat", true, false, ENOENT},
      {L"C:\\data\\a|b.dat", true, false, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
    EXPECT_EQ(platform::IsPathAbsent(c.path), c.absent);
    // errno is cleared first so that a value left by an earlier call cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(platform::CreateNewFile(c.path), c.created);
    if (!c.created) {
      EXPECT_EQ(errno, c.error);
    }
  }
  // The new file is empty, and the refused create did not truncate the existing a.txt.
  EXPECT_EQ(root_.ReadFile("drives/c/data/new.dat"), "");
  EXPECT_EQ(root_.ReadFile("drives/c/data/a.txt"), "aaa");
  EXPECT_FALSE(fs::exists(root_.Native("drives/c/data/target")));

  // Eight threads create the same file at once and exactly one may succeed, so the check that
  // nothing is there and the creation must act as one exclusive step.
  std::vector<std::future<bool>> racers;
  for (int i = 0; i < 8; ++i) {
    racers.push_back(std::async(std::launch::async,
                                [] { return platform::CreateNewFile(L"C:\\data\\raced.dat"); }));
  }
  int winners = 0;
  for (auto& racer : racers) winners += racer.get() ? 1 : 0;
  EXPECT_EQ(winners, 1);
}

TEST_F(FilesTest, OpensFilesByWindowsPath) {
  // Written through a backslash path, then read back through a lowercase drive and forward
  // slashes: both paths name the same file.
  FILE* out = platform::OpenFile(L"C:\\data\\log.txt", "w");
  ASSERT_NE(out, nullptr);
  std::fputs("line\n", out);
  std::fclose(out);
  FILE* in = platform::OpenFile(L"c:/data/log.txt", "rb");
  ASSERT_NE(in, nullptr);
  // The buffer is zeroed and larger than the 5 bytes read, so it stays NUL-terminated for
  // EXPECT_STREQ.
  char buffer[16] = {};
  EXPECT_EQ(std::fread(buffer, 1, sizeof(buffer), in), 5u);
  std::fclose(in);
  EXPECT_STREQ(buffer, "line\n");
  // A missing parent directory or a '|' in the name makes OpenFile return nullptr.
  EXPECT_EQ(platform::OpenFile(L"C:\\nodir\\log.txt", "w"), nullptr);
  EXPECT_EQ(platform::OpenFile(L"C:\\data\\a|b.txt", "w"), nullptr);
}

TEST_F(FilesTest, OpenKeepsTheModesOfFopen) {
  // Reads the host file directly, without going through the platform layer.
  const auto content = [this] { return ReadFileText(root_.Native("drives/c/data/a.txt")); };
  // "a+" appends, so "aaa" becomes "aaa+".
  FILE* file = platform::OpenFile(L"C:\\data\\a.txt", "a+");
  ASSERT_NE(file, nullptr);
  std::fputs("+", file);
  std::fclose(file);
  EXPECT_EQ(content(), "aaa+");
  // "r+b" writes from the start without truncating, so "b" overwrites the first byte and "aaa+"
  // becomes "baa+".
  file = platform::OpenFile(L"C:\\data\\a.txt", "r+b");
  ASSERT_NE(file, nullptr);
  std::fputs("b", file);
  std::fclose(file);
  EXPECT_EQ(content(), "baa+");
  // "w+" truncates the file to empty even with nothing written.
  file = platform::OpenFile(L"C:\\data\\a.txt", "w+");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  EXPECT_EQ(content(), "");
}

TEST_F(FilesTest, OnlyRegularFilesAreOpenedAndNoOpenWaits) {
  // A FIFO is not a regular file, and opening it can block until something opens its other end.
  const std::string fifo = root_.Native("drives/c/data/gps_1.cache");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // Both the FIFO and Z:\dev\null are expected to be kOther, neither file nor directory.
  EXPECT_EQ(platform::GetPathKind(L"C:\\data\\gps_1.cache"), PathKind::kOther);
  EXPECT_EQ(platform::GetPathKind(L"Z:\\dev\\null"), PathKind::kOther);
  // Every mode, reading or writing, must return nullptr for the FIFO.
  for (const char* mode : {"rb", "r+b", "a+b", "w+", "w"}) {
    // Run aside: an open that waits for the FIFO's other end would hang the test.
    auto opened = std::async(std::launch::async,
                             [mode] { return platform::OpenFile(L"C:\\data\\gps_1.cache", mode); });
    // The wait is bounded at five seconds. A future from std::async blocks in its destructor, so
    // an open that hangs must be released before the loop moves on.
    if (opened.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "open with " << mode << " waits for the FIFO";
      // Opening the FIFO read-write without blocking supplies the missing other end. The waiting
      // open then returns, and its stream can be closed.
      const int other = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);  // lets it go on
      if (FILE* file = opened.get()) std::fclose(file);
      ::close(other);
      continue;
    }
    FILE* file = opened.get();
    EXPECT_EQ(file, nullptr) << mode;
    if (file != nullptr) std::fclose(file);
  }
  EXPECT_EQ(platform::OpenFile(L"Z:\\dev\\null", "rb"), nullptr);
}

TEST_F(FilesTest, WriteTimeIsSetAndRead) {
  // The fields are in SYSTEMTIME order and include 42 milliseconds. The exact 64-bit FILETIME
  // comparison below therefore also checks that time finer than a second survives the round trip.
  SYSTEMTIME when = {2019, 10, 4, 10, 8, 5, 9, 42};
  FILETIME lastWrite;
  ASSERT_TRUE(SystemTimeToFileTime(&when, &lastWrite));
  ASSERT_TRUE(platform::SetFileWriteTime(L"C:\\data\\a.txt", lastWrite));
  platform::FileStatus status{};
  ASSERT_TRUE(platform::GetFileStatus(L"C:\\data\\a.txt", &status));
  EXPECT_EQ(platform::FileTimeToUint64(status.lastWrite), platform::FileTimeToUint64(lastWrite));
  // Setting the write time of a missing file fails.
  EXPECT_FALSE(platform::SetFileWriteTime(L"C:\\data\\none", lastWrite));

  // The listing reports the same write time and size that GetFileStatus does.
  const auto dir = Directory::Open(L"C:\\data");
  ASSERT_NE(dir, nullptr);
  const auto entries = dir->List();
  const auto* entry = Find(entries, L"a.txt");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(platform::FileTimeToUint64(entry->lastWrite), platform::FileTimeToUint64(lastWrite));
  EXPECT_EQ(entry->size, 3u);
}

TEST_F(FilesTest, ListingTellsDirectoriesFromLinks) {
  fs::create_directory_symlink(root_.Native("drives/c/data/sub"), root_.Native("drives/c/data/dirlink"));
  fs::create_symlink(root_.Native("drives/c/data/a.txt"), root_.Native("drives/c/data/filelink"));
  fs::create_symlink(root_.Native("drives/c/data/gone"), root_.Native("drives/c/data/dangling"));
  const auto dir = Directory::Open(L"C:\\data\\");
  ASSERT_NE(dir, nullptr);
  const auto entries = dir->List();
  // The set holds only the six names, so List leaves out "." and "..". The trailing backslash in
  // the opened path is accepted.
  EXPECT_EQ(Names(entries), (std::set<std::wstring>{L"a.txt", L"b.log", L"sub", L"dirlink",
                                                     L"filelink", L"dangling"}));
  struct Case {
    std::wstring name;
    bool directory;
    bool link;
    uint64_t size;
  };
  // The directory flag does not follow links, so dirlink is a link and not a directory. Yet
  // filelink is expected to report its target's size of 3.
  const Case cases[] = {{L"sub", true, false, 0},      {L"dirlink", false, true, 0},
                        {L"filelink", false, true, 3}, {L"a.txt", false, false, 3},
                        {L"dangling", false, true, 0}};
  for (const Case& c : cases) {
    const auto* entry = Find(entries, c.name);
    ASSERT_NE(entry, nullptr) << c.name;
    EXPECT_EQ(entry->directory, c.directory) << c.name;
    EXPECT_EQ(entry->link, c.link) << c.name;
    // The size of a dangling link is left unchecked.
    if (c.name != L"dangling") {
      EXPECT_EQ(entry->size, c.size) << c.name;
    }
  }
  // A second listing starts from the beginning again.
  EXPECT_EQ(dir->List().size(), entries.size());

  // Open refuses a file, a missing directory and a missing drive. It does follow a link the caller
  // names directly, unlike a link found inside an opened directory.
  EXPECT_EQ(Directory::Open(L"C:\\data\\a.txt"), nullptr);
  EXPECT_EQ(Directory::Open(L"C:\\nodir"), nullptr);
  EXPECT_EQ(Directory::Open(L"D:\\"), nullptr);
  EXPECT_NE(Directory::Open(L"C:\\data\\dirlink"), nullptr);  // a link named by the caller
}

// Linux allows any byte but '/' and NUL in a name. A name with backslashes
// would become a path of its own once joined to its directory in Windows
// form, and one that is not UTF-8 could be neither opened nor deleted: both
// are left out of the listing.
TEST_F(FilesTest, ListingLeavesOutNamesThatWouldLeadElsewhere) {
  // victim.txt sits two levels above sub, which is where the first hostile name would lead if it
  // were joined to C:\data\sub as a Windows path.
  root_.WriteFile("drives/c/victim.txt", "victim");
  const std::vector<std::string> hostile = {"..\\..\\victim.txt", "a\\b", "\\", "bad\xFF\xFE.txt",
                                            "cut\xE4\xBA.txt"};
  for (const std::string& name : hostile) root_.WriteFile("drives/c/data/sub/" + name, "x");
  // A valid UTF-8 name must still be listed, converted to wide text.
  root_.WriteFile("drives/c/data/sub/\xE4\xBA\xAC.txt", "fine");  // "京.txt"
  const auto dir = Directory::Open(L"C:\\data\\sub");
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(Names(dir->List()), (std::set<std::wstring>{L"\x4EAC.txt"}));
  // The listing only leaves the names out; every file stays on disk.
  for (const std::string& name : hostile)
    EXPECT_TRUE(fs::exists(root_.Native("drives/c/data/sub/" + name))) << name;
}

TEST_F(FilesTest, OperationsTakePlainNamesOfTheirDirectoryOnly) {
  root_.WriteFile("drives/c/outside.txt", "keep");
  fs::create_directories(root_.Native("drives/c/data/sub/inner"));
  const auto dir = Directory::Open(L"C:\\data");
  ASSERT_NE(dir, nullptr);
  // The rejected names are: empty, "." and "..", names with a separator of either kind, and an
  // 8-character string of "a.txt", NUL, "x" and NUL. That last one must not be cut short at the
  // NUL into "a.txt", which is why a.txt's survival is checked.
  for (const std::wstring& name :
       {std::wstring(L""), std::wstring(L"."), std::wstring(L".."), std::wstring(L"..\\outside.txt"),
        std::wstring(L"../outside.txt"), std::wstring(L"sub/inner"), std::wstring(L"a.txt\0x", 8)}) {
    EXPECT_FALSE(dir->DeleteFile(name)) << name.c_str();
    EXPECT_EQ(dir->OpenSubdirectory(name), nullptr) << name.c_str();
    EXPECT_FALSE(dir->RemoveSubdirectory(name)) << name.c_str();
  }
  // outside.txt and a.txt both surviving show that none of these names reached a file.
  EXPECT_EQ(root_.ReadFile("drives/c/outside.txt"), "keep");
  EXPECT_TRUE(fs::exists(root_.Native("drives/c/data/a.txt")));

  // DeleteFile refuses a directory, and RemoveSubdirectory refuses sub while it still holds inner.
  EXPECT_FALSE(dir->DeleteFile(L"sub"));  // a directory
  EXPECT_TRUE(dir->DeleteFile(L"b.log"));
  EXPECT_FALSE(fs::exists(root_.Native("drives/c/data/b.log")));
  EXPECT_FALSE(dir->RemoveSubdirectory(L"sub"));  // not empty
  // A subdirectory is opened relative to its parent's handle. inner must be removed through it
  // before sub can go.
  const auto sub = dir->OpenSubdirectory(L"sub");
  ASSERT_NE(sub, nullptr);
  EXPECT_TRUE(sub->RemoveSubdirectory(L"inner"));
  EXPECT_TRUE(dir->RemoveSubdirectory(L"sub"));
  EXPECT_FALSE(fs::exists(root_.Native("drives/c/data/sub")));
}

// A directory swapped for a link between the listing and the descent is not
// followed, and nothing deleted through a directory leaves it.
TEST_F(FilesTest, ADirectorySwappedForALinkIsNotFollowed) {
  root_.WriteFile("drives/c/outside/kelvane_old.txt", "victim");
  fs::create_directories(root_.Native("drives/c/data/sub"));
  // dirlink points outside C:\data, at a directory holding a file that must survive.
  fs::create_directory_symlink(root_.Native("drives/c/outside"), root_.Native("drives/c/data/dirlink"));
  const auto dir = Directory::Open(L"C:\\data");
  ASSERT_NE(dir, nullptr);
  const auto entries = dir->List();
  ASSERT_NE(Find(entries, L"sub"), nullptr);
  // The listing is taken while sub is still a real directory.
  ASSERT_TRUE(Find(entries, L"sub")->directory);

  // Between the listing and the descent, sub is moved aside and a link to the outside directory
  // takes its name, so a descent that trusted the listing would land outside.
  fs::rename(root_.Native("drives/c/data/sub"), root_.Native("drives/c/data/was-sub"));
  fs::create_directory_symlink(root_.Native("drives/c/outside"), root_.Native("drives/c/data/sub"));
  // OpenSubdirectory refuses the link whether it was swapped in after the listing or was already
  // there at listing time.
  EXPECT_EQ(dir->OpenSubdirectory(L"sub"), nullptr);
  EXPECT_EQ(dir->OpenSubdirectory(L"dirlink"), nullptr);
  // Neither DeleteFile nor RemoveSubdirectory acts through the link: it stays a link, and the
  // outside file keeps its content.
  EXPECT_FALSE(dir->DeleteFile(L"dirlink"));  // points to a directory
  EXPECT_FALSE(dir->RemoveSubdirectory(L"sub"));
  EXPECT_TRUE(fs::is_symlink(root_.Native("drives/c/data/sub")));
  EXPECT_EQ(root_.ReadFile("drives/c/outside/kelvane_old.txt"), "victim");

  // A link to a file is deleted itself, never what it points to.
  fs::create_symlink(root_.Native("drives/c/outside/kelvane_old.txt"), root_.Native("drives/c/data/filelink"));
  EXPECT_TRUE(dir->DeleteFile(L"filelink"));
  EXPECT_EQ(root_.ReadFile("drives/c/outside/kelvane_old.txt"), "victim");
}

}  // namespace
