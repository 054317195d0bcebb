// Environments: the lookups, the rules every write of one keeps (one base per workspace, one
// environment per folder named after it, no blank variable rows) and the chain of environments
// behind a render. Flattening the chain into variables is pure and lives with the records
// (variables.hpp).
#include "quib/models/queries/environments.hpp"

#include <algorithm>
#include <utility>

#include "folder_ancestors.hpp"
#include "folder_children.hpp"
#include "quib/models/log.hpp"
#include "quib/models/queries/lookups.hpp"

namespace quib::models {
namespace {

constexpr std::string_view kWorkspaceParent = "workspace";
constexpr std::string_view kFolderParent = "folder";
constexpr std::string_view kEnvironmentParent = "environment";

spdlog::logger& env_log() { return query_log("environments"); }

// The debug form of an optional id, as the log line has always shown it: None or Some("id").
std::string debug_optional(const std::optional<std::string>& id) {
  if (!id) return "None";
  std::string out = "Some(\"";
  for (const char c : *id) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

}  // namespace

std::expected<Environment, ModelError> get_environment(ClientDbReader& db, std::string_view id) {
  return db.db().find_one<Environment>(RecordKind::id_column, id);
}

std::expected<std::vector<Environment>, ModelError> list_environments(
    ClientDbReader& db, std::string_view workspace_id) {
  return db.db().find_many<Environment>("workspace_id", workspace_id);
}

std::expected<Environment, ModelError> get_base_environment(ClientDbReader& db,
                                                            std::string_view workspace_id) {
  auto environments = list_environments(db, workspace_id);
  if (!environments) return std::unexpected(std::move(environments.error()));
  std::optional<Environment> base;
  for (Environment& environment : *environments) {
    if (environment.parent_model != kWorkspaceParent) continue;
    if (base) {
      return std::unexpected(ModelError::multiple_base_environments(std::string(workspace_id)));
    }
    base = std::move(environment);
  }
  if (!base) return std::unexpected(ModelError::missing_base_environment(std::string(workspace_id)));
  return std::move(*base);
}

std::expected<std::optional<Environment>, ModelError> get_folder_environment(
    ClientDbReader& db, const Folder& folder) {
  // parent_model is not checked: a row of the folder's workspace that names the folder counts
  // whatever it says.
  auto environments = folder_children<Environment>(db, folder);
  if (!environments) return std::unexpected(std::move(environments.error()));
  if (environments->empty()) return std::optional<Environment>();
  // Latest update first; ties keep the newest-created-first order of the list.
  std::ranges::stable_sort(*environments, std::ranges::greater{}, &Environment::updated_at);
  return std::optional<Environment>(std::move(environments->front()));
}

std::expected<Environment, ModelError> get_workspace_environment(ClientDbReader& db,
                                                                 std::string_view workspace_id,
                                                                 std::string_view environment_id) {
  auto environment = get_environment(db, environment_id);
  if (!environment) return environment;
  if (environment->workspace_id != workspace_id) {
    return std::unexpected(ModelError::invalid_environment(
        "Environment " + std::string(environment_id) + " does not belong to workspace " +
        std::string(workspace_id)));
  }
  if (environment->parent_model == kEnvironmentParent ||
      environment->parent_model == kWorkspaceParent) {
    return environment;
  }
  return std::unexpected(ModelError::invalid_environment(
      "Environment " + std::string(environment_id) + " is not a workspace environment"));
}

std::expected<std::vector<Environment>, ModelError> resolve_environments(
    ClientDbReader& db, std::string_view workspace_id, std::optional<std::string_view> folder_id,
    std::optional<std::string_view> environment_id) {
  std::vector<Environment> chain;
  FolderAncestors ancestors(db.db(), workspace_id);
  std::optional<std::string> next;
  if (folder_id) next.emplace(*folder_id);
  while (next) {
    auto folder = ancestors.load(*next);
    if (!folder) return std::unexpected(std::move(folder.error()));
    auto environment = get_folder_environment(db, *folder);
    if (!environment) return std::unexpected(std::move(environment.error()));
    if (*environment) chain.push_back(std::move(**environment));
    next = std::move(folder->folder_id);
  }
  // A selection that no longer exists must not fail the render; it is simply left out.
  if (environment_id) {
    if (auto selected = get_environment(db, *environment_id)) chain.push_back(std::move(*selected));
  }
  auto base = get_base_environment(db, workspace_id);
  if (base) {
    chain.push_back(std::move(*base));
  } else if (base.error().kind() != ModelErrorKind::MissingBaseEnvironment) {
    return std::unexpected(std::move(base.error()));
  }
  return chain;
}

namespace {

// One environment per folder: saving one replaces the others. Best effort, like the name.
void drop_other_folder_environments(ClientDb& db, const Environment& kept, const UpdateSource& source) {
  auto siblings = list_environments(db, kept.workspace_id);
  if (!siblings) siblings.emplace();
  for (const Environment& sibling : *siblings) {
    if (sibling.id == kept.id || sibling.parent_model != kFolderParent ||
        sibling.parent_id != kept.parent_id) {
      continue;
    }
    env_log().warn("Deleting duplicate environment {} for folder {}", sibling.id,
                   debug_optional(kept.parent_id));
    (void)db.delete_row(sibling, source);
  }
}

}  // namespace

std::expected<Environment, ModelError> upsert_environment(ClientDb& db,
                                                          const Environment& environment,
                                                          const UpdateSource& source,
                                                          std::string_view copied_from) {
  Environment record = environment;
  std::erase_if(record.variables, [](const EnvironmentVariable& variable) {
    return variable.name.empty() && variable.value.empty();
  });

  const bool of_folder = record.parent_model == kFolderParent;
  if (of_folder && record.parent_id) {
    // Another workspace's folder is no folder of this one: its name is not taken.
    if (auto folder = get_folder(db, *record.parent_id); folder && folder->workspace_id == record.workspace_id) {
      record.name = folder->name + " Environment";
    }
  }
  if (!copied_from.empty()) {
    // A copy is judged beside its original, so it is stored before the folder's others (its
    // original among them) go.
    auto stored = db.upsert_copy(record, copied_from, source);
    if (stored && of_folder) drop_other_folder_environments(db, *stored, source);
    return stored;
  }
  if (of_folder) drop_other_folder_environments(db, record, source);
  return db.upsert(record, source);
}

std::expected<Environment, ModelError> delete_environment(ClientDb& db,
                                                          const Environment& environment,
                                                          const UpdateSource& source) {
  auto deleted = db.delete_row(environment, source);
  if (!deleted) return deleted;
  // Deleting the base (or the last of several) must not leave the workspace without one.
  if (auto base = ensure_base_environment(db, environment.workspace_id); !base) {
    return std::unexpected(std::move(base.error()));
  }
  return deleted;
}

std::expected<Environment, ModelError> delete_environment_by_id(ClientDb& db, std::string_view id,
                                                                const UpdateSource& source) {
  auto environment = get_environment(db, id);
  if (!environment) return environment;
  return delete_environment(db, *environment, source);
}

std::expected<Environment, ModelError> ensure_base_environment(ClientDb& db,
                                                               std::string_view workspace_id) {
  auto base = get_base_environment(db, workspace_id);
  if (base || base.error().kind() != ModelErrorKind::MissingBaseEnvironment) return base;
  Environment created;
  created.workspace_id = workspace_id;
  created.name = "Global Variables";
  created.parent_model = kWorkspaceParent;
  auto stored = upsert_environment(db, created, UpdateSource(UpdateSourceBackground{}));
  if (!stored) return stored;
  env_log().info("Created base environment {} for {}", stored->id, workspace_id);
  return stored;
}

}  // namespace quib::models
