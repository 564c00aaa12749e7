// An SQLite VFS over the default one ("unix"), made the default while the
// object lives, under which the files below a directory fail as the kernel
// would make them fail under the unix VFS, to reach errors that a test cannot
// otherwise cause:
// - a limit to the size of a file (RLIMIT_FSIZE, or a quota, a full disk or
//   a failing disk that refuses whatever a file takes beyond it): a write
//   past the limit writes what fits and fails with the errno given, with the
//   code that the unix VFS gives for that errno (SQLITE_FULL for ENOSPC,
//   SQLITE_IOERR_WRITE for any other); a -shm file that must grow past it
//   fails as the unix VFS does (SQLITE_IOERR_SHMSIZE), and so does a
//   truncation that would lengthen a file past it under EFBIG (elsewhere a
//   longer file is sparse and takes nothing);
// - a read-only file (chattr +i): opened for writing, it is opened read-only
//   instead, as the unix VFS does when the kernel refuses write access;
// - a file with pages that cannot be read (a failing disk): a read that
//   reaches past a given offset fails with the errno given and the code the
//   unix VFS gives for it (SQLITE_IOERR_CORRUPTFS for EIO, ERANGE and ENXIO,
//   SQLITE_IOERR_READ for any other).
// Nothing else changes: SQLite itself decides what a failed call means for
// the statement and the transaction. Files opened through it keep working
// after the object has gone, without faults. Header only; any thread.
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>

class FaultyVfs {
 public:
  // Faults apply to the files whose full path starts with `directory`.
  explicit FaultyVfs(const std::string& directory) {
    State& state = Shared();
    std::lock_guard<std::mutex> guard(state.mutex);
    state.directory = directory;
    state.limit = 0;
    state.readOnly.clear();
    state.unreadable.clear();
    state.failures = 0;
    base_ = sqlite3_vfs_find(nullptr);
    if (state.vfs.zName == nullptr) Init(&state.vfs, base_);
    registered_ = base_ != &state.vfs && sqlite3_vfs_register(&state.vfs, 1) == SQLITE_OK;
  }
  ~FaultyVfs() {
    State& state = Shared();
    std::lock_guard<std::mutex> guard(state.mutex);
    state.limit = 0;
    state.readOnly.clear();
    state.unreadable.clear();
    if (!registered_) return;
    sqlite3_vfs_unregister(&state.vfs);
    sqlite3_vfs_register(base_, 1);
  }
  FaultyVfs(const FaultyVfs&) = delete;
  FaultyVfs& operator=(const FaultyVfs&) = delete;

  bool Registered() const { return registered_; }

  // From now on no file may grow past `bytes`: what would fails with
  // `error` (an errno: EFBIG, EDQUOT, EIO, ENOSPC). 0 lifts the limit.
  void LimitFileSize(sqlite3_int64 bytes, int error) {
    State& state = Shared();
    std::lock_guard<std::mutex> guard(state.mutex);
    state.limit = bytes;
    state.error = error;
  }
  // The file at the full path opens read-only from now on (with false,
  // read-write again); connections open already keep what they have.
  void SetReadOnly(const std::string& path, bool readOnly = true) {
    State& state = Shared();
    std::lock_guard<std::mutex> guard(state.mutex);
    if (readOnly) {
      state.readOnly.insert(path);
    } else {
      state.readOnly.erase(path);
    }
  }
  // From now on reads of the file at the full path that reach past `offset`
  // fail with `error` (an errno); an empty path lifts it.
  void FailReads(const std::string& path, sqlite3_int64 offset, int error) {
    State& state = Shared();
    std::lock_guard<std::mutex> guard(state.mutex);
    state.unreadable = path;
    state.unreadableFrom = offset;
    state.readError = error;
  }
  // Writes, truncations, -shm extensions and reads refused so far.
  int Failures() const {
    State& state = Shared();
    std::lock_guard<std::mutex> guard(state.mutex);
    return state.failures;
  }

 private:
  struct State {
    std::mutex mutex;
    std::string directory;
    sqlite3_int64 limit = 0;
    int error = EFBIG;
    std::set<std::string> readOnly;
    std::string unreadable;
    sqlite3_int64 unreadableFrom = 0;
    int readError = EIO;
    int failures = 0;
    // Lives as long as the process: connections keep a pointer to it.
    sqlite3_vfs vfs{};
  };
  // A file of this VFS; the base VFS's file follows it in the same block.
  struct File {
    sqlite3_file file;
    sqlite3_file* real;
    sqlite3_io_methods methods;
    bool faulty;  // below the directory
    std::string path;
  };

  static State& Shared() {
    static State state;
    return state;
  }
  static sqlite3_vfs* Base(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }
  static File* Of(sqlite3_file* file) { return reinterpret_cast<File*>(file); }
  static sqlite3_file* Real(sqlite3_file* file) { return Of(file)->real; }

  // Whether the file would end past the limit at `end`; if so, counts a
  // failure, sets errno as the kernel would and gives the limit and errno.
  static bool PastLimit(File* file, sqlite3_int64 end, sqlite3_int64* limit, int* error) {
    State& state = Shared();
    std::lock_guard<std::mutex> guard(state.mutex);
    if (!file->faulty || state.limit <= 0 || end <= state.limit) return false;
    *limit = state.limit;
    *error = state.error;
    ++state.failures;
    errno = state.error;
    return true;
  }

  // Whether a read of the file up to `end` fails; if so, counts a failure,
  // sets errno as the kernel would and gives the code of the unix VFS.
  static bool ReadFails(File* file, sqlite3_int64 end, int* code) {
    State& state = Shared();
    std::lock_guard<std::mutex> guard(state.mutex);
    if (!file->faulty || state.unreadable.empty() || file->path != state.unreadable ||
        end <= state.unreadableFrom)
      return false;
    ++state.failures;
    errno = state.readError;
    *code = state.readError == EIO || state.readError == ERANGE || state.readError == ENXIO
                ? SQLITE_IOERR_CORRUPTFS
                : SQLITE_IOERR_READ;
    return true;
  }

  static void Init(sqlite3_vfs* vfs, sqlite3_vfs* base) {
    vfs->iVersion = 1;
    vfs->szOsFile = static_cast<int>(sizeof(File)) + base->szOsFile;
    vfs->mxPathname = base->mxPathname;
    vfs->zName = "zorv-faulty";
    vfs->pAppData = base;
    vfs->xOpen = &Open;
    vfs->xDelete = [](sqlite3_vfs* v, const char* name, int sync) {
      return Base(v)->xDelete(Base(v), name, sync);
    };
    vfs->xAccess = [](sqlite3_vfs* v, const char* name, int flags, int* out) {
      return Base(v)->xAccess(Base(v), name, flags, out);
    };
    vfs->xFullPathname = [](sqlite3_vfs* v, const char* name, int size, char* out) {
      return Base(v)->xFullPathname(Base(v), name, size, out);
    };
    vfs->xDlOpen = [](sqlite3_vfs* v, const char* name) { return Base(v)->xDlOpen(Base(v), name); };
    vfs->xDlError = [](sqlite3_vfs* v, int size, char* out) {
      Base(v)->xDlError(Base(v), size, out);
    };
    vfs->xDlSym = [](sqlite3_vfs* v, void* lib, const char* name) {
      return Base(v)->xDlSym(Base(v), lib, name);
    };
    vfs->xDlClose = [](sqlite3_vfs* v, void* lib) { Base(v)->xDlClose(Base(v), lib); };
    vfs->xRandomness = [](sqlite3_vfs* v, int size, char* out) {
      return Base(v)->xRandomness(Base(v), size, out);
    };
    vfs->xSleep = [](sqlite3_vfs* v, int us) { return Base(v)->xSleep(Base(v), us); };
    vfs->xCurrentTime = [](sqlite3_vfs* v, double* now) {
      return Base(v)->xCurrentTime(Base(v), now);
    };
    vfs->xGetLastError = [](sqlite3_vfs* v, int size, char* out) {
      return Base(v)->xGetLastError(Base(v), size, out);
    };
  }

  static int Open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* out, int flags,
                  int* outFlags) {
    File* file = new (out) File();
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    file->faulty = false;
    if (name != nullptr) {
      State& state = Shared();
      std::lock_guard<std::mutex> guard(state.mutex);
      file->path = name;
      file->faulty = file->path.compare(0, state.directory.size(), state.directory) == 0;
      // What the unix VFS does when open(O_RDWR) is refused.
      if ((flags & SQLITE_OPEN_MAIN_DB) != 0 && (flags & SQLITE_OPEN_READWRITE) != 0 &&
          state.readOnly.count(file->path) != 0) {
        flags &= ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        flags |= SQLITE_OPEN_READONLY;
      }
    }
    const int rc = Base(vfs)->xOpen(Base(vfs), name, file->real, flags, outFlags);
    if (file->real->pMethods == nullptr) {
      file->~File();
      out->pMethods = nullptr;
      return rc;
    }
    file->methods = *file->real->pMethods;
    file->methods.xClose = [](sqlite3_file* f) {
      const int closed = Real(f)->pMethods->xClose(Real(f));
      Of(f)->~File();
      return closed;
    };
    file->methods.xRead = [](sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
      int code = 0;
      if (ReadFails(Of(f), offset + amount, &code)) return code;
      return Real(f)->pMethods->xRead(Real(f), data, amount, offset);
    };
    file->methods.xWrite = [](sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
      sqlite3_int64 limit = 0;
      int error = 0;
      if (!PastLimit(Of(f), offset + amount, &limit, &error))
        return Real(f)->pMethods->xWrite(Real(f), data, amount, offset);
      // The kernel writes what fits, then refuses the rest.
      if (limit > offset)
        Real(f)->pMethods->xWrite(Real(f), data, static_cast<int>(limit - offset), offset);
      errno = error;
      return error == ENOSPC ? SQLITE_FULL : SQLITE_IOERR_WRITE;
    };
    file->methods.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
      sqlite3_int64 limit = 0;
      int error = 0;
      sqlite3_int64 now = 0;
      Real(f)->pMethods->xFileSize(Real(f), &now);
      if (size > now && PastLimit(Of(f), size, &limit, &error) && error == EFBIG)
        return SQLITE_IOERR_TRUNCATE;
      return Real(f)->pMethods->xTruncate(Real(f), size);
    };
    file->methods.xSync = [](sqlite3_file* f, int flags) {
      return Real(f)->pMethods->xSync(Real(f), flags);
    };
    file->methods.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
      return Real(f)->pMethods->xFileSize(Real(f), size);
    };
    file->methods.xLock = [](sqlite3_file* f, int lock) {
      return Real(f)->pMethods->xLock(Real(f), lock);
    };
    file->methods.xUnlock = [](sqlite3_file* f, int lock) {
      return Real(f)->pMethods->xUnlock(Real(f), lock);
    };
    file->methods.xCheckReservedLock = [](sqlite3_file* f, int* out) {
      return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
    };
    file->methods.xFileControl = [](sqlite3_file* f, int op, void* arg) {
      return Real(f)->pMethods->xFileControl(Real(f), op, arg);
    };
    file->methods.xSectorSize = [](sqlite3_file* f) {
      return Real(f)->pMethods->xSectorSize(Real(f));
    };
    file->methods.xDeviceCharacteristics = [](sqlite3_file* f) {
      return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
    };
    if (file->methods.iVersion >= 2) {
      file->methods.xShmMap = [](sqlite3_file* f, int region, int size, int extend,
                                 void volatile** out) {
        // The -shm file grows, a page at a time, when it is shorter than the
        // region's end.
        const sqlite3_int64 end = static_cast<sqlite3_int64>(region + 1) * size;
        struct stat shm;
        const std::string path = Of(f)->path + "-shm";
        sqlite3_int64 limit = 0;
        int error = 0;
        if (extend != 0 && (stat(path.c_str(), &shm) != 0 || shm.st_size < end) &&
            PastLimit(Of(f), end, &limit, &error))
          return SQLITE_IOERR_SHMSIZE;
        return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, out);
      };
      file->methods.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
        return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
      };
      file->methods.xShmBarrier = [](sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); };
      file->methods.xShmUnmap = [](sqlite3_file* f, int deleteFlag) {
        return Real(f)->pMethods->xShmUnmap(Real(f), deleteFlag);
      };
    }
    if (file->methods.iVersion >= 3) {
      file->methods.xFetch = [](sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
        return Real(f)->pMethods->xFetch(Real(f), offset, amount, out);
      };
      file->methods.xUnfetch = [](sqlite3_file* f, sqlite3_int64 offset, void* page) {
        return Real(f)->pMethods->xUnfetch(Real(f), offset, page);
      };
    }
    out->pMethods = &file->methods;
    return rc;
  }

  sqlite3_vfs* base_ = nullptr;
  bool registered_ = false;
};
