// The request records of all commands: their names, field counts, first required keys and key
// kinds, and the records whose fields read in ways of their own.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "quib/codec/codec.hpp"
#include "quib/commands/requests.hpp"

namespace quib::commands {
namespace {

using codec::Json;

// A request as the command table reads it: the record, or the codec's message unchanged.
template <class R>
std::expected<R, std::string> read_request(Json params) {
  // The record type cannot be deduced from the parameters, so callers name it. The value is taken
  // by copy and moved on, which leaves a caller's own Json untouched when it passes an lvalue.
  auto record = codec::from_json_value<R>(std::move(params));
  // Only the message is kept from the codec's error, so tests compare plain strings.
  if (!record) return std::unexpected(record.error().message());
  return std::move(*record);
}

// "" when the params decode, else the error text.
template <class R>
std::string outcome(std::string_view params) {
  // Takes JSON text, unlike outcome_as, which takes a value that is already parsed. Here too the
  // empty string stands for success, so a test that expects "" asserts that the record was read.
  auto read = read_request<R>(Json::parse(params));
  return read ? "" : read.error();
}

// A row's record type: its field table, and the outcome of reading params into it.
struct RecordType {
  // Plain function pointers hide the record type, so rows for different records fit in one array
  // and one loop can run over all of them.
  const codec::Schema& (*schema)();
  std::string (*outcome)(const Json& params);
};
// Wraps the codec's lookup in a function whose signature does not mention the record type, which
// is what the schema pointer in RecordType needs.
template <class R>
const codec::Schema& schema_as() {
  return codec::schema_of<R>();
}
// Has the same signature for every record type. The parameters come by const reference, and
// read_request works on its own copy of them.
template <class R>
std::string outcome_as(const Json& params) {
  auto read = read_request<R>(params);
  return read ? "" : read.error();
}
// One constant per record type. The addresses of functions are constant expressions, which lets
// the table of rows be constexpr as well.
template <class R>
constexpr RecordType record_type{&schema_as<R>, &outcome_as<R>};

// What the table test expects of one command's record. The strings are literals, so the views and
// traces made from them stay valid for the whole run.
struct Row {
  // Must be unique in the table. It is also printed when a check of the row fails.
  const char* command;
  // Compared with the name in the schema and used to build the "expected struct" messages, so a
  // renamed record fails in both places.
  const char* record;
  RecordType type;
  // Counts optional fields too: cmd_send_http_request has 3 although only requestId is required.
  // The array form of a record needs this many elements.
  std::size_t fields;
  // First in the order of declaration, which can differ from the order of the keys. An empty
  // object sent to cmd_git_clone reports url, although dir sorts before it.
  const char* first_required;  // "" when every field is optional
  const char* first_key;       // in byte order of the keys
  // Written as JSON text, so a string needs its own quotes, as in "\"yes\"" for cmd_export_data,
  // whose first key is a boolean and would accept true. It stays empty for records without fields
  // and is not parsed there.
  const char* wrong_value;     // a value of the wrong kind for that key
  // The wording follows the type of the field: a string, a path string, a struct, a tagged enum,
  // i32 or a tuple. The records that hold a stored model answer with a message of their own,
  // "Missing or invalid model".
  const char* wrong_error;
};

// One row per command. A new command needs a row here and a higher count in the test below. To
// fill in a row, take the field count and the first required key from the record's declaration,
// but the first key from the sorted key names. Rows without fields leave the last four texts
// empty, and a row whose fields are all optional, such as cmd_detect_import_source, leaves only
// the first required key empty.
constexpr Row kRows[] = {
    {"models_upsert", "ModelsUpsertReq", record_type<ModelsUpsertReq>, 1, "model", "model", "true",
     "Missing or invalid model"},
    {"models_delete", "ModelsDeleteReq", record_type<ModelsDeleteReq>, 1, "model", "model", "true",
     "Missing or invalid model"},
    {"models_duplicate", "ModelsDuplicateReq", record_type<ModelsDuplicateReq>, 2, "modelType",
     "modelId", "true", "invalid type: boolean `true`, expected a string"},
    {"models_websocket_events", "ModelsWebsocketEventsReq", record_type<ModelsWebsocketEventsReq>,
     1, "connectionId", "connectionId", "true", "invalid type: boolean `true`, expected a string"},
    {"models_grpc_events", "ModelsGrpcEventsReq", record_type<ModelsGrpcEventsReq>, 1,
     "connectionId", "connectionId", "true", "invalid type: boolean `true`, expected a string"},
    {"models_get_graphql_introspection", "ModelsGetGraphqlIntrospectionReq",
     record_type<ModelsGetGraphqlIntrospectionReq>, 1, "requestId", "requestId", "true",
     "invalid type: boolean `true`, expected a string"},
    {"models_upsert_graphql_introspection", "ModelsUpsertGraphqlIntrospectionReq",
     record_type<ModelsUpsertGraphqlIntrospectionReq>, 3, "requestId", "content", "true",
     "invalid type: boolean `true`, expected a string"},
    {"models_workspace_models", "ModelsWorkspaceModelsReq", record_type<ModelsWorkspaceModelsReq>,
     1, "", "workspaceId", "true", "invalid type: boolean `true`, expected a string"},
    {"models_get_settings", "ModelsGetSettingsReq", record_type<ModelsGetSettingsReq>, 0, "", "",
     "", ""},
    {"cmd_get_workspace_meta", "CmdGetWorkspaceMetaReq", record_type<CmdGetWorkspaceMetaReq>, 1,
     "workspaceId", "workspaceId", "true", "invalid type: boolean `true`, expected a string"},
    {"cmd_delete_send_history", "CmdDeleteSendHistoryReq", record_type<CmdDeleteSendHistoryReq>, 1,
     "workspaceId", "workspaceId", "true", "invalid type: boolean `true`, expected a string"},
    {"cmd_delete_all_http_responses", "CmdDeleteAllHttpResponsesReq",
     record_type<CmdDeleteAllHttpResponsesReq>, 1, "requestId", "requestId", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_delete_all_grpc_connections", "CmdDeleteAllGrpcConnectionsReq",
     record_type<CmdDeleteAllGrpcConnectionsReq>, 1, "requestId", "requestId", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_send_http_request", "CmdSendHttpRequestReq", record_type<CmdSendHttpRequestReq>, 3,
     "requestId", "cookieJarId", "true", "invalid type: boolean `true`, expected a string"},
    {"cmd_send_ephemeral_request", "CmdSendEphemeralRequestReq",
     record_type<CmdSendEphemeralRequestReq>, 3, "request", "cookieJarId", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_http_response_body", "CmdHttpResponseBodyReq", record_type<CmdHttpResponseBodyReq>, 2,
     "responseId", "filter", "true", "invalid type: boolean `true`, expected a string"},
    {"cmd_http_response_body_path", "CmdHttpResponseBodyPathReq",
     record_type<CmdHttpResponseBodyPathReq>, 1, "responseId", "responseId", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_http_request_body", "CmdHttpRequestBodyReq", record_type<CmdHttpRequestBodyReq>, 1,
     "responseId", "responseId", "true", "invalid type: boolean `true`, expected a string"},
    {"cmd_get_sse_events", "CmdGetSseEventsReq", record_type<CmdGetSseEventsReq>, 1, "responseId",
     "responseId", "true", "invalid type: boolean `true`, expected a string"},
    {"cmd_get_http_response_events", "CmdGetHttpResponseEventsReq",
     record_type<CmdGetHttpResponseEventsReq>, 1, "responseId", "responseId", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_save_response", "CmdSaveResponseReq", record_type<CmdSaveResponseReq>, 2, "responseId",
     "filepath", "true", "invalid type: boolean `true`, expected a string"},
    {"cmd_save_base64_to_binary", "CmdSaveBase64ToBinaryReq", record_type<CmdSaveBase64ToBinaryReq>,
     2, "filepath", "data", "true", "invalid type: boolean `true`, expected a string"},
    {"cmd_curl_to_request", "CmdCurlToRequestReq", record_type<CmdCurlToRequestReq>, 2, "command",
     "command", "true", "invalid type: boolean `true`, expected a string"},
    {"cmd_grpc_reflect", "CmdGrpcReflectReq", record_type<CmdGrpcReflectReq>, 3, "requestId",
     "environmentId", "true", "invalid type: boolean `true`, expected a string"},
    {"cmd_grpc_go", "CmdGrpcGoReq", record_type<CmdGrpcGoReq>, 3, "requestId", "environmentId",
     "true", "invalid type: boolean `true`, expected a string"},
    {"cmd_ws_connect", "CmdWsConnectReq", record_type<CmdWsConnectReq>, 3, "requestId",
     "cookieJarId", "true", "invalid type: boolean `true`, expected a string"},
    {"cmd_ws_send", "CmdWsSendReq", record_type<CmdWsSendReq>, 2, "connectionId", "connectionId",
     "true", "invalid type: boolean `true`, expected a string"},
    {"cmd_ws_close", "CmdWsCloseReq", record_type<CmdWsCloseReq>, 1, "connectionId", "connectionId",
     "true", "invalid type: boolean `true`, expected a string"},
    {"cmd_ws_delete_connections", "CmdWsDeleteConnectionsReq",
     record_type<CmdWsDeleteConnectionsReq>, 1, "requestId", "requestId", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_git_status", "CmdGitStatusReq", record_type<CmdGitStatusReq>, 1, "dir", "dir", "true",
     "invalid type: boolean `true`, expected path string"},
    {"cmd_git_branch_info", "CmdGitBranchInfoReq", record_type<CmdGitBranchInfoReq>, 1, "dir",
     "dir", "true", "invalid type: boolean `true`, expected path string"},
    {"cmd_git_worktree_status", "CmdGitWorktreeStatusReq", record_type<CmdGitWorktreeStatusReq>, 1,
     "dir", "dir", "true", "invalid type: boolean `true`, expected path string"},
    {"cmd_git_log", "CmdGitLogReq", record_type<CmdGitLogReq>, 1, "dir", "dir", "true",
     "invalid type: boolean `true`, expected path string"},
    {"cmd_git_initialize", "CmdGitInitializeReq", record_type<CmdGitInitializeReq>, 1, "dir", "dir",
     "true", "invalid type: boolean `true`, expected path string"},
    {"cmd_git_fetch_all", "CmdGitFetchAllReq", record_type<CmdGitFetchAllReq>, 1, "dir", "dir",
     "true", "invalid type: boolean `true`, expected path string"},
    {"cmd_git_push", "CmdGitPushReq", record_type<CmdGitPushReq>, 1, "dir", "dir", "true",
     "invalid type: boolean `true`, expected path string"},
    {"cmd_git_pull", "CmdGitPullReq", record_type<CmdGitPullReq>, 1, "dir", "dir", "true",
     "invalid type: boolean `true`, expected path string"},
    {"cmd_git_reset_changes", "CmdGitResetChangesReq", record_type<CmdGitResetChangesReq>, 1, "dir",
     "dir", "true", "invalid type: boolean `true`, expected path string"},
    {"cmd_git_remotes", "CmdGitRemotesReq", record_type<CmdGitRemotesReq>, 1, "dir", "dir", "true",
     "invalid type: boolean `true`, expected path string"},
    {"cmd_git_checkout", "CmdGitCheckoutReq", record_type<CmdGitCheckoutReq>, 3, "dir", "branch",
     "true", "invalid type: boolean `true`, expected a string"},
    {"cmd_git_delete_branch", "CmdGitDeleteBranchReq", record_type<CmdGitDeleteBranchReq>, 3, "dir",
     "branch", "true", "invalid type: boolean `true`, expected a string"},
    {"cmd_git_branch", "CmdGitBranchReq", record_type<CmdGitBranchReq>, 3, "dir", "base", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_git_delete_remote_branch", "CmdGitDeleteRemoteBranchReq",
     record_type<CmdGitDeleteRemoteBranchReq>, 2, "dir", "branch", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_git_merge_branch", "CmdGitMergeBranchReq", record_type<CmdGitMergeBranchReq>, 2, "dir",
     "branch", "true", "invalid type: boolean `true`, expected a string"},
    {"cmd_git_rename_branch", "CmdGitRenameBranchReq", record_type<CmdGitRenameBranchReq>, 3, "dir",
     "dir", "true", "invalid type: boolean `true`, expected path string"},
    {"cmd_git_pull_force_reset", "CmdGitPullForceResetReq", record_type<CmdGitPullForceResetReq>, 3,
     "dir", "branch", "true", "invalid type: boolean `true`, expected a string"},
    {"cmd_git_pull_merge", "CmdGitPullMergeReq", record_type<CmdGitPullMergeReq>, 3, "dir",
     "branch", "true", "invalid type: boolean `true`, expected a string"},
    {"cmd_git_commit", "CmdGitCommitReq", record_type<CmdGitCommitReq>, 2, "dir", "dir", "true",
     "invalid type: boolean `true`, expected path string"},
    {"cmd_git_add", "CmdGitAddReq", record_type<CmdGitAddReq>, 2, "dir", "dir", "true",
     "invalid type: boolean `true`, expected path string"},
    {"cmd_git_unstage", "CmdGitUnstageReq", record_type<CmdGitUnstageReq>, 2, "dir", "dir", "true",
     "invalid type: boolean `true`, expected path string"},
    {"cmd_git_restore_files", "CmdGitRestoreFilesReq", record_type<CmdGitRestoreFilesReq>, 2, "dir",
     "dir", "true", "invalid type: boolean `true`, expected path string"},
    {"cmd_git_log_for_file", "CmdGitLogForFileReq", record_type<CmdGitLogForFileReq>, 2, "dir",
     "dir", "true", "invalid type: boolean `true`, expected path string"},
    {"cmd_git_file_diff_for_commit", "CmdGitFileDiffForCommitReq",
     record_type<CmdGitFileDiffForCommitReq>, 3, "dir", "commitOid", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_git_restore_file_from_commit", "CmdGitRestoreFileFromCommitReq",
     record_type<CmdGitRestoreFileFromCommitReq>, 3, "dir", "commitOid", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_git_clone", "CmdGitCloneReq", record_type<CmdGitCloneReq>, 2, "url", "dir", "true",
     "invalid type: boolean `true`, expected path string"},
    {"cmd_git_add_remote", "CmdGitAddRemoteReq", record_type<CmdGitAddRemoteReq>, 3, "dir", "dir",
     "true", "invalid type: boolean `true`, expected path string"},
    {"cmd_git_rm_remote", "CmdGitRmRemoteReq", record_type<CmdGitRmRemoteReq>, 2, "dir", "dir",
     "true", "invalid type: boolean `true`, expected path string"},
    {"cmd_git_add_credential", "CmdGitAddCredentialReq", record_type<CmdGitAddCredentialReq>, 3,
     "remoteUrl", "password", "true", "invalid type: boolean `true`, expected a string"},
    {"cmd_git_watch_worktree_status", "CmdGitWatchWorktreeStatusReq",
     record_type<CmdGitWatchWorktreeStatusReq>, 2, "dir", "dir", "true",
     "invalid type: boolean `true`, expected path string"},
    {"cmd_sync_calculate", "CmdSyncCalculateReq", record_type<CmdSyncCalculateReq>, 2,
     "workspaceId", "syncDir", "true", "invalid type: boolean `true`, expected path string"},
    {"cmd_sync_calculate_fs", "CmdSyncCalculateFsReq", record_type<CmdSyncCalculateFsReq>, 1, "dir",
     "dir", "true", "invalid type: boolean `true`, expected path string"},
    {"cmd_sync_apply", "CmdSyncApplyReq", record_type<CmdSyncApplyReq>, 3, "syncOps", "syncDir",
     "true", "invalid type: boolean `true`, expected path string"},
    {"cmd_sync_watch", "CmdSyncWatchReq", record_type<CmdSyncWatchReq>, 3, "syncDir", "streamId",
     "true", "invalid type: boolean `true`, expected a string"},
    {"cmd_import_data", "CmdImportDataReq", record_type<CmdImportDataReq>, 3, "filePaths",
     "destination", "true",
     "invalid type: boolean `true`, expected internally tagged enum ImportDestination"},
    {"cmd_commit_import", "CmdCommitImportReq", record_type<CmdCommitImportReq>, 1, "plan", "plan",
     "true", "invalid type: boolean `true`, expected struct ImportPlan"},
    {"cmd_list_import_sources", "CmdListImportSourcesReq", record_type<CmdListImportSourcesReq>, 1,
     "workspaceId", "workspaceId", "true", "invalid type: boolean `true`, expected a string"},
    {"cmd_import_sources_for_origin", "CmdImportSourcesForOriginReq",
     record_type<CmdImportSourcesForOriginReq>, 2, "", "filePath", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_detect_import_source", "CmdDetectImportSourceReq", record_type<CmdDetectImportSourceReq>,
     2, "", "filePath", "true", "invalid type: boolean `true`, expected a string"},
    {"cmd_export_data", "CmdExportDataReq", record_type<CmdExportDataReq>, 2, "workspaceIds",
     "includePrivateEnvironments", "\"yes\"", "invalid type: string \"yes\", expected a boolean"},
    {"cmd_plugins_search", "CmdPluginsSearchReq", record_type<CmdPluginsSearchReq>, 1, "query",
     "query", "true", "invalid type: boolean `true`, expected a string"},
    {"cmd_plugins_install", "CmdPluginsInstallReq", record_type<CmdPluginsInstallReq>, 2, "name",
     "name", "true", "invalid type: boolean `true`, expected a string"},
    {"cmd_plugins_install_from_directory", "CmdPluginsInstallFromDirectoryReq",
     record_type<CmdPluginsInstallFromDirectoryReq>, 1, "directory", "directory", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_plugins_uninstall", "CmdPluginsUninstallReq", record_type<CmdPluginsUninstallReq>, 1,
     "pluginId", "pluginId", "true", "invalid type: boolean `true`, expected a string"},
    {"cmd_plugin_info", "CmdPluginInfoReq", record_type<CmdPluginInfoReq>, 1, "id", "id", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_call_http_request_action", "CmdCallHttpRequestActionReq",
     record_type<CmdCallHttpRequestActionReq>, 1, "req", "req", "true",
     "invalid type: boolean `true`, expected struct CallHttpRequestActionRequest"},
    {"cmd_call_grpc_request_action", "CmdCallGrpcRequestActionReq",
     record_type<CmdCallGrpcRequestActionReq>, 1, "req", "req", "true",
     "invalid type: boolean `true`, expected struct CallGrpcRequestActionRequest"},
    {"cmd_call_websocket_request_action", "CmdCallWebsocketRequestActionReq",
     record_type<CmdCallWebsocketRequestActionReq>, 1, "req", "req", "true",
     "invalid type: boolean `true`, expected struct CallWebsocketRequestActionRequest"},
    {"cmd_call_workspace_action", "CmdCallWorkspaceActionReq",
     record_type<CmdCallWorkspaceActionReq>, 1, "req", "req", "true",
     "invalid type: boolean `true`, expected struct CallWorkspaceActionRequest"},
    {"cmd_call_folder_action", "CmdCallFolderActionReq", record_type<CmdCallFolderActionReq>, 1,
     "req", "req", "true", "invalid type: boolean `true`, expected struct CallFolderActionRequest"},
    {"cmd_template_function_config", "CmdTemplateFunctionConfigReq",
     record_type<CmdTemplateFunctionConfigReq>, 4, "functionName", "environmentId", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_get_http_authentication_config", "CmdGetHttpAuthenticationConfigReq",
     record_type<CmdGetHttpAuthenticationConfigReq>, 4, "authName", "authName", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_call_http_authentication_action", "CmdCallHttpAuthenticationActionReq",
     record_type<CmdCallHttpAuthenticationActionReq>, 5, "authName", "actionIndex", "true",
     "invalid type: boolean `true`, expected i32"},
    {"cmd_http_request_actions", "CmdHttpRequestActionsReq", record_type<CmdHttpRequestActionsReq>,
     0, "", "", "", ""},
    {"cmd_grpc_request_actions", "CmdGrpcRequestActionsReq", record_type<CmdGrpcRequestActionsReq>,
     0, "", "", "", ""},
    {"cmd_websocket_request_actions", "CmdWebsocketRequestActionsReq",
     record_type<CmdWebsocketRequestActionsReq>, 0, "", "", "", ""},
    {"cmd_workspace_actions", "CmdWorkspaceActionsReq", record_type<CmdWorkspaceActionsReq>, 0, "",
     "", "", ""},
    {"cmd_folder_actions", "CmdFolderActionsReq", record_type<CmdFolderActionsReq>, 0, "", "", "",
     ""},
    {"cmd_get_http_authentication_summaries", "CmdGetHttpAuthenticationSummariesReq",
     record_type<CmdGetHttpAuthenticationSummariesReq>, 0, "", "", "", ""},
    {"cmd_template_function_summaries", "CmdTemplateFunctionSummariesReq",
     record_type<CmdTemplateFunctionSummariesReq>, 0, "", "", "", ""},
    {"cmd_plugin_init_errors", "CmdPluginInitErrorsReq", record_type<CmdPluginInitErrorsReq>, 0, "",
     "", "", ""},
    {"cmd_plugins_updates", "CmdPluginsUpdatesReq", record_type<CmdPluginsUpdatesReq>, 0, "", "",
     "", ""},
    {"cmd_plugins_update_all", "CmdPluginsUpdateAllReq", record_type<CmdPluginsUpdateAllReq>, 0, "",
     "", "", ""},
    {"cmd_reload_plugins", "CmdReloadPluginsReq", record_type<CmdReloadPluginsReq>, 0, "", "", "",
     ""},
    {"cmd_template_tokens_to_string", "CmdTemplateTokensToStringReq",
     record_type<CmdTemplateTokensToStringReq>, 1, "tokens", "tokens", "true",
     "invalid type: boolean `true`, expected struct Tokens"},
    {"cmd_render_template", "CmdRenderTemplateReq", record_type<CmdRenderTemplateReq>, 5,
     "template", "environmentId", "true", "invalid type: boolean `true`, expected a string"},
    {"cmd_decrypt_template", "CmdDecryptTemplateReq", record_type<CmdDecryptTemplateReq>, 1,
     "template", "template", "true", "invalid type: boolean `true`, expected a string"},
    {"cmd_secure_template", "CmdSecureTemplateReq", record_type<CmdSecureTemplateReq>, 1,
     "template", "template", "true", "invalid type: boolean `true`, expected a string"},
    {"cmd_format_json", "CmdFormatJsonReq", record_type<CmdFormatJsonReq>, 1, "text", "text",
     "true", "invalid type: boolean `true`, expected a string"},
    {"cmd_format_graphql", "CmdFormatGraphqlReq", record_type<CmdFormatGraphqlReq>, 1, "text",
     "text", "true", "invalid type: boolean `true`, expected a string"},
    {"cmd_set_workspace_key", "CmdSetWorkspaceKeyReq", record_type<CmdSetWorkspaceKeyReq>, 2,
     "workspaceId", "key", "true", "invalid type: boolean `true`, expected a string"},
    {"cmd_enable_encryption", "CmdEnableEncryptionReq", record_type<CmdEnableEncryptionReq>, 1,
     "workspaceId", "workspaceId", "true", "invalid type: boolean `true`, expected a string"},
    {"cmd_disable_encryption", "CmdDisableEncryptionReq", record_type<CmdDisableEncryptionReq>, 1,
     "workspaceId", "workspaceId", "true", "invalid type: boolean `true`, expected a string"},
    {"cmd_reveal_workspace_key", "CmdRevealWorkspaceKeyReq", record_type<CmdRevealWorkspaceKeyReq>,
     1, "workspaceId", "workspaceId", "true", "invalid type: boolean `true`, expected a string"},
    {"cmd_default_headers", "CmdDefaultHeadersReq", record_type<CmdDefaultHeadersReq>, 0, "", "",
     "", ""},
    {"cmd_get_themes", "CmdGetThemesReq", record_type<CmdGetThemesReq>, 0, "", "", "", ""},
    {"cmd_new_child_window", "CmdNewChildWindowReq", record_type<CmdNewChildWindowReq>, 4, "url",
     "innerSize", "true", "invalid type: boolean `true`, expected a tuple of size 2"},
    {"cmd_new_main_window", "CmdNewMainWindowReq", record_type<CmdNewMainWindowReq>, 1, "url",
     "url", "true", "invalid type: boolean `true`, expected a string"},
    {"cmd_dismiss_notification", "CmdDismissNotificationReq",
     record_type<CmdDismissNotificationReq>, 1, "notificationId", "notificationId", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_send_feedback", "CmdSendFeedbackReq", record_type<CmdSendFeedbackReq>, 2, "feature",
     "feature", "true", "invalid type: boolean `true`, expected a string"},
    {"cmd_metadata", "CmdMetadataReq", record_type<CmdMetadataReq>, 0, "", "", "", ""},
    {"cmd_check_for_updates", "CmdCheckForUpdatesReq", record_type<CmdCheckForUpdatesReq>, 0, "",
     "", "", ""},
    {"cmd_restart", "CmdRestartReq", record_type<CmdRestartReq>, 0, "", "", "", ""},
    {"cmd_create_example_workspace", "CmdCreateExampleWorkspaceReq",
     record_type<CmdCreateExampleWorkspaceReq>, 0, "", "", "", ""},
};

// Runs the same probes on every row: the schema's name and size, values that are neither object
// nor array, the empty array, one key of the wrong kind and the empty object. What a record does
// beyond this pattern is checked in the tests that follow.
TEST(RequestRecords, EveryCommandHasItsRecord) {
  // The fixed count makes a row that is dropped or added by accident fail here, before the loop
  // runs.
  ASSERT_EQ(std::size(kRows), 113u);
  std::set<std::string_view> commands;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.command);
    // The insertion reports false when the name is already in the set, which catches a row that
    // was copied and not renamed.
    EXPECT_TRUE(commands.insert(row.command).second);
    const RecordType& type = row.type;
    const codec::Schema& schema = type.schema();
    EXPECT_EQ(schema.name, row.record);
    EXPECT_EQ(schema.fields.size(), row.fields);

    const std::string name = row.record;
    // The number, the null and the text are converted to Json values. Each message names the kind
    // that was found, with its value where there is one, and then the record that was expected.
    EXPECT_EQ(type.outcome(7), "invalid type: integer `7`, expected struct " + name);
    EXPECT_EQ(type.outcome(nullptr), "invalid type: null, expected struct " + name);
    EXPECT_EQ(type.outcome("abc"), "invalid type: string \"abc\", expected struct " + name);
    // A record without fields takes an empty array or any object, but an array with even one
    // element is too long.
    if (row.fields == 0) {
      EXPECT_EQ(type.outcome(Json::array()), "");
      EXPECT_EQ(type.outcome(Json::array({1})),
                "invalid length 1, expected fewer elements in array");
      // Unknown members are skipped whatever they contain, here an array with a nested object.
      EXPECT_EQ(type.outcome(Json::parse(R"({"any":[1,{"x":null}]})")), "");
    } else {
      // The message uses the singular for records with exactly one field.
      const std::string elements = row.fields == 1 ? " element" : " elements";
      // The empty array is refused even when every field is optional. For example,
      // models_workspace_models accepts {} but answers [] with "invalid length 0, expected struct
      // ModelsWorkspaceModelsReq with 1 element".
      EXPECT_EQ(type.outcome(Json::array()),
                "invalid length 0, expected struct " + name + " with " +
                    std::to_string(row.fields) + elements);
      // The object holds only this key, so other required fields may be missing as well. The wrong
      // kind is still what gets reported, because missing fields are looked for after the keys
      // that are present have been read.
      EXPECT_EQ(type.outcome(Json::object({{row.first_key, Json::parse(row.wrong_value)}})),
                row.wrong_error);
    }
    // An empty first_required turns into an empty expected text, which means that {} must be read
    // without an error.
    const std::string missing = *row.first_required == '\0'
                                    ? std::string()
                                    : "missing field `" + std::string(row.first_required) + "`";
    EXPECT_EQ(type.outcome(Json::object()), missing);
  }
}

TEST(RequestRecords, KeysMatchExactlyAndUnknownKeysAreSkipped) {
  EXPECT_EQ(outcome<CmdSetWorkspaceKeyReq>(R"({"workspaceId":"wk_1"})"), "missing field `key`");
  // Both values are wrong, and the error is about the 5 in key. Members are visited in the byte
  // order of their keys, so key comes before workspaceId although the text has them the other way
  // round.
  EXPECT_EQ(outcome<CmdSetWorkspaceKeyReq>(R"({"workspaceId":7,"key":5})"),
            "invalid type: integer `5`, expected a string");
  // Key names are case sensitive. WorkspaceId is skipped as an unknown key, and the real one is
  // then reported as missing.
  EXPECT_EQ(outcome<CmdSetWorkspaceKeyReq>(R"({"WorkspaceId":"wk_1","key":"k"})"),
            "missing field `workspaceId`");
  // Surplus array elements are an error, unlike surplus keys, because an element has no name by
  // which it could be skipped.
  EXPECT_EQ(outcome<CmdSetWorkspaceKeyReq>(R"(["wk_1","k","x"])"),
            "invalid length 3, expected fewer elements in array");
  // Array elements are assigned in the order of declaration, workspace id and then key, and not in
  // the byte order used for object members.
  auto read = read_request<CmdSetWorkspaceKeyReq>(Json::parse(R"(["wk_1","k"])"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->workspace_id, "wk_1");
  EXPECT_EQ(read->key, "k");
  EXPECT_EQ(outcome<CmdSendHttpRequestReq>(R"({"requestid":"rq_1"})"), "missing field `requestId`");
  EXPECT_EQ(outcome<CmdWsCloseReq>(R"({"connectionId":"wc_1","other":{"deep":[1]}})"), "");
  // A key the text repeats arrives with its last value only.
  auto repeated = read_request<CmdFormatJsonReq>(Json::parse(R"({"text":1,"text":"a"})"));
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->text, "a");
  // The boolean is valid, so reading goes on to the list, where the second element fails. The
  // message names the element and not the list that holds it.
  EXPECT_EQ(outcome<CmdExportDataReq>(
                R"({"includePrivateEnvironments":true,"workspaceIds":["a",1]})"),
            "invalid type: integer `1`, expected a string");
  // The required filepath is absent as well, but the wrong kind of responseId is found first.
  EXPECT_EQ(outcome<CmdSaveResponseReq>(R"({"responseId":1.5})"),
            "invalid type: floating point `1.5`, expected a string");
  // A whole number written with a fraction stays a floating point value and is shown as 2.0, not
  // as an integer 2.
  EXPECT_EQ(outcome<CmdSaveResponseReq>(R"({"responseId":2.0})"),
            "invalid type: floating point `2.0`, expected a string");
  // The quote inside the value is escaped in the message, just as it was in the JSON text.
  EXPECT_EQ(outcome<CmdGitCheckoutReq>(R"({"dir":"d","branch":"b\"q","force":"a\"b"})"),
            R"(invalid type: string "a\"b", expected a boolean)");
}

TEST(RequestRecords, OptionalFieldsAreNoneWhenNullOrAbsentButKeepTheirArrayElement) {
  // The first text leaves both optional keys out and the second sets them to null. Both must give
  // the same record.
  for (const char* params : {R"({"requestId":"rq_1"})",
                             R"({"requestId":"rq_1","environmentId":null,"cookieJarId":null})"}) {
    SCOPED_TRACE(params);
    auto read = read_request<CmdSendHttpRequestReq>(Json::parse(params));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->request_id, "rq_1");
    EXPECT_FALSE(read->environment_id);
    EXPECT_FALSE(read->cookie_jar_id);
  }
  // The array form follows the declaration order, which puts the request id last.
  auto read = read_request<CmdSendHttpRequestReq>(Json::parse(R"(["ev_1",null,"rq_1"])"));
  ASSERT_TRUE(read);
  // The three elements land in the environment id, the cookie jar id and the request id. A null in
  // the middle leaves its field empty but still takes up its position.
  EXPECT_EQ(read->environment_id, "ev_1");
  EXPECT_FALSE(read->cookie_jar_id);
  EXPECT_EQ(read->request_id, "rq_1");
  // Leaving optional fields out works only in the object form. A lone request id in an array is
  // too short, because its place is the third.
  EXPECT_EQ(outcome<CmdSendHttpRequestReq>(R"(["rq_1"])"),
            "invalid length 1, expected struct CmdSendHttpRequestReq with 3 elements");
  // Null counts as absent only for optional fields. A required string that is null gives an error
  // about its kind and not a missing field.
  EXPECT_EQ(outcome<CmdSendHttpRequestReq>(R"({"requestId":null})"),
            "invalid type: null, expected a string");
  // An optional field still checks its kind: a boolean is an error and is not treated as none.
  EXPECT_EQ(outcome<CmdDetectImportSourceReq>(R"({"filePath":true})"),
            "invalid type: boolean `true`, expected a string");
  auto body =
      read_request<CmdHttpResponseBodyReq>(Json::parse(R"({"responseId":"rs","filter":""})"));
  ASSERT_TRUE(body);
  // An empty filter is a value that is present, so it stays distinct from no filter at all.
  EXPECT_EQ(body->filter, "");
  // The list of proto files is required although the environment id beside it is not, and null
  // does not stand for an empty list.
  EXPECT_EQ(outcome<CmdGrpcGoReq>(R"({"requestId":"gr_1"})"), "missing field `protoFiles`");
  EXPECT_EQ(outcome<CmdGrpcGoReq>(R"({"requestId":"gr_1","protoFiles":null})"),
            "invalid type: null, expected a sequence");
  // Here the request id comes first, unlike in CmdSendHttpRequestReq, so the order of an array has
  // to be looked up for each record.
  auto go = read_request<CmdGrpcGoReq>(Json::parse(R"(["gr_1",null,["a.proto"]])"));
  ASSERT_TRUE(go);
  EXPECT_EQ(go->proto_files, std::vector<std::string>{"a.proto"});
  // The second field of this record is optional, so null is accepted for it as long as the element
  // is there.
  EXPECT_EQ(outcome<CmdWsSendReq>(R"(["wc_1",null])"), "");
}

TEST(RequestRecords, StoredRecordsAreReadByTheirOwnReaders) {
  auto upsert = read_request<ModelsUpsertReq>(
      Json::parse(R"({"model":{"model":"http_request","id":"rq_1","url":"x"}})"));
  ASSERT_TRUE(upsert);
  // The model key inside the value decides which type the variant holds. The check must be fatal,
  // because std::get throws when the variant holds another type.
  ASSERT_TRUE(std::holds_alternative<models::HttpRequest>(upsert->model));
  EXPECT_EQ(std::get<models::HttpRequest>(upsert->model).url, "x");
  // The tag alone is enough to read a folder; its other members may be left out. This case also
  // shows the array form around a stored model.
  EXPECT_EQ(outcome<ModelsUpsertReq>(R"([{"model":"folder"}])"), "");
  // A model without its tag gets the general message, while an unknown tag is quoted together with
  // the closest known name, here one letter shorter.
  EXPECT_EQ(outcome<ModelsUpsertReq>(R"({"model":{"id":"x"}})"), "Missing or invalid model");
  EXPECT_EQ(outcome<ModelsUpsertReq>(R"({"model":{"model":"http_requests"}})"),
            R"(Failed to deserialize AnyModel "http_requests"; did you mean `http_request`?)");
  EXPECT_EQ(outcome<ModelsDeleteReq>(R"({"model":null})"), "Missing or invalid model");

  // The ephemeral request is always an HTTP request, absent keys taken from a new one.
  auto send = read_request<CmdSendEphemeralRequestReq>(
      Json::parse(R"({"request":{"model":"grpc_request"}})"));
  ASSERT_TRUE(send);
  // The text in model does not choose the type here. It is kept as it was sent, while the record
  // is still an HttpRequest with GET as its method and an empty id.
  EXPECT_EQ(send->request.model, "grpc_request");
  EXPECT_EQ(send->request.method, "GET");
  EXPECT_EQ(send->request.id, "");
  // Absent members inside the request have defaults, but null in place of the whole request does
  // not produce a default request.
  EXPECT_EQ(outcome<CmdSendEphemeralRequestReq>(R"({"request":null})"),
            "invalid type: null, expected struct HttpRequest");
}

TEST(RequestRecords, GitPathsAndForce) {
  // Checkout requires force: leaving it out and sending null both fail, with different errors. The
  // record for deleting a branch, read below, accepts both.
  EXPECT_EQ(outcome<CmdGitCheckoutReq>(R"({"dir":"d","branch":"b"})"), "missing field `force`");
  EXPECT_EQ(outcome<CmdGitCheckoutReq>(R"({"dir":"d","branch":"b","force":null})"),
            "invalid type: null, expected a boolean");
  // These are the three ways to leave force open: no key, a null value, and a null element that
  // keeps the array at its full length of 3.
  for (const char* params : {R"({"dir":"d","branch":"b"})",
                             R"({"dir":"d","branch":"b","force":null})", R"(["d","b",null])"}) {
    SCOPED_TRACE(params);
    auto read = read_request<CmdGitDeleteBranchReq>(Json::parse(params));
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->force);
  }
  // The third field is optional but must have its element. ["d","b"] has 2 of 3 and is refused,
  // where ["d","b",null] would have the right length.
  EXPECT_EQ(outcome<CmdGitBranchReq>(R"(["d","b"])"),
            "invalid length 2, expected struct CmdGitBranchReq with 3 elements");
  // The url is declared before the directory. An empty string is a valid path value, so it is read
  // as an empty path and not reported as missing.
  auto clone = read_request<CmdGitCloneReq>(Json::parse(R"(["https://x/r.git",""])"));
  ASSERT_TRUE(clone);
  EXPECT_EQ(clone->url, "https://x/r.git");
  EXPECT_EQ(clone->dir, std::filesystem::path());
  EXPECT_EQ(outcome<CmdGitCloneReq>("{}"), "missing field `url`");
  // The misspelled relaPath is skipped as unknown, so the error names the key that was expected.
  EXPECT_EQ(outcome<CmdGitAddReq>(R"({"dir":"d","relaPath":["a"]})"), "missing field `relaPaths`");
  // A single path is not turned into a list of one element.
  EXPECT_EQ(outcome<CmdGitAddReq>(R"({"dir":"d","relaPaths":"a"})"),
            "invalid type: string \"a\", expected a sequence");
  // Each element is read as a path, so the error says path string and not a string, as it does for
  // the dir field.
  EXPECT_EQ(outcome<CmdGitAddReq>(R"({"dir":"d","relaPaths":["a",1]})"),
            "invalid type: integer `1`, expected path string");
  auto add = read_request<CmdGitAddReq>(Json::parse(R"({"dir":"d","relaPaths":["a","a"]})"));
  ASSERT_TRUE(add);
  // Repeated paths are kept, in their order; reading does not make the list unique.
  EXPECT_EQ(add->rela_paths, (std::vector<std::filesystem::path>{"a", "a"}));
  EXPECT_EQ(outcome<CmdGitStatusReq>(R"({"dir":3})"),
            "invalid type: integer `3`, expected path string");
  EXPECT_EQ(outcome<CmdGitStatusReq>(R"({"Dir":"d"})"), "missing field `dir`");
  EXPECT_EQ(outcome<CmdGitStatusReq>(R"(["d"])"), "");
  // The sync directory sorts before the workspace id and is read as a path, which shows in the
  // wording of the error.
  EXPECT_EQ(outcome<CmdSyncCalculateReq>(R"({"workspaceId":"w","syncDir":1})"),
            "invalid type: integer `1`, expected path string");
}

TEST(RequestRecords, SyncOperationsAndImports) {
  // The array form puts the operations first, then the directory and then the workspace id. An
  // empty list of operations is valid.
  auto apply = read_request<CmdSyncApplyReq>(Json::parse(R"([[],"dir","wk_1"])"));
  ASSERT_TRUE(apply);
  EXPECT_TRUE(apply->sync_ops.empty());
  EXPECT_EQ(apply->sync_dir, std::filesystem::path("dir"));
  // The list is required and null is not read as an empty one, so a caller with nothing to apply
  // has to send [].
  EXPECT_EQ(outcome<CmdSyncApplyReq>(R"({"syncOps":null,"syncDir":"d","workspaceId":"w"})"),
            "invalid type: null, expected a sequence");
  // The first operation is valid and the second has an unknown type. One bad element fails the
  // whole request, so no partial list is returned. The message lists all seven types in the order
  // of declaration.
  EXPECT_EQ(outcome<CmdSyncApplyReq>(R"({"syncOps":[{"type":"ignorePrivate","model":{"model":"folder"}},{"type":"fsMove"}],
                                         "syncDir":"d","workspaceId":"w"})"),
            "unknown variant `fsMove`, expected one of `fsCreate`, `fsUpdate`, `fsDelete`, "
            "`dbCreate`, `dbUpdate`, `dbDelete`, `ignorePrivate`");
  // An operation that is neither an object nor an array is refused before any tag is looked for.
  EXPECT_EQ(outcome<CmdSyncApplyReq>(R"({"syncOps":[7],"syncDir":"d","workspaceId":"w"})"),
            "invalid type: integer `7`, expected internally tagged enum SyncOp");

  // Both lists may be empty, but each must be present, as the next case shows by leaving out urls.
  EXPECT_EQ(outcome<CmdImportDataReq>(
                R"({"filePaths":[],"urls":[],"destination":{"type":"new_workspace"}})"),
            "");
  EXPECT_EQ(outcome<CmdImportDataReq>(R"({"filePaths":[],"destination":{"type":"new_workspace"}})"),
            "missing field `urls`");
  EXPECT_EQ(outcome<CmdImportDataReq>(R"({"filePaths":[],"urls":[],"destination":null})"),
            "invalid type: null, expected internally tagged enum ImportDestination");
  // The line break inside the raw string is plain white space between JSON members. The type tag
  // selects the variant, and the workspace id belongs to this variant only.
  auto existing = read_request<CmdImportDataReq>(Json::parse(R"({"filePaths":["a"],"urls":[],
      "destination":{"type":"existing_workspace","workspaceId":"wk"}})"));
  ASSERT_TRUE(existing);
  ASSERT_TRUE(std::holds_alternative<ImportToExistingWorkspace>(existing->destination));
  EXPECT_EQ(std::get<ImportToExistingWorkspace>(existing->destination).workspace_id, "wk");

  // The plan names six of its eight fields, so the other two may be left out in the object form.
  // Its one source is written in array form: the importer, the origin, a workspace id and a map of
  // keys.
  const char* plan = R"({"plan":{"importer":"postman","destination":{"type":"new_workspace"},
      "resources":{"httpRequests":[{"url":"u"}]},"warnings":[],"sourceKeys":{},
      "sources":[["postman",{"origin":"/f.json","label":"f.json"},"wk",{"rq":"k"}]]}})";
  auto commit = read_request<CmdCommitImportReq>(Json::parse(plan));
  ASSERT_TRUE(commit) << commit.error();
  ASSERT_EQ(commit->plan.resources.http_requests.size(), 1u);
  ASSERT_EQ(commit->plan.sources.size(), 1u);
  EXPECT_EQ(commit->plan.sources[0].origin.label, "f.json");
  // The source was given four elements and no linked source, so the optional id stays empty.
  EXPECT_FALSE(commit->plan.sources[0].linked_source_id);
  // The array form of the plan itself needs all 8 elements, including those that the object form
  // may leave out.
  EXPECT_EQ(outcome<CmdCommitImportReq>(R"({"plan":["postman"]})"),
            "invalid length 1, expected struct ImportPlan with 8 elements");

  // Both the path and the url are optional, and reading does not insist that one of them is set.
  EXPECT_EQ(outcome<CmdImportSourcesForOriginReq>("{}"), "");
  auto detect = read_request<CmdDetectImportSourceReq>(
      Json::parse(R"({"filePath":null,"url":"https://x"})"));
  ASSERT_TRUE(detect);
  // A null path next to a real url is the same as no path, so only the url is set.
  EXPECT_FALSE(detect->file_path);
  EXPECT_EQ(detect->url, "https://x");
}

TEST(RequestRecords, PluginActionsAndForms) {
  // This record calls its key id, while the one for uninstalling uses pluginId. The wrong name is
  // skipped and then id is missing.
  EXPECT_EQ(outcome<CmdPluginInfoReq>(R"({"pluginId":"pg_1"})"), "missing field `id`");
  // The second field is optional, yet the array must hold an element for it; null is enough, as
  // the next check shows.
  EXPECT_EQ(outcome<CmdPluginsInstallReq>(R"(["a"])"),
            "invalid length 1, expected struct CmdPluginsInstallReq with 2 elements");
  EXPECT_EQ(outcome<CmdPluginsInstallReq>(R"(["a",null])"), "");

  // Closes the object that with_index opens. The index is inserted between the two as raw JSON
  // text, so 1.0 reaches the reader as a floating point number and not as 1.
  const std::string rest = R"(,"values":{},"model":{"model":"workspace"}})";
  auto with_index = [&](const char* index) {
    return outcome<CmdCallHttpAuthenticationActionReq>(
        std::string(R"({"authName":"oauth2","actionIndex":)") + index + rest);
  };
  // The index is a signed 32-bit number. 2147483647 is 2^31 - 1 and the largest accepted; one more
  // is an integer outside the range, so the message says invalid value. 1.0 has the wrong kind and
  // gets invalid type, even though it is whole.
  EXPECT_EQ(with_index("2147483647"), "");
  EXPECT_EQ(with_index("-1"), "");
  EXPECT_EQ(with_index("2147483648"), "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(with_index("1.0"), "invalid type: floating point `1.0`, expected i32");
  // All five elements are given in the order of declaration: the name, the index, the values, the
  // model and a null for the last optional field.
  auto action = read_request<CmdCallHttpAuthenticationActionReq>(
      Json::parse(R"(["oauth2",-1,{"a":"x","b":2,"c":true,"d":null},{"model":"workspace"},null])"));
  ASSERT_TRUE(action);
  EXPECT_EQ(action->action_index, -1);
  // The member with a null value stays in the map as an entry of its own, so four entries are
  // expected and not three.
  EXPECT_EQ(action->values.size(), 4u);
  // The integer 2 in the text compares equal to a primitive made from 2.0, so numbers are not kept
  // apart by how they were written.
  EXPECT_EQ(action->values.at("b"), plugins::primitive(2.0));
  EXPECT_EQ(action->values.at("d"), plugins::null_primitive());
  // A value may be a string, a number, a boolean or null. The empty array under e matches none of
  // them, and that fails the request although a is fine.
  EXPECT_EQ(outcome<CmdTemplateFunctionConfigReq>(
                R"({"functionName":"f","values":{"a":"x","e":[]},"model":{"model":"workspace"}})"),
            "data did not match any variant of untagged enum JsonPrimitive");
  // Null and a missing key are different errors here, and neither is read as an empty map. A
  // caller without values must send {}.
  EXPECT_EQ(outcome<CmdTemplateFunctionConfigReq>(
                R"({"functionName":"f","values":null,"model":{"model":"workspace"}})"),
            "invalid type: null, expected a map");
  EXPECT_EQ(outcome<CmdTemplateFunctionConfigReq>(
                R"({"functionName":"f","model":{"model":"workspace"}})"),
            "missing field `values`");
  // The values are present but empty, which is enough for them, so the next required field is
  // reported.
  EXPECT_EQ(outcome<CmdGetHttpAuthenticationConfigReq>(R"({"authName":"a","values":{}})"),
            "missing field `model`");

  // The error names the nested request type and not the record around it, because the key req was
  // found and its value failed.
  EXPECT_EQ(outcome<CmdCallFolderActionReq>(R"({"req":null})"),
            "invalid type: null, expected struct CallFolderActionRequest");
  // Nested records accept the array form too: the index, the plugin reference and the arguments,
  // which are an object again. The two forms can be mixed at each level.
  auto call = read_request<CmdCallHttpRequestActionReq>(
      Json::parse(R"({"req":[3,"ref",{"httpRequest":{"url":"u"}}]})"));
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->req.index, 3);
  EXPECT_EQ(call->req.plugin_ref_id, "ref");
  EXPECT_EQ(call->req.args.http_request.url, "u");
}

TEST(RequestRecords, TemplatesPurposeAndTokens) {
  auto plain =
      read_request<CmdRenderTemplateReq>(Json::parse(R"({"template":"t","workspaceId":"w"})"));
  ASSERT_TRUE(plain);
  // Purpose and ignoreError are not given a default while reading. They stay empty, so code that
  // uses the record can tell unset from set.
  EXPECT_FALSE(plain->purpose);
  EXPECT_FALSE(plain->ignore_error);
  // Ends right after the purpose key, so that each case adds only its value and the closing brace.
  const std::string head = R"({"template":"t","workspaceId":"w","purpose":)";
  // A variant without data can be a bare string or a map with that one key and null. Both must
  // give the same purpose.
  for (const char* purpose : {R"("send")", R"({"send":null})"}) {
    SCOPED_TRACE(purpose);
    auto read = read_request<CmdRenderTemplateReq>(Json::parse(head + purpose + "}"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->purpose, plugins::RenderPurpose::Send);
  }
  auto with_purpose = [&](const char* purpose) {
    return outcome<CmdRenderTemplateReq>(head + purpose + "}");
  };
  // Variant names are matched by case. A number is neither of the two accepted forms, and a map
  // with two keys is refused even though both names are valid.
  EXPECT_EQ(with_purpose(R"("Send")"), "unknown variant `Send`, expected `send` or `preview`");
  EXPECT_EQ(with_purpose("1"), "invalid type: integer `1`, expected string or map");
  EXPECT_EQ(with_purpose(R"({"send":null,"preview":null})"),
            "invalid value: map, expected map with a single key");
  // Text is not converted to a boolean, so "true" in quotes is an error.
  EXPECT_EQ(outcome<CmdRenderTemplateReq>(
                R"({"template":"t","workspaceId":"w","ignoreError":"true"})"),
            "invalid type: string \"true\", expected a boolean");
  // Only the first two of the five fields are required, but the array needs an element for each.
  // With one null fewer it has 4 of 5 and fails.
  EXPECT_EQ(outcome<CmdRenderTemplateReq>(R"(["t","w",null,null,null])"), "");
  EXPECT_EQ(outcome<CmdRenderTemplateReq>(R"(["t","w",null,null])"),
            "invalid length 4, expected struct CmdRenderTemplateReq with 5 elements");

  // The key tokens occurs twice on purpose: the outer one is the field of the request, and the
  // inner one is the list inside the Tokens record.
  auto tokens = [](const char* list) {
    return outcome<CmdTemplateTokensToStringReq>(std::string(R"({"tokens":{"tokens":)") + list +
                                                 "}}");
  };
  EXPECT_EQ(tokens("[]"), "");
  // Shows three ways to write a token: an object, an array that starts with the tag, and an object
  // with an unknown member, which is skipped.
  EXPECT_EQ(tokens(R"([{"type":"raw","text":"a"},["raw","b"],{"type":"eof","x":1}])"), "");
  // The tag is taken off before the rest is counted. That leaves one element for a type that has
  // no fields, hence length 1 and not 2.
  EXPECT_EQ(tokens(R"([["eof",1]])"), "invalid length 1, expected 0 elements in sequence");
  EXPECT_EQ(tokens(R"([{"text":"a"}])"), "missing field `type`");
  // A bare name is not enough for an internally tagged type, not even a known one; the tag must be
  // inside an object or an array.
  EXPECT_EQ(tokens(R"(["raw"])"),
            "invalid type: string \"raw\", expected internally tagged enum Token");
  EXPECT_EQ(tokens(R"([{"type":"Raw","text":"a"}])"),
            "unknown variant `Raw`, expected one of `raw`, `tag`, `eof`");
  // A bare list is the array form of Tokens, whose one element must itself be the list.
  EXPECT_EQ(outcome<CmdTemplateTokensToStringReq>(R"({"tokens":[{"type":"eof"}]})"),
            "invalid type: map, expected a sequence");
  auto read = read_request<CmdTemplateTokensToStringReq>(
      Json::parse(R"({"tokens":{"tokens":[{"type":"raw","text":"a"},
                     {"type":"tag","val":{"type":"var","name":"x"}},{"type":"eof"}]}})"));
  ASSERT_TRUE(read);
  // The raw text is copied, the variable tag is written back as ${[ x ]}, and the closing eof
  // token adds nothing.
  EXPECT_EQ(read->tokens.to_string(), "a${[ x ]}");
}

TEST(RequestRecords, ChildWindowSize) {
  // Fixes the three text fields, so that the outcome depends only on the size, which is inserted
  // as raw JSON text.
  auto with_size = [](const char* size) {
    return outcome<CmdNewChildWindowReq>(
        std::string(R"({"url":"/x","label":"l","title":"t","innerSize":)") + size + "}");
  };
  auto read = read_request<CmdNewChildWindowReq>(
      Json::parse(R"({"url":"/x","label":"l","title":"t","innerSize":[800,600]})"));
  ASSERT_TRUE(read);
  // The size is a pair of doubles, so the integers 800 and 600 are widened, and fractions are kept
  // in the case below.
  EXPECT_EQ(read->inner_size, (std::pair<double, double>(800.0, 600.0)));
  auto fractions =
      read_request<CmdNewChildWindowReq>(Json::parse(R"(["/x","l","t",[640.5,480.25]])"));
  ASSERT_TRUE(fractions);
  EXPECT_EQ(fractions->url, "/x");
  EXPECT_EQ(fractions->inner_size, (std::pair<double, double>(640.5, 480.25)));
  // Too few and too many elements are reported differently: one names the tuple of size 2, the
  // other only asks for fewer elements.
  EXPECT_EQ(with_size("[1]"), "invalid length 1, expected a tuple of size 2");
  EXPECT_EQ(with_size("[1,2,3]"), "invalid length 3, expected fewer elements in array");
  // The first element is valid and the second is not, so the message names the type of an element,
  // f64, and not the tuple.
  EXPECT_EQ(with_size(R"([1,"x"])"), "invalid type: string \"x\", expected f64");
  // The size is optional as a key in the record's other forms only if the reader says so; null
  // here is refused.
  EXPECT_EQ(with_size("null"), "invalid type: null, expected a tuple of size 2");
  // Only the number of elements and their kind are checked while reading. Zero and negative sizes
  // pass, so their range is not decided here.
  EXPECT_EQ(with_size("[0,-5]"), "");
  EXPECT_EQ(outcome<CmdNewChildWindowReq>(R"({"label":"l","title":"t"})"), "missing field `url`");
  EXPECT_EQ(outcome<CmdSendFeedbackReq>(R"({"text":"t"})"), "missing field `feature`");
}

}  // namespace
}  // namespace quib::commands
