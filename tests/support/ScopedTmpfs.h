// A small tmpfs of its own mounted at a directory (which needs root; test
// for `mounted` and skip without it), and a file that fills it to the last
// byte until Free removes it (or GiveBack cuts some of it off), or empty files
// that take its last inodes until FreeInodes removes some. Unmounted at the
// end, lazily when a program still holds a file there. One thread. Header only.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>

class ScopedTmpfs {
 public:
  // `size` as mount takes it, e.g. "16m"; `inodes` its nr_inodes (the root
  // directory takes one), "" for the default, "0" for no limit at all.
  ScopedTmpfs(const std::filesystem::path& dir, const std::string& size,
              const std::string& inodes = "")
      : dir_(dir) {
    std::filesystem::create_directories(dir);
    const std::string options = "size=" + size + (inodes.empty() ? "" : ",nr_inodes=" + inodes);
    mounted = mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~ScopedTmpfs() {
    if (mounted) umount2(dir_.c_str(), MNT_DETACH);
  }
  ScopedTmpfs(const ScopedTmpfs&) = delete;
  ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;

  // True once a write has failed with ENOSPC.
  bool Fill() {
    const int fd = open((dir_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const std::string block(4096, '\0');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    const bool full = errno == ENOSPC;
    close(fd);
    return full;
  }
  void Free() { std::filesystem::remove(dir_ / "filler"); }
  // After Fill: cuts `bytes` (whole pages) off the filler, so that exactly
  // that much is free. False when the filler is smaller.
  bool GiveBack(std::uintmax_t bytes) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(dir_ / "filler", error);
    if (error || size < bytes) return false;
    std::filesystem::resize_file(dir_ / "filler", size - bytes, error);
    return !error;
  }

  // Empty files "inode-1", "inode-2", ... until no inode is left (at most
  // kMaxInodeFiles); true when the next one failed with ENOSPC. `made` gets
  // the count made.
  static constexpr int kMaxInodeFiles = 10000;
  bool FillInodes(int* made = nullptr) {
    bool full = false;
    for (inodeFiles_ = 0; inodeFiles_ < kMaxInodeFiles; ++inodeFiles_) {
      const int fd = open((dir_ / ("inode-" + std::to_string(inodeFiles_ + 1))).c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) {
        full = errno == ENOSPC;
        break;
      }
      close(fd);
    }
    if (made != nullptr) *made = inodeFiles_;
    return full;
  }
  // After FillInodes: removes `count` of its files, the newest first.
  void FreeInodes(int count) {
    for (; count > 0 && inodeFiles_ > 0; --count, --inodeFiles_)
      std::filesystem::remove(dir_ / ("inode-" + std::to_string(inodeFiles_)));
  }

  bool mounted = false;

 private:
  std::filesystem::path dir_;
  int inodeFiles_ = 0;
};
