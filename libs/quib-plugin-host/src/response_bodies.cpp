// Stored response bodies for plugins: the record's facts on one read connection, then the file,
// opened only inside the responses directory, with the connection already back in its pool.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "quib/models/init.hpp"
#include "quib/models/queries/lookups.hpp"
#include "quib/models/queries/send_history.hpp"
#include "quib/plugin_host/log.hpp"
#include "quib/plugin_host/shared_requests.hpp"
#include "quib/log/log.hpp"

namespace quib::plugin_events {
namespace {

// Holds plain copies of the record's facts, so they outlive the connection and the response record
// that load drops when it returns.
struct StoredBody {
  // Empty when the record names no file. body_info then replies without looking at the disk, and
  // read_chunk returns an empty string.
  std::optional<std::string> body_path;
  std::optional<std::string> content_type;
  // Comes from the record's state, not from the file: true only once the response is Closed.
  bool complete = false;
};

// Takes the error number as an argument rather than reading errno itself, so a caller can save it
// before a later call such as close overwrites it.
std::string io_error(int error) { return "I/O error: " + std::error_code(error, std::generic_category()).message(); }

// Header names compare without regard to ASCII case: "Content-Type" matches, while a name that is
// not exactly 12 characters is refused before the loop.
bool is_content_type(std::string_view name) {
  constexpr std::string_view kName = "content-type";
  if (name.size() != kName.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // Folding A to Z by hand keeps the result independent of the process locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kName[i]) return false;
  }
  return true;
}

std::expected<StoredBody, std::string> load(models::QueryManager& queries, std::string_view response_id,
                                            const std::optional<std::string>& workspace_id) {
  auto db = queries.connect();
  if (!db) return std::unexpected(db.error().message());
  auto response = models::get_http_response(*db, response_id);
  if (!response) return std::unexpected(response.error().message());
  // An absent workspace is refused like a foreign one, so a caller without a workspace reads no
  // body. The check runs before any fact is copied out.
  if (!workspace_id || response->workspace_id != *workspace_id) {
    return std::unexpected(outside_workspace("HTTP response", response_id));
  }
  StoredBody body;
  body.body_path = std::move(response->body_path);
  body.complete = response->state == models::HttpResponseState::Closed;
  // The first matching header wins; a later duplicate is ignored.
  for (auto& header : response->headers) {
    if (is_content_type(header.name)) {
      body.content_type = std::move(header.value);
      break;
    }
  }
  return body;
}

// The body file, resolved inside the responses directory: a path stored elsewhere is never
// opened, whatever wrote it into the record.
std::expected<std::filesystem::path, std::string> body_file(const std::filesystem::path& responses_dir,
                                                            const std::string& body_path) {
  auto file = models::response_body_file(responses_dir, body_path);
  if (!file) return std::unexpected(std::string("I/O error: Response body is outside the responses directory"));
  return *file;
}

}  // namespace

std::expected<p::GetHttpResponseBodyInfoResponse, std::string> StoredResponseBodies::body_info(
    std::string_view response_id, const std::optional<std::string>& workspace_id) {
  auto body = load(queries_, response_id, workspace_id);
  if (!body) return std::unexpected(std::move(body.error()));
  p::GetHttpResponseBodyInfoResponse info;
  info.complete = body->complete;
  info.content_type = std::move(body->content_type);
  if (!body->body_path) return info;
  auto file = body_file(responses_dir_, *body->body_path);
  if (!file) return std::unexpected(std::move(file.error()));
  struct stat status {};
  // The length is the file's size at this moment, so it can still grow while complete is false. A
  // file that is named but missing is an error, unlike a record without a file.
  if (::stat(file->c_str(), &status) != 0) return std::unexpected(io_error(errno));
  info.content_length = static_cast<std::uint64_t>(status.st_size);
  return info;
}

std::expected<std::string, std::string> StoredResponseBodies::read_chunk(
    std::string_view response_id, const std::optional<std::string>& workspace_id, std::uint64_t offset,
    std::uint64_t length) {
  auto body = load(queries_, response_id, workspace_id);
  if (!body) return std::unexpected(std::move(body.error()));
  // Comes after load, so even a request for zero bytes must name a response that exists in the
  // caller's workspace.
  if (!body->body_path || length == 0) return std::string();
  auto file = body_file(responses_dir_, *body->body_path);
  if (!file) return std::unexpected(std::move(file.error()));
  const int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error(errno));
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    // close may change errno, so the value is kept first.
    const int error = errno;
    ::close(fd);
    return std::unexpected(io_error(error));
  }
  const auto size = static_cast<std::uint64_t>(status.st_size);
  std::string bytes;
  // The file may still grow while a response is received: read to the end as it is now, within
  // the chunk's bound; an offset past the end reads nothing.
  const std::uint64_t wanted = std::min(length, kMaxBodyChunk);
  // The comparison keeps the unsigned subtraction from wrapping: with offset 10 and size 4, size -
  // offset would be a huge number to reserve.
  if (offset < size) bytes.reserve(static_cast<std::size_t>(std::min(wanted, size - offset)));
  // The offset test keeps the cast to off_t below from turning negative; an offset at or past that
  // limit yields an empty string.
  while (offset < static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) && bytes.size() < wanted) {
    char buffer[64 * 1024];
    // With 100000 bytes wanted and full reads, the first pass asks for 65536 and the second for
    // 34464, so the result never exceeds the bound.
    const std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, wanted - bytes.size()));
    // pread may return fewer bytes than asked, hence the loop, and the position is carried in
    // offset rather than in the descriptor.
    const ssize_t n = ::pread(fd, buffer, ask, static_cast<off_t>(offset));
    // An interrupted read moved nothing, so the same request is repeated with offset and bytes
    // unchanged.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(io_error(error));
    }
    // End of the file as it stands now. The caller gets what was gathered, which may be shorter
    // than it asked for.
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  return bytes;
}

// The logger is fetched on the first call and kept in a static, which keeps the returned reference
// usable between calls.
spdlog::logger& plugin_events_log() {
  static const auto logger = quib::log::logger("quib::plugin_events");
  return *logger;
}

}  // namespace quib::plugin_events
