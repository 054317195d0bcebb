#include "quib/log/log.hpp"

#include <map>
#include <mutex>
#include <string>

#include <spdlog/spdlog.h>

namespace quib::log {

const std::shared_ptr<spdlog::logger>& logger(std::string_view target) {
  static std::mutex mutex;
  // Nodes stay where they are, so the returned handle outlives later insertions.
  static std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  const std::lock_guard lock(mutex);
  auto found = loggers.find(target);
  if (found == loggers.end()) {
    found = loggers.emplace(std::string(target), spdlog::default_logger()->clone(std::string(target))).first;
  }
  return found->second;
}

}  // namespace quib::log
