// The models database add-on ("quib-models-db"): opens db.sqlite and blobs.sqlite in the data
// directory, registers the QueryManager and the BlobManager, and starts the delivery of changes
// to the windows as `model_writes`.
#pragma once

#include <expected>
#include <string>

#include "quib/shell/app.hpp"

namespace quib::app_client {

inline constexpr std::string_view kModelsDbAddon = "quib-models-db";

// The set-up hook. A database that cannot be opened or migrated is reported on standard error
// (this shell's form of the blocking message box) and its message text returned.
[[nodiscard]] std::expected<void, std::string> models_db_setup(shell::App& app);

shell::Addon models_db_addon();

}  // namespace quib::app_client
