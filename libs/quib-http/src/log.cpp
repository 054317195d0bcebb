/*
 * Gives the logger that quib::log returns for a target, by reference.
 */
#include "quib/http/log.hpp"
#include "quib/log/log.hpp"

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

namespace quib::http {

spdlog::logger& log(std::string_view target) {
  return *quib::log::logger(target);
}

}  // namespace quib::http
