/*
 * Words the error dispatch answers for a name not in the table.
 */
#include "quib/rpc/router.hpp"

namespace quib::rpc {

std::string unknown_command(std::string_view name) {
  return "unknown command: " + std::string(name);
}

}  // namespace quib::rpc
