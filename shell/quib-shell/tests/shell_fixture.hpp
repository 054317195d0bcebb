// Test support shared by the shell's tests.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quib/permissions/authority.hpp"
#include "quib/shell/app.hpp"

namespace quib::shell::test_support {

// A window configuration that sets only the label.
inline WindowConfig labelled(std::string label) {
  WindowConfig config;
  config.label = std::move(label);
  return config;
}

// An authority that grants `keys` to every window, with no scopes.
inline std::shared_ptr<const permissions::Authority> granting(const std::vector<std::string>& keys) {
  permissions::ResolvedModel model;
  for (const auto& key : keys) {
    model.allowed_commands[key].push_back({{}, {permissions::Glob::compile("*").value()}, {}, std::nullopt});
  }
  return std::make_shared<const permissions::Authority>(permissions::Catalogue{}, std::move(model));
}

}  // namespace quib::shell::test_support
