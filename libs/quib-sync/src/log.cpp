/*
 * Gives the logger named `quib_sync::` plus the module, such as `quib_sync::watch`.
 */
#include "quib/sync/log.hpp"
#include "quib/log/log.hpp"

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

namespace quib::sync {

spdlog::logger& sync_log(std::string_view module) {
  return *quib::log::logger("quib_sync::" + std::string(module));
}

}  // namespace quib::sync
