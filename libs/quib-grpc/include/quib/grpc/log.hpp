// The gRPC library's loggers, one per target: "quib_grpc::manager", "quib_grpc::reflection",
// "quib_grpc::client", "quib_grpc::transport", "quib_grpc::any".
#pragma once

#include <spdlog/logger.h>

#include <string_view>

namespace quib::grpc {

// Made on first use from the default logger's sinks and kept, so a test can add a sink.
spdlog::logger& log(std::string_view target);

}  // namespace quib::grpc
