// The state registry: one value per type. Borrowing a type never registered stops the program,
// naming the type, as a wiring fault is no error a caller can recover from.
#include "quib/shell/app.hpp"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "app_inner.hpp"

namespace quib::shell {

namespace {

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                              std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

}  // namespace

void missing_state(const std::type_info& type) {
  std::fprintf(stderr, "state not managed for type %s\n", demangle(type.name()).c_str());
  std::fflush(stderr);
  std::abort();
}

bool App::manage_any(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(inner_->state_mutex);
  return inner_->states.try_emplace(type, std::move(value)).second;
}

std::shared_ptr<void> App::find_state(const std::type_info& type, bool required) const {
  {
    std::lock_guard lock(inner_->state_mutex);
    auto found = inner_->states.find(std::type_index(type));
    if (found != inner_->states.end()) return found->second;
  }
  if (required) missing_state(type);
  return nullptr;
}

}  // namespace quib::shell
