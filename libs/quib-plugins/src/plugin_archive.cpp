// A plugin archive as the registry serves it: its digest, the names it may install under, and
// the unpacking of its zip entries (libarchive's zip reader, from memory) into a new directory.
// An archive is untrusted input: no entry may land outside that directory, links are refused
// rather than followed or made, and the entries' number and decompressed size are capped.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "quib/codec/codec.hpp"
#include "quib/plugins/install.hpp"

namespace quib::plugins::install {
namespace {

namespace fs = std::filesystem;

Error zip_error(std::string text) {
  std::string debug = codec::to_debug(text);
  return Error::wrapped(ErrorKind::ZipError, std::move(text), std::move(debug));
}

// The components of a relative path written with "/", or none when the path could leave the
// directory it is joined to or names it in a platform's own way: a leading "/", a drive ("C:"),
// a backslash (a separator elsewhere), or a ".." component. "." and empty components are dropped.
std::optional<std::vector<std::string>> safe_components(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos) return std::nullopt;
  if (path.size() >= 2 && path[1] == ':') return std::nullopt;
  std::vector<std::string> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part == "..") return std::nullopt;
    if (part.empty() || part == ".") continue;
    parts.emplace_back(part);
  }
  return parts;
}

struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;
  // The close's own failure (a write the kernel could not finish shows up here).
  bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_;
};

// Every byte, or the reason: a short write is retried, an interrupted one too, and a write that
// takes nothing is a failure rather than a loop.
std::expected<void, std::string> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return std::unexpected(std::system_category().message(errno));
    if (written == 0) return std::unexpected(std::string("no bytes written"));
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return {};
}

}  // namespace

std::expected<fs::path, Error> install_path_of(std::string_view name) {
  auto refuse = [&] {
    return std::unexpected(Error::plugin(fmt::format("Invalid plugin name {}: it must be a relative path of plain names",
                                                     codec::to_debug(std::string(name)))));
  };
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) return refuse();
  if (name.size() >= 2 && name[1] == ':') return refuse();
  fs::path relative;
  std::string_view rest = name;
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) return refuse();
    relative /= std::string(part);
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return relative;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  hex.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::expected<void, Error> extract_plugin_archive(std::string_view bytes, const fs::path& into,
                                                  const ArchiveLimits& limits) {
  std::error_code ec;
  if (!fs::create_directory(into, ec)) {
    return std::unexpected(ec ? Error::io(ec) : Error::io(fmt::format("{} exists already", into.string())));
  }
  std::unique_ptr<struct archive, ArchiveCloser> archive(archive_read_new());
  if (!archive) return std::unexpected(zip_error("cannot make an archive reader"));
  archive_read_support_format_zip(archive.get());
  auto failure = [&](std::string_view what) {
    const char* text = archive_error_string(archive.get());
    return std::unexpected(zip_error(text ? fmt::format("{}: {}", what, text) : std::string(what)));
  };
  if (bytes.empty()) return std::unexpected(zip_error("invalid Zip archive: the archive is empty"));
  if (archive_read_open_memory(archive.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return failure("invalid Zip archive");
  }
  std::uint64_t entries = 0;
  std::uint64_t extracted = 0;
  std::array<char, 64 * 1024> buffer{};
  while (true) {
    struct archive_entry* entry = nullptr;
    const int next = archive_read_next_header(archive.get(), &entry);
    if (next == ARCHIVE_EOF) break;
    if (next != ARCHIVE_OK && next != ARCHIVE_WARN) return failure("invalid Zip archive");
    if (++entries > limits.max_entries) {
      return std::unexpected(zip_error(fmt::format("the archive has more than {} entries", limits.max_entries)));
    }
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";
    const auto parts = safe_components(name);
    if (!parts) return std::unexpected(zip_error(fmt::format("entry {} leads outside the plugin directory", codec::to_debug(name))));
    const auto type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry) || (type != AE_IFREG && type != AE_IFDIR)) {
      return std::unexpected(zip_error(fmt::format("entry {} is not a file or a directory", codec::to_debug(name))));
    }
    fs::path target = into;
    for (const auto& part : *parts) target /= part;
    if (parts->empty()) continue;  // the directory itself
    if (type == AE_IFDIR) {
      fs::create_directories(target, ec);
      if (ec) return std::unexpected(zip_error(fmt::format("cannot create {}: {}", codec::to_debug(name), ec.message())));
      continue;
    }
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(zip_error(fmt::format("cannot create {}: {}", codec::to_debug(name), ec.message())));
    // Nothing is opened through a link, and an entry never overwrites an earlier one.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      return std::unexpected(
          zip_error(fmt::format("cannot write {}: {}", codec::to_debug(name), std::system_category().message(errno))));
    }
    FileCloser file(fd);
    while (true) {
      const la_ssize_t got = archive_read_data(archive.get(), buffer.data(), buffer.size());
      if (got == 0) break;
      if (got < 0) return failure(fmt::format("cannot read {}", codec::to_debug(name)));
      extracted += static_cast<std::uint64_t>(got);
      if (extracted > limits.max_extracted_bytes) {
        return std::unexpected(
            zip_error(fmt::format("the archive unpacks to more than {} bytes", limits.max_extracted_bytes)));
      }
      auto written = write_all(fd, buffer.data(), static_cast<std::size_t>(got));
      if (!written) return std::unexpected(zip_error(fmt::format("cannot write {}: {}", codec::to_debug(name), written.error())));
    }
    if (!file.close()) {
      return std::unexpected(
          zip_error(fmt::format("cannot write {}: {}", codec::to_debug(name), std::system_category().message(errno))));
    }
  }
  return {};
}

}  // namespace quib::plugins::install
