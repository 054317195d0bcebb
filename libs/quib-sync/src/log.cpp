#include "quib/sync/log.hpp"

#include <spdlog/spdlog.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace quib::sync {

spdlog::logger& sync_log(std::string_view module) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  const std::lock_guard lock(mutex);
  auto found = loggers.find(module);
  if (found == loggers.end()) {
    auto logger = spdlog::default_logger()->clone("quib_sync::" + std::string(module));
    found = loggers.emplace(std::string(module), std::move(logger)).first;
  }
  return *found->second;
}

}  // namespace quib::sync
