// The order in which the files of one reflection answer go into a pool: every file after the
// files it imports. Imports the answer did not carry come first, so that they can be fetched
// before the files that need them.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quib::grpc {

class ImportOrder {
 public:
  // Feeds one file with its imports; before the first next().
  void add(const std::string& file, const std::vector<std::string>& imports);

  // The next name, none once every name is out, or "Cycle detected" when the names left import
  // each other (or themselves), directly or through others.
  [[nodiscard]] std::expected<std::optional<std::string>, std::string> next();

 private:
  void start();

  std::map<std::string, std::set<std::string>> dependencies_;  // file -> imports not out yet
  std::map<std::string, std::set<std::string>> dependents_;    // import -> files importing it
  std::vector<std::string> ready_;                             // taken last in, first out
  bool started_ = false;
};

}  // namespace quib::grpc
