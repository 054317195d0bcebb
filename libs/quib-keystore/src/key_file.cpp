// The key file: the fallback store where no Secret Service answers. One JSON document of
// entries in the data directory, mode 0600. A first write takes an exclusive lock on a file
// beside it (so two processes on one data directory cannot both add the same entry), reads the
// document again, and writes the new one to a temporary file that is synced and renamed over
// the old: a crash or SIGKILL at any point leaves the old document or the new one, never a torn
// file. A document that does not read is reported and never overwritten.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include "quib/codec/json.hpp"
#include <system_error>
#include <utility>

#include "quib/keystore/key_store.hpp"

namespace quib::keystore {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

Error unavailable(std::string message) { return Error{ErrorKind::Unavailable, std::move(message)}; }

std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// Closes on every path; a descriptor that is handed on is released first.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// A short write, an interrupted call and a zero-byte write are all retried or reported: the
// file must hold every byte before it is renamed into place.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

struct Entries {
  Json document = Json{{"version", 1}, {"entries", Json::array()}};
};

class KeyFile final : public KeyStore {
 public:
  explicit KeyFile(fs::path path) : path_(std::move(path)) {}

  std::expected<std::string, Error> get(const EntryName& entry) override {
    if (auto checked = check_entry(entry); !checked) return std::unexpected(checked.error());
    std::lock_guard lock(mutex_);
    auto entries = read();
    if (!entries) return std::unexpected(entries.error());
    if (const Json* found = find(*entries, entry)) return found->at("secret").get<std::string>();
    return std::unexpected(Error{ErrorKind::NoEntry, "No matching entry found in the key file"});
  }

  std::expected<void, Error> add(const EntryName& entry, std::string_view secret) override {
    if (auto checked = check_entry(entry); !checked) return std::unexpected(checked.error());
    std::lock_guard lock(mutex_);
    auto locked = lock_file();
    if (!locked) return std::unexpected(locked.error());
    Fd lock_fd(*locked);  // the lock goes with the descriptor
    auto entries = read();
    if (!entries) return std::unexpected(entries.error());
    if (find(*entries, entry)) {
      return std::unexpected(Error{ErrorKind::Exists, "The key-store entry already exists"});
    }
    entries->document["entries"].push_back(
        Json{{"service", entry.service}, {"account", entry.account}, {"secret", secret}});
    return replace(entries->document.dump(2) + "\n");
  }

  std::string describe() const override { return "key file " + path_.string(); }

 private:
  static const Json* find(const Entries& entries, const EntryName& entry) {
    for (const Json& item : entries.document.at("entries")) {
      if (item.at("service") == entry.service && item.at("account") == entry.account) return &item;
    }
    return nullptr;
  }

  std::expected<int, Error> lock_file() const {
    const fs::path lock_path = path_.string() + ".lock";
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      return std::unexpected(
          unavailable("Cannot open the key file's lock " + lock_path.string() + ": " + errno_text(errno)));
    }
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return std::unexpected(unavailable("Cannot lock the key file: " + errno_text(code)));
    }
    return fd;
  }

  // The document as stored; an empty one when there is no file yet.
  std::expected<Entries, Error> read() const {
    Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
      if (errno == ENOENT) return Entries{};
      return std::unexpected(
          unavailable("Cannot read the key file " + path_.string() + ": " + errno_text(errno)));
    }
    std::string text;
    char buffer[4096];
    while (true) {
      const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        return std::unexpected(
            unavailable("Cannot read the key file " + path_.string() + ": " + errno_text(errno)));
      }
      if (got == 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
    }
    Entries entries;
    entries.document = Json::parse(text, nullptr, false);
    if (!well_formed(entries.document)) {
      // Left as it is: a damaged file may still hold a key someone can recover by hand.
      return std::unexpected(unavailable("The key file " + path_.string() + " is damaged"));
    }
    return entries;
  }

  static bool well_formed(const Json& document) {
    if (!document.is_object() || !document.contains("entries") || !document["entries"].is_array()) {
      return false;
    }
    for (const Json& item : document["entries"]) {
      if (!item.is_object()) return false;
      for (const char* key : {"service", "account", "secret"}) {
        if (!item.contains(key) || !item[key].is_string()) return false;
      }
    }
    return true;
  }

  // Writes `text` to a temporary file beside the key file, syncs it and renames it into place,
  // then syncs the directory so the rename itself survives a power cut.
  std::expected<void, Error> replace(const std::string& text) const {
    const fs::path temporary = path_.string() + ".tmp";
    auto fail = [&](std::string_view what) {
      const int code = errno;
      ::unlink(temporary.c_str());
      return std::unexpected(unavailable("Cannot " + std::string(what) + " the key file " +
                                         path_.string() + ": " + errno_text(code)));
    };
    {
      Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (fd.get() < 0) return fail("write");
      // The mode does not depend on the creation mask: the file holds keys.
      if (::fchmod(fd.get(), 0600) != 0) return fail("protect");
      if (!write_all(fd.get(), text)) return fail("write");
      if (::fsync(fd.get()) != 0) return fail("sync");
      if (::close(fd.release()) != 0) return fail("write");
    }
    if (::rename(temporary.c_str(), path_.c_str()) != 0) return fail("replace");
    Fd dir(::open(path_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) (void)::fsync(dir.get());
    return {};
  }

  fs::path path_;
  std::mutex mutex_;  // one writer of this process at a time; the file lock covers the others
};

}  // namespace

std::shared_ptr<KeyStore> open_key_file(std::filesystem::path path) {
  return std::make_shared<KeyFile>(std::move(path));
}

}  // namespace quib::keystore
