// The lines one logger writes while a capture lives.
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

namespace quib::app_client {

class LogCapture {
 public:
  explicit LogCapture(spdlog::logger& logger)
      : logger_(logger), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(200)) {
    logger_.sinks().push_back(sink_);
  }
  ~LogCapture() { std::erase(logger_.sinks(), sink_); }
  bool contains(std::string_view text) const { return count(text) > 0; }
  std::size_t count(std::string_view text) const {
    std::size_t lines = 0;
    for (const auto& line : sink_->last_formatted()) lines += line.find(text) != std::string::npos;
    return lines;
  }

 private:
  spdlog::logger& logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace quib::app_client
