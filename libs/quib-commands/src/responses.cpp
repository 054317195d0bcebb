/*
 * Looks up what is stored about a response, and reads, copies and writes files for the commands.
 * The lookups turn a model error into the commands' `Error` and keep "nothing stored" apart from
 * failure by returning an empty optional. The file readers share one read loop and return the bare
 * system error code, while copying and writing return an `Error` whose text names the path.
 * Descriptors are held by a scope guard, so early returns do not leak them.
 */
#include "quib/commands/responses.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <span>

#include "quib/codec/utf8.hpp"
#include "quib/models/blob_store.hpp"
#include "quib/models/client_db.hpp"
#include "quib/models/queries/lookups.hpp"

namespace quib::commands {
namespace {

// Reads `errno` at the moment of the call, so it has to come straight after the failing system
// call, before another call can overwrite the value.
std::error_code last_error() { return {errno, std::generic_category()}; }

// The system's words first and whole, as callers match them, then the file they are about, which
// they do not name, and its folder when that is not there.
Error write_failure(const std::filesystem::path& to, const std::error_code& error) {
  // The lookups below take an error code so that they do not throw while an error is already being
  // reported; what they fail with is dropped in favour of the first error.
  std::error_code ignored;
  // A relative path means little to a reader who does not know the working directory. From
  // /home/u, "out/../a.txt" is shown as "/home/u/a.txt"; the ".." is folded by text alone, without
  // following links.
  const std::filesystem::path shown = to.is_relative() ? std::filesystem::absolute(to, ignored).lexically_normal() : to;
  std::string text = error.message() + ". Could not write " + codec::lossy_utf8(shown.string());
  const std::filesystem::path folder = shown.parent_path();
  // The bare system words could be taken to mean the file itself, which need not exist before a
  // write. With /w/x missing, the text becomes "No such file or directory. Could not write
  // /w/x/a.txt: the folder /w/x does not exist".
  if (error == std::errc::no_such_file_or_directory && !folder.empty() && !std::filesystem::exists(folder, ignored)) {
    text += ": the folder " + codec::lossy_utf8(folder.string()) + " does not exist";
  }
  return Error::generic(std::move(text));
}

// Closes a descriptor when the scope ends.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  // A copy would close the same number twice, and by the second time that number may belong to
  // another file opened since.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    // A negative value means that the open failed or that `close()` has already run, so there is
    // nothing left to release.
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, so that a failure to flush is seen.
  std::error_code close() {
    const int fd = fd_;
    // Given up before the system call, so the destructor does not close the number again, even
    // when this close reports an error.
    fd_ = -1;
    return ::close(fd) == 0 ? std::error_code() : last_error();
  }

 private:
  int fd_;
};

}  // namespace

std::expected<std::optional<std::string>, Error> http_response_body_path(
    models::ClientDbReader& db, std::string_view response_id) {
  auto response = get_http_response(db, response_id);
  if (!response) return std::unexpected(Error::model(response.error()));
  // A response without a body is a success holding an empty optional. Callers must check both
  // layers: first for an error, then for a path.
  return std::move(response->body_path);
}

std::expected<std::string, Error> body_path_to_save(models::ClientDbReader& db,
                                                    std::string_view response_id) {
  auto path = http_response_body_path(db, response_id);
  if (!path) return std::unexpected(std::move(path.error()));
  // Saving needs a file to copy from, so here the empty optional of `http_response_body_path`
  // becomes an error. After this check `**path` is valid: the first star opens the expected, the
  // second the optional.
  if (!*path) return std::unexpected(Error::generic("Response does not have a body"));
  return std::move(**path);
}

std::expected<std::vector<models::HttpResponseEvent>, Error> http_response_events(
    models::ClientDbReader& db, std::string_view response_id) {
  auto events = list_http_response_events(db, response_id);
  if (!events) return std::unexpected(Error::model(events.error()));
  return std::move(*events);
}

std::expected<std::optional<std::vector<std::uint8_t>>, Error> http_request_body(
    models::BlobContext& blobs, std::string_view response_id) {
  // An empty body is never stored, so no data means no chunks.
  auto body = blobs.read_body(models::request_body_id(response_id));
  if (!body) return std::unexpected(Error::model(body.error()));
  // Tells "no body" apart from a body with bytes, so a caller that receives a vector can count on
  // it not being empty.
  if (body->empty()) return std::nullopt;
  return std::move(*body);
}

namespace {

// The pieces of an open file, as read_file_pieces hands them; `piece` bytes of room.
std::expected<void, std::error_code> read_pieces(const Fd& file, std::span<char> piece,
                                                 const std::function<bool(std::string_view)>& take) {
  // Ends at the end of the file, on an error, or when `take` returns false; the first and last
  // both count as success. `take` never sees an empty piece, since zero bytes read means the end.
  // Its view points into the shared room, which the next read overwrites, so it must copy what it
  // wants to keep.
  while (true) {
    const ssize_t n = ::read(file.get(), piece.data(), piece.size());
    // A signal that arrives before any data was read is not a failure, so the same read is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    if (n == 0 || !take(std::string_view(piece.data(), static_cast<std::size_t>(n)))) return {};
  }
}

// Fills `room` from `offset` on; the file must hold that many bytes there.
std::expected<void, std::error_code> read_at(const Fd& file, std::span<char> room, std::uint64_t offset) {
  while (!room.empty()) {
    // Reads at an explicit offset and leaves the file's own position alone. `read_in_pieces`
    // relies on this: after `lines_end` has searched from the back, its `read` calls still start
    // at byte 0. A short read only shrinks `room` and moves `offset` on, and the loop fetches the
    // rest.
    const ssize_t n = ::pread(file.get(), room.data(), room.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));  // cut short meanwhile
    room = room.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

// How far the file's lines reach: the offset just past its last CR or LF, found from the back a
// piece at a time; 0 when it holds none.
std::expected<std::uint64_t, std::error_code> lines_end(const Fd& file, std::span<char> room) {
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(last_error());
  std::uint64_t end = static_cast<std::uint64_t>(info.st_size);
  // Take the 10 bytes "ab\ncd\nefgh" and room for 4. The first pass reads offsets 6 to 9, "efgh",
  // finds no line end and sets `end` to 6. The second reads offsets 2 to 5, "\ncd\n", finds the
  // last one at index 3 and returns 6 - 4 + 3 + 1 = 6, the length of "ab\ncd\n".
  while (end > 0) {
    // The piece nearest the start of the file may be shorter than the room; without the minimum,
    // `end - size` would wrap below zero.
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(room.size(), end));
    if (auto read = read_at(file, room.first(size), end - size); !read) return std::unexpected(read.error());
    const auto last = std::string_view(room.data(), size).find_last_of("\r\n");
    if (last != std::string_view::npos) return end - size + last + 1;
    end -= size;
  }
  return 0;
}

// The file's bytes a piece at a time; with `lines_only`, only up to the end of its last line end.
std::expected<void, std::error_code> read_in_pieces(const std::filesystem::path& path, std::size_t piece,
                                                    bool lines_only,
                                                    const std::function<bool(std::string_view)>& take) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(last_error());
  // A room of 0 bytes would make every read return 0, which looks like the end of the file, and
  // would keep `lines_end` from ever moving back. So a piece of 0 is treated as 1.
  const std::size_t room_size = std::max<std::size_t>(piece, 1);
  const auto room = std::make_unique_for_overwrite<char[]>(room_size);
  const std::span<char> span(room.get(), room_size);
  if (!lines_only) return read_pieces(file, span, take);
  auto left = lines_end(file, span);
  if (!left) return std::unexpected(left.error());
  // Without this, the loop below would read a piece, cut it to nothing and hand `take` an empty
  // view.
  if (*left == 0) return {};
  return read_pieces(file, span, [&](std::string_view bytes) {
    // With 6 bytes left and pieces of 4, "ab\nc" passes whole and leaves 2; the next piece "d\nef"
    // is cut to "d\n" and leaves 0. The limit was fixed before reading began, so lines appended
    // meanwhile are not passed on.
    if (bytes.size() > *left) bytes = bytes.substr(0, static_cast<std::size_t>(*left));
    *left -= bytes.size();
    // `take` gets the piece before the count is tested, so the last one is delivered too. Reaching
    // 0 then stops the loop without another read.
    return take(bytes) && *left > 0;
  });
}

}  // namespace

std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(last_error());
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(last_error());
  std::string out;
  // The size is only a hint to avoid regrowing the string: reading goes on to the actual end, so a
  // file that has grown since is still read as far as it goes. Pipes and devices have no useful
  // size and skip the step.
  if (S_ISREG(info.st_mode)) out.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  auto read = read_pieces(file, buffer, [&](std::string_view bytes) {
    out.append(bytes);
    return true;
  });
  if (!read) return std::unexpected(read.error());
  return out;
}

std::expected<void, std::error_code> read_file_pieces(const std::filesystem::path& path, std::size_t piece,
                                                      const std::function<bool(std::string_view)>& take) {
  return read_in_pieces(path, piece, false, take);
}

// Only the total is limited to whole lines, not each piece: a line longer than the room, or one
// that straddles two pieces, reaches `take` in parts that the caller must join. Text after the
// last CR or LF is held back, so a file without either calls `take` not at all and still succeeds.
std::expected<void, std::error_code> read_file_lines(const std::filesystem::path& path, std::size_t piece,
                                                     const std::function<bool(std::string_view)>& take) {
  return read_in_pieces(path, piece, true, take);
}

std::expected<void, Error> copy_file_replacing(const std::filesystem::path& from,
                                               const std::filesystem::path& to) {
  std::error_code error;
  // Without `overwrite_existing`, a target that is already there would be reported as an error
  // instead of being replaced.
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
  if (!error) return {};
  std::error_code ignored;
  // The one error code does not say which of the two paths it concerns, and a missing source gives
  // the same "no such file" as a missing target folder. Looking for the source afterwards decides
  // which path the message names.
  if (!std::filesystem::exists(from, ignored)) {
    return std::unexpected(Error::generic(error.message() + ". Could not read " + codec::lossy_utf8(from.string())));
  }
  return std::unexpected(write_failure(to, error));
}

std::expected<void, Error> write_file_replacing(const std::filesystem::path& to,
                                                std::string_view bytes) {
  // Takes `errno` when it is called, not when it is defined, so it must be the first thing done
  // after a failed open or write.
  const auto fail = [&] { return std::unexpected(write_failure(to, last_error())); };
  // Creates the file or empties an existing one at once, so empty `bytes` leave an empty file
  // behind. The mode applies only to a newly created file and is narrowed by the process's umask.
  Fd file(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.get() < 0) return fail();
  while (!bytes.empty()) {
    const ssize_t n = ::write(file.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail();
    // A write may accept fewer bytes than offered. If 4 of 10 are taken, the view moves on by 4
    // and the next round offers the other 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only on closing, so success is not claimed before
  // this. The code comes from `close()` itself, so `fail`, which would read `errno` anew, is not
  // used.
  if (auto closed = file.close()) return std::unexpected(write_failure(to, closed));
  return {};
}

}  // namespace quib::commands
