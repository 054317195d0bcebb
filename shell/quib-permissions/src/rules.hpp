// The building blocks the catalogue's rule tables are expanded with. Internal to the library.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quib/permissions/model.hpp"

namespace quib::permissions::detail {

// "a b c" -> {"a", "b", "c"}: the tables keep their lists as one text each.
std::vector<std::string> words(std::string_view text);

// The command permission pair of `command`, under the naming rule, inserted into `manifest`.
void add_command_pair(PermissionManifest& manifest, std::string_view command);

// A permission that allows (or denies) `commands` and carries nothing else.
PermissionEntry command_entry(std::string identifier, std::vector<std::string> allowed,
                              std::vector<std::string> denied = {});

void insert(PermissionManifest& manifest, PermissionEntry entry);
void insert_set(PermissionManifest& manifest, std::string identifier, std::vector<std::string> references);

// The default set: identifier "default", the empty description.
PermissionSet default_set(std::vector<std::string> references);

// The URLs the opener may open: the scope of its "allow-default-urls" and its add-on-wide scope.
std::vector<ScopeEntry> opener_urls();

// The manifest of the file-access add-on.
PermissionManifest fs_manifest();

}  // namespace quib::permissions::detail
