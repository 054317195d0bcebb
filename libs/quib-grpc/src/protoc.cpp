// The compiler's command line and its run: include directories found from the inputs, the
// program run through quib-process (no shell, a time limit after which its process group is
// killed), and a temporary output file removed on every path.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <system_error>

#include "protoc_run.hpp"
#include "quib/codec/utf8.hpp"
#include "quib/grpc/log.hpp"
#include "quib/process/process.hpp"

namespace quib::grpc {
namespace fs = std::filesystem;
namespace {

// What is kept of the compiler's standard error.
constexpr std::size_t kMaxStderr = 64 * 1024;

// A name that begins with "-" would be an option and one that begins with "@" a file of
// arguments; "./" in front keeps the same file.
fs::path plain_name(const fs::path& path) {
  const std::string text = path.string();
  if (path.is_relative() && !text.empty() && (text.front() == '-' || text.front() == '@')) {
    return fs::path(".") / path;
  }
  return path;
}

// Insertion order with each entry once.
class OrderedSet {
 public:
  void add(std::string text) {
    if (seen_.insert(text).second) items_.push_back(std::move(text));
  }
  const std::vector<std::string>& items() const { return items_; }

 private:
  std::set<std::string> seen_;
  std::vector<std::string> items_;
};

std::string uuid_v4() {
  std::random_device random;
  std::array<unsigned char, 16> bytes{};
  for (auto& byte : bytes) byte = static_cast<unsigned char>(random());
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

// Removes the compiler's output file however the compile step ends.
class TemporaryFile {
 public:
  TemporaryFile() : path_(fs::temp_directory_path() / (uuid_v4() + ".desc")) {}
  ~TemporaryFile() {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

Error cancelled() { return Error::generic("Cancelled"); }

namespace {

std::string os_error(int code) { return std::error_code(code, std::generic_category()).message(); }

std::expected<process::OutputRun, Error> run_program(const fs::path& program,
                                                     const std::vector<std::string>& args,
                                                     std::chrono::milliseconds limit, std::stop_token stop) {
  // The program is a path, never a name to look up on PATH.
  std::string program_text = program.string();
  if (!program_text.empty() && program_text.find('/') == std::string::npos) program_text = "./" + program_text;
  process::RunOptions options;
  options.limit = limit;
  options.stop = stop;
  auto finished = process::run_output({std::move(program_text), args, {}}, options);
  if (!finished && stop.stop_requested()) return std::unexpected(cancelled());
  if (!finished) {
    const bool late = finished.error().code == std::errc::timed_out;
    return std::unexpected(Error::generic(
        "Failed to run protoc: " +
        (late ? fmt::format("it did not finish within {} ms and was stopped", limit.count()) : finished.error().message)));
  }
  // Standard error beyond this is dropped: the message needs its start, not a flood.
  if (finished->standard_error.size() > kMaxStderr) finished->standard_error.resize(kMaxStderr);
  return std::move(*finished);
}

std::expected<std::string, Error> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(Error::io(fmt::format("{}: {}", path.string(), os_error(errno))));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected(Error::io(fmt::format("{}: read failed", path.string())));
  return std::move(text).str();
}

}  // namespace

std::optional<fs::path> find_proto_root(const fs::path& dir) {
  std::error_code error;
  fs::path current = fs::canonical(dir, error);
  if (error) return std::nullopt;
  while (true) {
    if (current.filename() == "proto") return current;
    fs::path parent = current.parent_path();
    if (parent.empty() || parent == current) return std::nullopt;
    current = std::move(parent);
  }
}

std::vector<std::string> protoc_arguments(const ProtocPaths& paths, const std::vector<fs::path>& inputs,
                                          const fs::path& output) {
  OrderedSet include_dirs;
  OrderedSet files;
  for (const fs::path& input : inputs) {
    const fs::path path = plain_name(input);
    std::error_code error;
    const auto status = fs::status(path, error);
    if (error || !fs::exists(status)) continue;
    if (fs::is_directory(status)) {
      include_dirs.add(path.string());
      continue;
    }
    // A bare name lies in the working directory.
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    if (auto root = find_proto_root(parent)) {
      include_dirs.add(root->string());
    } else {
      include_dirs.add(parent.string());
      if (parent.has_parent_path()) include_dirs.add(parent.parent_path().string());
    }
    files.add(path.string());
  }

  std::vector<std::string> args = {"--include_imports", "--include_source_info",
                                   "-I", paths.include_dir.string(),
                                   "-o", output.string()};
  for (const auto& dir : include_dirs.items()) {
    args.emplace_back("-I");
    args.push_back(dir);
  }
  for (const auto& file : files.items()) args.push_back(file);
  return args;
}

std::expected<std::string, Error> run_protoc(const ProtocPaths& paths, const std::vector<fs::path>& inputs,
                                             std::chrono::milliseconds limit, std::stop_token stop) {
  const TemporaryFile output;
  const auto args = protoc_arguments(paths, inputs, output.path());
  log("quib_grpc::reflection").info("Invoking protoc with {}", fmt::join(args, " "));

  auto finished = run_program(paths.program, args, limit, std::move(stop));
  if (!finished) return std::unexpected(std::move(finished.error()));
  if (finished->exit_code != 0) {
    std::string said = codec::lossy_utf8(finished->standard_error);
    while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
    // The compiler is not given the inputs that are not there, and cannot name them itself.
    std::string missing;
    for (const fs::path& input : inputs) {
      std::error_code error;
      if (fs::exists(plain_name(input), error)) continue;
      std::string shown = input.string();
      if (input.is_relative()) {
        shown += " (looked for as " + (fs::current_path(error) / input).lexically_normal().string() + ")";
      }
      missing += (missing.empty() ? "No file " : ", no file ") + codec::lossy_utf8(shown);
    }
    std::string text = fmt::format("protoc failed with status {}: {}", finished->exit_code, said);
    // After a full stop, so the compiler's failure reads as it always has ("Missing input file.").
    if (!missing.empty()) text += (text.ends_with('.') ? " " : ". ") + missing + " was found.";
    return std::unexpected(Error::generic(std::move(text)));
  }
  return read_whole_file(output.path());
}

}  // namespace quib::grpc
