#include "quib/send/log.hpp"

#include <spdlog/spdlog.h>

namespace quib::send {

spdlog::logger& log() {
  static const auto logger = spdlog::default_logger()->clone("quib::send");
  return *logger;
}

}  // namespace quib::send
