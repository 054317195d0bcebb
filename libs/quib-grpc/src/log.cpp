/*
 * Keeps one logger per target name, cloned from spdlog's default logger on first use.
 */
#include "quib/grpc/log.hpp"

#include <spdlog/spdlog.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace quib::grpc {

spdlog::logger& log(std::string_view target) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  const std::lock_guard lock(mutex);
  auto found = loggers.find(target);
  if (found == loggers.end()) {
    found = loggers.emplace(std::string(target), spdlog::default_logger()->clone(std::string(target))).first;
  }
  // Entries are never erased, so the reference stays valid after the lock is released.
  return *found->second;
}

}  // namespace quib::grpc
