// Requests of the directory sync, import and export commands, and the least of the records they
// carry whose own subsystems are still to come: an import plan types its sources, origin and
// destination but keeps its warnings and items as JSON values. Its owner replaces these with the
// full records. Sync operations are the sync library's own.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quib/codec/json.hpp"
#include "quib/codec/schema.hpp"
#include "quib/codec/unions.hpp"
#include "quib/models/batch_upsert.hpp"
#include "quib/sync/sync_ops.hpp"

namespace quib::commands {

// One sync operation, tagged by `type`: the sync library's records.
using sync::SyncOp;

// Where imported records go, tagged by `type`.
struct ImportToNewWorkspace {
  static constexpr std::string_view tag_name = "new_workspace";
};
struct ImportToExistingWorkspace {
  static constexpr std::string_view tag_name = "existing_workspace";
  std::string workspace_id;
  std::optional<std::string> folder_id;
};
using ImportDestination = std::variant<ImportToNewWorkspace, ImportToExistingWorkspace>;

struct ImportOrigin {
  std::string origin;  // a file path or URL
  std::string label;
};

struct ImportPlanSource {
  std::string importer;
  ImportOrigin origin;
  std::string workspace_id;
  std::map<std::string, std::string> source_keys;
  std::optional<std::string> linked_source_id;
};

struct ImportPlan {
  std::string importer;
  ImportDestination destination;
  models::BatchUpsertResult resources;
  std::vector<codec::Json> warnings;
  std::map<std::string, std::string> source_keys;
  std::vector<codec::Json> items;
  std::optional<ImportOrigin> origin;
  std::vector<ImportPlanSource> sources;
};

struct CmdSyncCalculateReq {
  std::string workspace_id;
  std::filesystem::path sync_dir;
};
// The operations are computed against an empty database side.
struct CmdSyncCalculateFsReq {
  std::filesystem::path dir;
};
struct CmdSyncApplyReq {
  std::vector<SyncOp> sync_ops;
  std::filesystem::path sync_dir;
  std::string workspace_id;
};
struct CmdSyncWatchReq {
  std::filesystem::path sync_dir;
  std::string workspace_id;
  std::string stream_id;
};
// Both lists must be given; either may be empty.
struct CmdImportDataReq {
  std::vector<std::string> file_paths;
  std::vector<std::string> urls;
  ImportDestination destination;
};
struct CmdCommitImportReq {
  ImportPlan plan;
};
struct CmdListImportSourcesReq {
  std::string workspace_id;
};
// `filePath`, when given, wins over `url`.
struct CmdImportSourcesForOriginReq {
  std::optional<std::string> file_path;
  std::optional<std::string> url;
};
struct CmdDetectImportSourceReq {
  std::optional<std::string> file_path;
  std::optional<std::string> url;
};
struct CmdExportDataReq {
  std::vector<std::string> workspace_ids;
  bool include_private_environments = false;
};

const codec::RecordSchema<ImportToExistingWorkspace>& record_schema(
    const ImportToExistingWorkspace*);
const codec::RecordSchema<ImportOrigin>& record_schema(const ImportOrigin*);
const codec::RecordSchema<ImportPlanSource>& record_schema(const ImportPlanSource*);
const codec::RecordSchema<ImportPlan>& record_schema(const ImportPlan*);

const codec::RecordSchema<CmdSyncCalculateReq>& record_schema(const CmdSyncCalculateReq*);
const codec::RecordSchema<CmdSyncCalculateFsReq>& record_schema(const CmdSyncCalculateFsReq*);
const codec::RecordSchema<CmdSyncApplyReq>& record_schema(const CmdSyncApplyReq*);
const codec::RecordSchema<CmdSyncWatchReq>& record_schema(const CmdSyncWatchReq*);
const codec::RecordSchema<CmdImportDataReq>& record_schema(const CmdImportDataReq*);
const codec::RecordSchema<CmdCommitImportReq>& record_schema(const CmdCommitImportReq*);
const codec::RecordSchema<CmdListImportSourcesReq>& record_schema(const CmdListImportSourcesReq*);
const codec::RecordSchema<CmdImportSourcesForOriginReq>& record_schema(
    const CmdImportSourcesForOriginReq*);
const codec::RecordSchema<CmdDetectImportSourceReq>& record_schema(const CmdDetectImportSourceReq*);
const codec::RecordSchema<CmdExportDataReq>& record_schema(const CmdExportDataReq*);

}  // namespace quib::commands

template <>
struct quib::codec::TaggedUnion<quib::commands::ImportDestination> {
  static constexpr std::string_view name = "ImportDestination";
  static constexpr std::string_view tag = "type";
};
