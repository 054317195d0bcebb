/* Loaded with LD_PRELOAD into a running copy by bench/crash_replay_check.sh: records every write,
 * truncation, sync and removal of the SQLite files directly in $CRASH_RECORD_DIR (names ending
 * in .sqlite, -wal, -shm or -journal) to $CRASH_RECORD_LOG, with the bytes written, so that the
 * files can be rebuilt as any crash would have left them. Each operation runs and is logged under
 * one lock, so the log's order is the order the file system saw; the log is appended to before
 * the call returns, so what a caller acknowledged is in the log by then.
 *
 * A record: kind (1 byte: W write, T truncate, S fsync, D fdatasync, U unlink), the file's name's
 * length (1 byte), the offset or new size (int64), the length of the bytes (int64), the name,
 * the bytes. Little-endian, packed. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int log_fd = -1;
static char dir[PATH_MAX];
static size_t dir_len;

__attribute__((constructor)) static void start(void) {
  const char *log_path = getenv("CRASH_RECORD_LOG");
  const char *wanted = getenv("CRASH_RECORD_DIR");
  if (!log_path || !wanted || strlen(wanted) + 2 > sizeof dir) return;
  log_fd = (int)syscall(SYS_openat, AT_FDCWD, log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  strcpy(dir, wanted);
  dir_len = strlen(dir);
  if (dir_len > 1 && dir[dir_len - 1] == '/') dir[--dir_len] = 0;
}

/* The name of a file of interest directly in the directory (at most 255 bytes), or NULL. */
static const char *tracked(const char *path) {
  if (log_fd < 0 || strncmp(path, dir, dir_len) != 0 || path[dir_len] != '/') return NULL;
  const char *name = path + dir_len + 1;
  size_t n = strlen(name);
  if (n == 0 || n > 255 || strchr(name, '/')) return NULL;
  static const char *const endings[] = {".sqlite", ".sqlite-wal", ".sqlite-shm", ".sqlite-journal"};
  for (size_t i = 0; i < sizeof endings / sizeof *endings; i++) {
    size_t e = strlen(endings[i]);
    if (n > e && strcmp(name + n - e, endings[i]) == 0) return name;
  }
  return NULL;
}

/* The name of the file open as `fd` when it is of interest ("... (deleted)" never is). */
static const char *tracked_fd(int fd, char *buffer, size_t size) {
  if (log_fd < 0 || fd < 0) return NULL;
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, buffer, size - 1);
  if (n <= 0) return NULL;
  buffer[n] = 0;
  return tracked(buffer);
}

static void put(char kind, const char *name, int64_t offset, const void *bytes, int64_t length) {
  struct __attribute__((packed)) {
    char kind;
    uint8_t name_len;
    int64_t offset;
    int64_t length;
  } head = {kind, (uint8_t)strlen(name), offset, length};
  struct iovec parts[3] = {{&head, sizeof head}, {(void *)name, head.name_len}, {(void *)bytes, (size_t)length}};
  int saved = errno;
  /* One call: the log's records never interleave. */
  syscall(SYS_writev, log_fd, parts, 3);
  errno = saved;
}

static ssize_t recorded_pwrite(int fd, const void *buf, size_t count, off_t offset) {
  char path[PATH_MAX];
  const char *name = tracked_fd(fd, path, sizeof path);
  if (!name) return syscall(SYS_pwrite64, fd, buf, count, offset);
  pthread_mutex_lock(&lock);
  ssize_t done = syscall(SYS_pwrite64, fd, buf, count, offset);
  if (done > 0) put('W', name, offset, buf, done);
  pthread_mutex_unlock(&lock);
  return done;
}

ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset) {
  return recorded_pwrite(fd, buf, count, offset);
}
ssize_t pwrite64(int fd, const void *buf, size_t count, off_t offset) {
  return recorded_pwrite(fd, buf, count, offset);
}

ssize_t write(int fd, const void *buf, size_t count) {
  char path[PATH_MAX];
  const char *name = fd > 2 ? tracked_fd(fd, path, sizeof path) : NULL;
  if (!name) return syscall(SYS_write, fd, buf, count);
  pthread_mutex_lock(&lock);
  off_t at = lseek(fd, 0, SEEK_CUR);
  ssize_t done = syscall(SYS_write, fd, buf, count);
  if (done > 0) put('W', name, at, buf, done);
  pthread_mutex_unlock(&lock);
  return done;
}

static int recorded_sync(int fd, char kind, long call) {
  char path[PATH_MAX];
  const char *name = tracked_fd(fd, path, sizeof path);
  if (!name) return (int)syscall(call, fd);
  pthread_mutex_lock(&lock);
  int done = (int)syscall(call, fd);
  if (done == 0) put(kind, name, 0, NULL, 0);
  pthread_mutex_unlock(&lock);
  return done;
}

int fsync(int fd) { return recorded_sync(fd, 'S', SYS_fsync); }
int fdatasync(int fd) { return recorded_sync(fd, 'D', SYS_fdatasync); }

static int recorded_truncate(int fd, off_t size) {
  char path[PATH_MAX];
  const char *name = tracked_fd(fd, path, sizeof path);
  if (!name) return (int)syscall(SYS_ftruncate, fd, size);
  pthread_mutex_lock(&lock);
  int done = (int)syscall(SYS_ftruncate, fd, size);
  if (done == 0) put('T', name, size, NULL, 0);
  pthread_mutex_unlock(&lock);
  return done;
}

int ftruncate(int fd, off_t size) { return recorded_truncate(fd, size); }
int ftruncate64(int fd, off_t size) { return recorded_truncate(fd, size); }

static int recorded_unlink(int at, const char *path, int flags) {
  char full[PATH_MAX];
  const char *name = NULL;
  if (log_fd >= 0 && at == AT_FDCWD && path[0] == '/') {
    /* The directory as the program named it may differ from the canonical one: compare those. */
    const char *slash = strrchr(path, '/');
    char parent[PATH_MAX];
    size_t n = (size_t)(slash - path);
    if (n < sizeof parent) {
      memcpy(parent, path, n);
      parent[n] = 0;
      char canonical[PATH_MAX];
      if (realpath(n ? parent : "/", canonical) &&
          (size_t)snprintf(full, sizeof full, "%s%s", canonical, slash) < sizeof full) {
        name = tracked(full);
      }
    }
  }
  if (!name) return (int)syscall(SYS_unlinkat, at, path, flags);
  pthread_mutex_lock(&lock);
  int done = (int)syscall(SYS_unlinkat, at, path, flags);
  if (done == 0) put('U', name, 0, NULL, 0);
  pthread_mutex_unlock(&lock);
  return done;
}

int unlink(const char *path) { return recorded_unlink(AT_FDCWD, path, 0); }
int unlinkat(int at, const char *path, int flags) { return recorded_unlink(at, path, flags); }
