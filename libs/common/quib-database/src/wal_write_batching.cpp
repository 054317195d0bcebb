// The log-batching VFS (see wal_write_batching.hpp). Only files SQLite opens as a log are
// wrapped; every other file is the default VFS's own object.
#include "wal_write_batching.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

namespace quib::database::detail {
namespace {

// The log's layout (SQLite's file format): a 32-byte header holding the page size at byte 8,
// then frames of a 24-byte header and a page; a frame header's bytes 4-7 are non-zero on the
// frame that commits.
constexpr sqlite3_int64 kLogHeader = 32;
constexpr sqlite3_int64 kFrameHeader = 24;
constexpr std::size_t kMaxGathered = 1 << 20;
// What a connection keeps of its gathering buffer between commits: a large transaction's buffer
// is let go rather than held by every pooled connection for the rest of the run.
constexpr std::size_t kKeptCapacity = 256 * 1024;
// The default VFS writes at most 128 KiB - 1 bytes a call (it masks the length with 0x1ffff),
// so larger runs go in pieces of whole 4 KiB blocks below that.
constexpr std::size_t kWritePiece = 124 * 1024;

sqlite3_vfs* base_vfs = nullptr;

std::uint32_t read_be32(const unsigned char* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

bool valid_page_size(std::uint32_t size) {
  return size >= 512 && size <= 65536 && (size & (size - 1)) == 0;
}

// The wrapper of one open log; the default VFS's own file object follows it in memory.
struct LogFile {
  sqlite3_file base;  // first, as SQLite sees it
  sqlite3_file* real;
  std::string gathered;
  sqlite3_int64 gathered_at = 0;
  std::uint32_t page_size = 0;  // 0: not known yet
};

constexpr std::size_t kLogFileSize = (sizeof(LogFile) + 15) / 16 * 16;

LogFile& log_of(sqlite3_file* file) { return *reinterpret_cast<LogFile*>(file); }

int flush(LogFile& log) {
  int rc = SQLITE_OK;
  for (std::size_t done = 0; done < log.gathered.size() && rc == SQLITE_OK; done += kWritePiece) {
    const std::size_t piece = std::min(kWritePiece, log.gathered.size() - done);
    rc = log.real->pMethods->xWrite(log.real, log.gathered.data() + done, static_cast<int>(piece),
                                    log.gathered_at + static_cast<sqlite3_int64>(done));
  }
  if (log.gathered.capacity() > kKeptCapacity) {
    std::string().swap(log.gathered);
  } else {
    log.gathered.clear();
  }
  return rc;
}

// The page size from the log's header, in what is gathered or else in the file.
std::uint32_t page_size(LogFile& log) {
  if (log.page_size != 0) return log.page_size;
  unsigned char header[kLogHeader];
  if (log.gathered_at == 0 && log.gathered.size() >= sizeof header) {
    std::memcpy(header, log.gathered.data(), sizeof header);
  } else if (log.real->pMethods->xRead(log.real, header, sizeof header, 0) != SQLITE_OK) {
    return 0;
  }
  const std::uint32_t size = read_be32(header + 8);
  if (valid_page_size(size)) log.page_size = size;
  return log.page_size;
}

// Whether the write of [from, to) completed a frame that commits, or one whose header is no
// longer gathered (so whether it commits cannot be told).
bool completes_commit(LogFile& log, sqlite3_int64 from, sqlite3_int64 to) {
  const std::uint32_t size = page_size(log);
  if (size == 0) return true;
  const sqlite3_int64 frame = kFrameHeader + size;
  sqlite3_int64 index = from < kLogHeader ? 0 : (from - kLogHeader) / frame;
  for (;; ++index) {
    const sqlite3_int64 start = kLogHeader + index * frame;
    if (start + frame > to) return false;
    if (start < log.gathered_at) return true;
    const auto* header =
        reinterpret_cast<const unsigned char*>(log.gathered.data() + (start - log.gathered_at));
    if (read_be32(header + 4) != 0) return true;
  }
}

int log_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  LogFile& log = log_of(file);
  if (!log.gathered.empty() &&
      offset != log.gathered_at + static_cast<sqlite3_int64>(log.gathered.size())) {
    if (const int rc = flush(log); rc != SQLITE_OK) return rc;
  }
  if (log.gathered.empty()) log.gathered_at = offset;
  log.gathered.append(static_cast<const char*>(data), static_cast<std::size_t>(amount));
  if (offset == 0) log.page_size = 0;  // a new header: read its size afresh
  if (log.gathered.size() >= kMaxGathered || completes_commit(log, offset, offset + amount)) {
    return flush(log);
  }
  return SQLITE_OK;
}

int log_close(sqlite3_file* file) {
  LogFile& log = log_of(file);
  const int flushed = flush(log);
  const int closed = log.real->pMethods->xClose(log.real);
  log.~LogFile();
  return flushed != SQLITE_OK ? flushed : closed;
}

// Any other call on the log sees the file as SQLite wrote it: what is gathered goes first.
template <auto Method, class... Args>
int flushed_then(sqlite3_file* file, Args... args) {
  LogFile& log = log_of(file);
  if (const int rc = flush(log); rc != SQLITE_OK) return rc;
  return (log.real->pMethods->*Method)(log.real, args...);
}

int log_truncate(sqlite3_file* file, sqlite3_int64 size) {
  log_of(file).page_size = 0;
  return flushed_then<&sqlite3_io_methods::xTruncate>(file, size);
}

// Asked while frames are written; they change nothing in the file.
int log_sector_size(sqlite3_file* file) {
  return log_of(file).real->pMethods->xSectorSize(log_of(file).real);
}

int log_device_characteristics(sqlite3_file* file) {
  return log_of(file).real->pMethods->xDeviceCharacteristics(log_of(file).real);
}

// Version 1 methods: SQLite maps no log into memory and keeps no shared memory on it.
const sqlite3_io_methods kLogMethods = {
    1,
    log_close,
    flushed_then<&sqlite3_io_methods::xRead, void*, int, sqlite3_int64>,
    log_write,
    log_truncate,
    flushed_then<&sqlite3_io_methods::xSync, int>,
    flushed_then<&sqlite3_io_methods::xFileSize, sqlite3_int64*>,
    flushed_then<&sqlite3_io_methods::xLock, int>,
    flushed_then<&sqlite3_io_methods::xUnlock, int>,
    flushed_then<&sqlite3_io_methods::xCheckReservedLock, int*>,
    flushed_then<&sqlite3_io_methods::xFileControl, int, void*>,
    log_sector_size,
    log_device_characteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

int open_file(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  if ((flags & SQLITE_OPEN_WAL) == 0) return base_vfs->xOpen(base_vfs, name, file, flags, out_flags);
  auto* log = new (file) LogFile{};
  log->base.pMethods = nullptr;
  log->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kLogFileSize);
  const int rc = base_vfs->xOpen(base_vfs, name, log->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    // SQLite does not close a file whose open failed; the default VFS's object needs none.
    log->~LogFile();
    file->pMethods = nullptr;
    return rc;
  }
  log->base.pMethods = &kLogMethods;
  return SQLITE_OK;
}

// The rest of the VFS is the default one's, called with its own object.
template <auto Method, class... Args>
auto base_call(sqlite3_vfs*, Args... args) {
  return (base_vfs->*Method)(base_vfs, args...);
}

const char* register_vfs() {
  if (sqlite3_initialize() != SQLITE_OK) return nullptr;
  base_vfs = sqlite3_vfs_find(nullptr);
  // Version 2 at least, for the time in milliseconds SQLite's busy handling asks for.
  if (base_vfs == nullptr || base_vfs->iVersion < 2) return nullptr;
  static sqlite3_vfs vfs{};
  vfs.iVersion = 2;
  vfs.szOsFile = static_cast<int>(kLogFileSize) + base_vfs->szOsFile;
  vfs.mxPathname = base_vfs->mxPathname;
  vfs.zName = "quib-wal-batching";
  vfs.xOpen = open_file;
  vfs.xDelete = base_call<&sqlite3_vfs::xDelete, const char*, int>;
  vfs.xAccess = base_call<&sqlite3_vfs::xAccess, const char*, int, int*>;
  vfs.xFullPathname = base_call<&sqlite3_vfs::xFullPathname, const char*, int, char*>;
  vfs.xDlOpen = base_call<&sqlite3_vfs::xDlOpen, const char*>;
  vfs.xDlError = base_call<&sqlite3_vfs::xDlError, int, char*>;
  vfs.xDlSym = base_call<&sqlite3_vfs::xDlSym, void*, const char*>;
  vfs.xDlClose = base_call<&sqlite3_vfs::xDlClose, void*>;
  vfs.xRandomness = base_call<&sqlite3_vfs::xRandomness, int, char*>;
  vfs.xSleep = base_call<&sqlite3_vfs::xSleep, int>;
  vfs.xCurrentTime = base_call<&sqlite3_vfs::xCurrentTime, double*>;
  vfs.xGetLastError = base_call<&sqlite3_vfs::xGetLastError, int, char*>;
  vfs.xCurrentTimeInt64 = base_call<&sqlite3_vfs::xCurrentTimeInt64, sqlite3_int64*>;
  if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) return nullptr;
  return vfs.zName;
}

}  // namespace

const char* wal_write_batching_vfs() {
  static const char* const name = register_vfs();
  return name;
}

}  // namespace quib::database::detail
