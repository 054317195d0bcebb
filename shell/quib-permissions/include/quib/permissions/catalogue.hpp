// This system's permission data: the catalogue of the shell's add-ons and the front end's
// resolved grants and scopes. Generated from rule tables (commands, naming rule, directory
// families), not written out permission by permission.
#pragma once

#include <expected>
#include <span>
#include <string_view>

#include "quib/permissions/error.hpp"
#include "quib/permissions/model.hpp"

namespace quib::permissions {

// The 21 manifests.
Catalogue catalogue();

// The grant table and the add-on-wide scopes of "fs" and "opener". Fails only when a pattern
// does not compile, which with these constants cannot happen.
[[nodiscard]] std::expected<ResolvedModel, PermissionError> resolved_model();

// The files of the data directory that the front end never reaches through a scope: the
// databases with their journals, the key file, the IPC connection file (its token), the
// single-instance lock and socket. File-name patterns, relative to the data directory.
std::span<const std::string_view> private_data_files();

}  // namespace quib::permissions
