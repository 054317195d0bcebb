// The connection file: where the running copy listens and the token it wants. It is created
// with mode 0600 before anything is written, so the token is never readable by others.
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "quib/codec/json.hpp"

#include "quib/shell/ipc.hpp"

namespace quib::shell {

// Makes the IPC token, saves it with the port and pid as one JSON object, and reads that object
// back. Writer and reader agree through the key names alone: port and token must be present on
// reading, while pid and assets may be absent. Writing fills a temporary file and renames it into
// place, so a reader opening the path never meets a half-written one. File failures come back as
// ShellError, but a missing random source aborts the process.
std::string random_token() {
  // getrandom rather than OpenSSL: the `quib call` client links this file and nothing heavy.
  unsigned char bytes[32];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    std::fprintf(stderr, "no random source for the IPC token\n");
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High half first: byte 0x3a adds "3a", so 32 bytes make 64 characters.
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::expected<void, ShellError> write_connection_file(const std::filesystem::path& path,
                                                      const ConnectionInfo& info) {
  nlohmann::json json{{"port", info.port}, {"token", info.token}, {"pid", info.pid}};
  if (!info.assets.empty()) json["assets"] = info.assets;
  std::string text = json.dump();
  auto temp = path;
  // The pid keeps two processes off the same temporary name, and staying in the same directory
  // lets rename replace the target in one step.
  temp += ".tmp" + std::to_string(::getpid());
  ::unlink(temp.c_str());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(ShellError{"cannot create " + temp.string() + ": " + std::strerror(errno)});
  }
  ssize_t written = ::write(fd, text.data(), text.size());
  bool ok = written == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  // Saved at once because close and unlink may change errno before the message is built.
  int saved = errno;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    if (ok) saved = errno;
    ::unlink(temp.c_str());
    return std::unexpected(ShellError{"cannot write " + path.string() + ": " + std::strerror(saved)});
  }
  return {};
}

std::expected<ConnectionInfo, ShellError> read_connection_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::unexpected(ShellError{"no connection file at " + path.string()});
  std::stringstream text;
  text << in.rdbuf();
  auto json = nlohmann::json::parse(text.str(), nullptr, false);
  // The order matters: parsing without exceptions yields a discarded value on bad text, which
  // is_object rejects before any key is looked up.
  if (!json.is_object() || !json.contains("port") || !json["port"].is_number_unsigned() ||
      !json.contains("token") || !json["token"].is_string()) {
    return std::unexpected(ShellError{"unreadable connection file " + path.string()});
  }
  ConnectionInfo info;
  info.port = json["port"].get<std::uint16_t>();
  info.token = json["token"].get<std::string>();
  if (auto pid = json.find("pid"); pid != json.end() && pid->is_number_integer()) {
    info.pid = pid->get<std::int64_t>();
  }
  if (auto assets = json.find("assets"); assets != json.end() && assets->is_string()) {
    info.assets = assets->get<std::string>();
  }
  return info;
}

}  // namespace quib::shell
