// Requests of the directory sync, import and export commands. Sync operations are the sync
// library's own records, the import plan the import library's.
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
#include "quib/import/plan.hpp"
#include "quib/models/batch_upsert.hpp"
#include "quib/sync/sync_ops.hpp"

namespace quib::commands {

// One sync operation, tagged by `type`: the sync library's records.
using sync::SyncOp;

// The import plan and its parts are the import library's records.
using ImportToNewWorkspace = import::NewWorkspace;
using ImportToExistingWorkspace = import::ExistingWorkspace;
using import::ImportDestination;
using import::ImportOrigin;
using import::ImportPlan;
using import::ImportPlanSource;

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
