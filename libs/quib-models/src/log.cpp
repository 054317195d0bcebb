#include "quib/models/log.hpp"

#include <spdlog/spdlog.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace quib::models {

spdlog::logger& log() {
  static const std::shared_ptr<spdlog::logger> logger = spdlog::default_logger()->clone("quib_models");
  return *logger;
}

spdlog::logger& query_log(std::string_view module) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  const std::lock_guard lock(mutex);
  auto found = loggers.find(module);
  if (found == loggers.end()) {
    auto logger = spdlog::default_logger()->clone("quib_models::queries::" + std::string(module));
    found = loggers.emplace(std::string(module), std::move(logger)).first;
  }
  return *found->second;
}

}  // namespace quib::models
