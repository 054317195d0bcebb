/*
 * Hands out one logger per module name, cloned from the default logger on the first request and
 * kept in a mutex-guarded static map, so later calls with that name return the same logger.
 */
#include "quib/models/query_log.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/spdlog.h>

namespace quib::models {

spdlog::logger& query_log(std::string_view module) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::lock_guard lock(mutex);
  auto found = loggers.find(module);
  if (found == loggers.end()) {
    found = loggers
                .emplace(std::string(module), spdlog::default_logger()->clone(
                                                  "quib_models::queries::" + std::string(module)))
                .first;
  }
  return *found->second;
}

}  // namespace quib::models
