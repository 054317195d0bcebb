// The shared services as command bodies, listeners and tasks reach them: borrowed from the
// shell's state registry by type. A service never registered stops the program (a wiring fault).
#pragma once

#include <filesystem>

#include "quib/models/init.hpp"
#include "quib/shell/app.hpp"

namespace quib::app_client {

// The responses directory, registered by the set-up step.
struct ResponsesDir {
  std::filesystem::path path;
};

inline models::QueryManager& query_manager_state(const shell::App& app) {
  return app.state<models::QueryManager>();
}
inline models::BlobManager& blob_manager_state(const shell::App& app) {
  return app.state<models::BlobManager>();
}
// A read context on a pooled connection, returned to the pool when dropped. Throws
// models::ConnectionUnavailable when the pool has none in time.
inline models::ClientDbReader query_manager_db(const shell::App& app) {
  return query_manager_state(app).connect();
}

}  // namespace quib::app_client
