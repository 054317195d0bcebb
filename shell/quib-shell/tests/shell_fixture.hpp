// Test support shared by the shell's tests.
#pragma once

#include <string>
#include <utility>

#include "quib/shell/app.hpp"

namespace quib::shell::test_support {

// A window configuration that sets only the label.
inline WindowConfig labelled(std::string label) {
  WindowConfig config;
  config.label = std::move(label);
  return config;
}

}  // namespace quib::shell::test_support
