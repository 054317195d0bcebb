// Building a pool from the user's .proto files with the protocol-buffer compiler, a companion
// program among the application's resources. The compiler is run directly (no shell), with a
// time limit, and writes a descriptor set to a temporary file that is removed on every path.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "quib/grpc/error.hpp"
#include "quib/grpc/pool.hpp"

namespace quib::grpc {

// The two resources the compiler needs: its include directory with protobuf's well-known
// .proto files (always searched first) and the program itself.
struct ProtocPaths {
  std::filesystem::path include_dir;  // <resources>/vendored/protoc/include
  std::filesystem::path program;      // <resources>/vendored/protoc/quibprotoc
};

// The nearest directory named "proto" among `dir` and its ancestors, in canonical form; none
// when `dir` does not exist or has no such ancestor.
std::optional<std::filesystem::path> find_proto_root(const std::filesystem::path& dir);

// The compiler's arguments for `inputs` (files or directories, in the caller's order) writing
// to `output`. Paths that do not exist are dropped; a directory is an include directory only; a
// file adds its nearest "proto" ancestor, or else its parent and grandparent, as include
// directories. Each directory and file appears once. A relative name that begins with "-" is
// passed as "./name", so that no path can act as an option.
std::vector<std::string> protoc_arguments(const ProtocPaths& paths,
                                          const std::vector<std::filesystem::path>& inputs,
                                          const std::filesystem::path& output);

// Runs the compiler and loads what it wrote. GenericError "Failed to run protoc: {why}" when it
// cannot be run or does not end within `limit` (it is then killed), GenericError "protoc failed
// with status {code}: {stderr}" when it ends with another status than 0, IOError, GrpcDecodeError
// or DescriptorError when its output cannot be read, decoded or resolved. A stop requested on
// `stop` kills it: GenericError "Cancelled".
[[nodiscard]] std::expected<DescriptorPool, Error> compile_proto_files(
    const ProtocPaths& paths, const std::vector<std::filesystem::path>& inputs,
    std::chrono::milliseconds limit, std::stop_token stop = {});

}  // namespace quib::grpc
