// Running the compiler, apart from loading its output (which needs the protocol-buffer library).
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "quib/grpc/compile.hpp"
#include "quib/grpc/error.hpp"

namespace quib::grpc {

// A pool's building stopped by its caller's request: GenericError "Cancelled".
Error cancelled();

// The serialized FileDescriptorSet the compiler wrote for `inputs`; its temporary file is gone
// when this returns, whatever happened. A stop requested on `stop` kills the compiler.
[[nodiscard]] std::expected<std::string, Error> run_protoc(
    const ProtocPaths& paths, const std::vector<std::filesystem::path>& inputs,
    std::chrono::milliseconds limit, std::stop_token stop = {});

}  // namespace quib::grpc
