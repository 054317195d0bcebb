// A topological walk over the files of one answer, with the imports the answer left out first.
#include "quib/grpc/import_order.hpp"

namespace quib::grpc {

// Keeps each edge both ways: dependencies_ holds what a file still waits for, dependents_ who
// waits for it. A file without imports still gets an entry, which start() needs.
void ImportOrder::add(const std::string& file, const std::vector<std::string>& imports) {
  auto& pending = dependencies_[file];
  for (const auto& import : imports) {
    pending.insert(import);
    dependents_[import].insert(file);
  }
}

void ImportOrder::start() {
  started_ = true;
  for (const auto& [name, files] : dependents_) {
    if (!dependencies_.contains(name)) ready_.push_back(name);
  }
  for (const auto& [name, pending] : dependencies_) {
    if (pending.empty()) ready_.push_back(name);
  }
}

std::expected<std::optional<std::string>, std::string> ImportOrder::next() {
  if (!started_) start();
  if (ready_.empty()) {
    // Nothing is ready yet files still wait on one another, as when a imports b and b imports a.
    if (!dependencies_.empty()) return std::unexpected(std::string("Cycle detected"));
    return std::nullopt;
  }
  std::string name = std::move(ready_.back());
  ready_.pop_back();
  if (auto found = dependents_.find(name); found != dependents_.end()) {
    for (const auto& dependent : found->second) {
      auto pending = dependencies_.find(dependent);
      if (pending == dependencies_.end()) continue;
      // The erase count guards against queueing twice: a dependent is pushed once, when its last
      // import goes.
      if (pending->second.erase(name) > 0 && pending->second.empty()) ready_.push_back(dependent);
    }
  }
  dependencies_.erase(name);
  return name;
}

}  // namespace quib::grpc
