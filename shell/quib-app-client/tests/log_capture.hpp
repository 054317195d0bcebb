// The lines one logger writes while a capture lives.
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace quib::app_client {

// A sink on a logger while this lives.
class SinkOn {
 public:
  // The logger is held by reference, so it must outlive this object.
  SinkOn(spdlog::logger& logger, spdlog::sink_ptr sink) : logger_(logger), sink_(std::move(sink)) {
    logger_.sinks().push_back(sink_);
  }
  ~SinkOn() { std::erase(logger_.sinks(), sink_); }
  // A copy would take the sink off the logger at its own end, while the first holder still counts
  // on it.
  SinkOn(const SinkOn&) = delete;
  SinkOn& operator=(const SinkOn&) = delete;

 private:
  spdlog::logger& logger_;
  spdlog::sink_ptr sink_;
};

class LogCapture {
 public:
  // sink_ is declared before on_, which is built from it. The ring holds the last 200 lines; older
  // ones drop out of the counts.
  explicit LogCapture(spdlog::logger& logger)
      : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(200)), on_(logger, sink_) {}
  bool contains(std::string_view text) const { return count(text) > 0; }
  std::size_t count(std::string_view text) const {
    std::size_t lines = 0;
    // Adds one for a line that holds the text, however often it occurs there.
    for (const auto& line : sink_->last_formatted()) lines += line.find(text) != std::string::npos;
    return lines;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  SinkOn on_;
};

}  // namespace quib::app_client
