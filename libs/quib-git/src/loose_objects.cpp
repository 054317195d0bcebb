// Reads a repository's loose objects ahead of libgit2's own reader. libgit2 1.5 inflates a loose
// object until its output is full, and a file cut short gives zlib nothing more to inflate, so it
// loops for ever (a crash or a full disk during a commit leaves such files). Here a stream that
// ends early, or holds more than its header says, is an error. Objects in packs and in
// alternates are left to libgit2.
#include <fcntl.h>
#include <git2/sys/odb_backend.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "repo.hpp"

namespace quib::git::detail {

namespace {

// libgit2 reads headers of this size at most ("commit 18446744073709551615\0" fits).
constexpr std::size_t kHeaderRoom = 64;
// The start of an object's file that holds its header however it was compressed: a deflate
// block's code tables come first and take a few hundred bytes at most.
constexpr std::size_t kHeaderFileBytes = 4096;

struct LooseReader {
  git_odb_backend base;  // first: libgit2 hands back a pointer to it
  std::string objects_dir;
};

int corrupt(const git_oid* id, std::string_view why) {
  char hex[GIT_OID_HEXSZ + 1] = {};
  git_oid_tostr(hex, sizeof hex, id);
  const std::string text = "loose object " + std::string(hex) + " is corrupt: " + std::string(why);
  git_error_set_str(GIT_ERROR_ODB, text.c_str());
  return GIT_ERROR;
}

int os_failure(const std::string& path) {
  const std::string text = "failed to read loose object " + path + ": " + std::strerror(errno);
  git_error_set_str(GIT_ERROR_OS, text.c_str());
  return GIT_ERROR;
}

// The file's bytes, the first `most` of them; ENOTFOUND when the object is not loose here. A
// file that is not a regular file (a FIFO would block the reader) is refused. `cut` says whether
// the file holds more than was read.
int read_file(const LooseReader& reader, const git_oid* id, std::string& bytes, std::size_t most,
              bool& cut) {
  char hex[GIT_OID_HEXSZ + 1] = {};
  git_oid_tostr(hex, sizeof hex, id);
  const std::string path = reader.objects_dir + "/" + std::string(hex, 2) + "/" + (hex + 2);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? GIT_ENOTFOUND : os_failure(path);
  struct stat info {};
  int result = 0;
  if (::fstat(fd, &info) != 0) {
    result = os_failure(path);
  } else if (!S_ISREG(info.st_mode)) {
    result = corrupt(id, "not a regular file");
  } else {
    const auto size = static_cast<std::size_t>(info.st_size);
    cut = size > most;
    bytes.resize(cut ? most : size);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        result = os_failure(path);
        break;
      }
      if (got == 0) break;  // shrunk meanwhile: the inflate below finds it short
      done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
  }
  ::close(fd);
  return result;
}

// zlib's two header bytes: deflate with a window of at most 32 KiB, and the check sum.
bool is_zlib(std::string_view bytes) {
  if (bytes.size() < 2) return false;
  const auto first = static_cast<unsigned char>(bytes[0]);
  const auto second = static_cast<unsigned char>(bytes[1]);
  return (first & 0x8F) == 0x08 && ((first << 8) | second) % 31 == 0;
}

class Inflater {
 public:
  explicit Inflater(std::string_view input) {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream_.avail_in = static_cast<uInt>(input.size());
    ok_ = input.size() <= UINT32_MAX && inflateInit(&stream_) == Z_OK;
  }
  ~Inflater() {
    if (ok_) inflateEnd(&stream_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  enum class Step { Full, Ended, Broken };

  // Inflates into `out` until it is full or the stream ends. Every round either makes progress
  // or stops: zlib's Z_BUF_ERROR (no progress possible) is where libgit2 goes round for ever.
  Step fill(char* out, std::size_t room, std::size_t& written) {
    written = 0;
    if (!ok_) return Step::Broken;
    stream_.next_out = reinterpret_cast<Bytef*>(out);
    stream_.avail_out = static_cast<uInt>(room);
    while (stream_.avail_out > 0) {
      const int code = inflate(&stream_, Z_NO_FLUSH);
      written = room - stream_.avail_out;
      if (code == Z_STREAM_END) return Step::Ended;
      if (code != Z_OK) return Step::Broken;
    }
    return Step::Full;
  }

 private:
  z_stream stream_{};
  bool ok_ = false;
};

struct Header {
  git_object_t type = GIT_OBJECT_INVALID;
  std::size_t size = 0;
  std::size_t length = 0;  // the header's bytes with its NUL
};

// "<type> <size>\0" at the start of the inflated bytes.
bool parse_header(std::string_view head, Header& header) {
  const std::size_t nul = head.find('\0');
  const std::size_t space = head.find(' ');
  if (nul == std::string_view::npos || space == std::string_view::npos || space > nul) return false;
  header.type = git_object_string2type(std::string(head.substr(0, space)).c_str());
  if (git_object_typeisloose(header.type) == 0) return false;
  const char* first = head.data() + space + 1;
  const char* last = head.data() + nul;
  auto [end, error] = std::from_chars(first, last, header.size);
  if (error != std::errc() || end != last || first == last) return false;
  header.length = nul + 1;
  return true;
}

// The object's file inflated as far as its header: `head` holds the first bytes inflated, and
// `step` says whether the stream goes on (Full) or has ended.
struct Start {
  std::string bytes;
  std::unique_ptr<Inflater> inflater;
  char head[kHeaderRoom];
  std::size_t inflated = 0;
  Inflater::Step step = Inflater::Step::Broken;
  Header header;
  bool cut = false;  // only the start of the file was read
};

int start_object(const LooseReader& reader, const git_oid* id, Start& start,
                 std::size_t most = SIZE_MAX) {
  if (int code = read_file(reader, id, start.bytes, most, start.cut); code != 0) return code;
  // Git has not read loose objects in any other format for years; libgit2's reader of that old
  // format is not asked either.
  if (!is_zlib(start.bytes)) return corrupt(id, "not zlib data");
  start.inflater = std::make_unique<Inflater>(start.bytes);
  start.step = start.inflater->fill(start.head, sizeof start.head, start.inflated);
  if (start.step == Inflater::Step::Broken) {
    return corrupt(id, "the compressed data is cut short or damaged");
  }
  const std::string_view head(start.head, start.inflated);
  if (!parse_header(head, start.header)) {
    const bool unended = head.find('\0') == std::string_view::npos;
    return corrupt(id, unended && start.step == Inflater::Step::Full ? "header too long"
                                                                     : "bad header");
  }
  return 0;
}

int read_object_header(std::size_t* size, git_object_t* type, git_odb_backend* backend,
                       const git_oid* id) {
  const auto& reader = *reinterpret_cast<LooseReader*>(backend);
  // The header inflates from the file's first bytes, so a large object is not read whole for its
  // size; only a header the start did not hold sends the reader to the whole file.
  Start start;
  int code = start_object(reader, id, start, kHeaderFileBytes);
  if (code != 0 && start.cut) {
    Start whole;
    code = start_object(reader, id, whole);
    if (code != 0) return code;
    start.header = whole.header;
  }
  if (code != 0) return code;
  *size = start.header.size;
  *type = start.header.type;
  return 0;
}

int read_object(void** data, std::size_t* size, git_object_t* type, git_odb_backend* backend,
                const git_oid* id) {
  Start start;
  if (int code = start_object(*reinterpret_cast<LooseReader*>(backend), id, start); code != 0) {
    return code;
  }
  const Header& header = start.header;
  // Deflate expands by 1,032 times at most: a larger size is a damaged header, not a reason to
  // allocate it.
  if (header.size / 1032 > start.bytes.size()) {
    return corrupt(id, "its header claims more than the file can hold");
  }
  const std::size_t already = start.inflated - header.length;
  if (already > header.size) return corrupt(id, "its size does not match its header");
  // One byte beyond the size: a stream with more in it fills that byte instead of ending, and
  // the buffer is NUL-terminated as libgit2's own reader leaves it.
  auto* body = static_cast<char*>(git_odb_backend_data_alloc(backend, header.size + 1));
  if (body == nullptr) return GIT_ERROR;
  std::memcpy(body, start.head + header.length, already);
  std::size_t written = 0;
  auto step = start.step;
  if (step == Inflater::Step::Full) {
    step = start.inflater->fill(body + already, header.size + 1 - already, written);
  }
  int result = 0;
  if (step == Inflater::Step::Broken) {
    result = corrupt(id, "the compressed data is cut short or damaged");
  } else if (step == Inflater::Step::Full || already + written != header.size) {
    result = corrupt(id, "its size does not match its header");
  }
  if (result != 0) {
    git_odb_backend_data_free(backend, body);
    return result;
  }
  body[header.size] = '\0';
  *data = body;
  *size = header.size;
  *type = header.type;
  return 0;
}

void free_reader(git_odb_backend* backend) { delete reinterpret_cast<LooseReader*>(backend); }

}  // namespace

Result<void> guard_loose_objects(git_repository* repo) {
  git_odb* odb = nullptr;
  if (int code = git_repository_odb(&odb, repo); code < 0) return std::unexpected(failure(code));
  auto reader = std::make_unique<LooseReader>();
  git_odb_init_backend(&reader->base, GIT_ODB_BACKEND_VERSION);
  reader->base.read = read_object;
  reader->base.read_header = read_object_header;
  reader->base.free = free_reader;
  reader->objects_dir = std::string(git_repository_commondir(repo)) + "objects";
  // Above the packs (2) and libgit2's loose reader (1): asked first.
  constexpr int kPriority = 3;
  const int code = git_odb_add_backend(odb, &reader->base, kPriority);
  git_odb_free(odb);
  if (code < 0) return std::unexpected(failure(code));
  (void)reader.release();  // the object database frees it
  return {};
}

}  // namespace quib::git::detail
