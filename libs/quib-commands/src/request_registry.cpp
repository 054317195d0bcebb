// The table of request records: one row per command.
#include "quib/commands/request_registry.hpp"

#include <algorithm>

#include "quib/codec/path_pair.hpp"
#include "quib/commands/requests.hpp"

namespace quib::commands {
namespace {

// A plain function per record type, so that the table can hold its address. The field tables made
// by the macros in record_schema.hpp are function-local statics, set up at the first call, which
// lets the registry be a constant without depending on the order in which other files are
// initialised.
template <class R>
const codec::Schema& schema() {
  return codec::schema_of<R>();
}

// A trial decode: it builds the record, discards it and reports whether the parameters fit. Its
// signature does not mention the record type, so one pointer type serves all the rows. The JSON is
// taken by value and moved into the codec; a caller that still needs its parameters must pass a
// copy.
template <class R>
codec::Status decode(codec::Json params) {
  auto record = codec::from_json_value<R>(std::move(params));
  // The codec's error goes back as it is, with no command name added; a caller that wants the
  // command in the text has to add it.
  if (!record) return std::unexpected(std::move(record.error()));
  return {};
}

// One type argument fixes both function pointers, so a row cannot pair the schema of one record
// with the decoder of another. The command name is a separate string that the compiler does not
// compare with the type: a row with the wrong name still builds, and its command would be checked
// against the wrong record.
template <class R>
constexpr RequestRecord entry(std::string_view command) {
  return {command, &schema<R>, &decode<R>};
}

// A new command needs its request record, a record_schema overload for it and a row here; without
// the row find_request_record answers null for it. Names must be unique, since the search stops at
// the first match and a second row of the same name would never be found. Order matters to nothing
// else in this file, as the table is searched from the top and not by halves. Records of the same
// shape, such as those of cmd_format_json and cmd_format_graphql, still have separate types and
// rows.
constexpr RequestRecord kRecords[] = {
    entry<ModelsUpsertReq>("models_upsert"),
    entry<ModelsDeleteReq>("models_delete"),
    entry<ModelsDuplicateReq>("models_duplicate"),
    entry<ModelsWebsocketEventsReq>("models_websocket_events"),
    entry<ModelsGrpcEventsReq>("models_grpc_events"),
    entry<ModelsGetGraphqlIntrospectionReq>("models_get_graphql_introspection"),
    entry<ModelsUpsertGraphqlIntrospectionReq>("models_upsert_graphql_introspection"),
    entry<ModelsWorkspaceModelsReq>("models_workspace_models"),
    entry<ModelsGetSettingsReq>("models_get_settings"),
    entry<CmdGetWorkspaceMetaReq>("cmd_get_workspace_meta"),
    entry<CmdDeleteSendHistoryReq>("cmd_delete_send_history"),
    entry<CmdDeleteAllHttpResponsesReq>("cmd_delete_all_http_responses"),
    entry<CmdDeleteAllGrpcConnectionsReq>("cmd_delete_all_grpc_connections"),
    entry<CmdSendHttpRequestReq>("cmd_send_http_request"),
    entry<CmdSendEphemeralRequestReq>("cmd_send_ephemeral_request"),
    entry<CmdHttpResponseBodyReq>("cmd_http_response_body"),
    entry<CmdHttpResponseBodyPathReq>("cmd_http_response_body_path"),
    entry<CmdHttpRequestBodyReq>("cmd_http_request_body"),
    entry<CmdGetSseEventsReq>("cmd_get_sse_events"),
    entry<CmdGetHttpResponseEventsReq>("cmd_get_http_response_events"),
    entry<CmdSaveResponseReq>("cmd_save_response"),
    entry<CmdSaveBase64ToBinaryReq>("cmd_save_base64_to_binary"),
    entry<CmdCurlToRequestReq>("cmd_curl_to_request"),
    entry<CmdGrpcReflectReq>("cmd_grpc_reflect"),
    entry<CmdGrpcGoReq>("cmd_grpc_go"),
    entry<CmdWsConnectReq>("cmd_ws_connect"),
    entry<CmdWsSendReq>("cmd_ws_send"),
    entry<CmdWsCloseReq>("cmd_ws_close"),
    entry<CmdWsDeleteConnectionsReq>("cmd_ws_delete_connections"),
    entry<CmdGitStatusReq>("cmd_git_status"),
    entry<CmdGitBranchInfoReq>("cmd_git_branch_info"),
    entry<CmdGitWorktreeStatusReq>("cmd_git_worktree_status"),
    entry<CmdGitLogReq>("cmd_git_log"),
    entry<CmdGitInitializeReq>("cmd_git_initialize"),
    entry<CmdGitFetchAllReq>("cmd_git_fetch_all"),
    entry<CmdGitPushReq>("cmd_git_push"),
    entry<CmdGitPullReq>("cmd_git_pull"),
    entry<CmdGitResetChangesReq>("cmd_git_reset_changes"),
    entry<CmdGitRemotesReq>("cmd_git_remotes"),
    entry<CmdGitCheckoutReq>("cmd_git_checkout"),
    entry<CmdGitDeleteBranchReq>("cmd_git_delete_branch"),
    entry<CmdGitBranchReq>("cmd_git_branch"),
    entry<CmdGitDeleteRemoteBranchReq>("cmd_git_delete_remote_branch"),
    entry<CmdGitMergeBranchReq>("cmd_git_merge_branch"),
    entry<CmdGitRenameBranchReq>("cmd_git_rename_branch"),
    entry<CmdGitPullForceResetReq>("cmd_git_pull_force_reset"),
    entry<CmdGitPullMergeReq>("cmd_git_pull_merge"),
    entry<CmdGitCommitReq>("cmd_git_commit"),
    entry<CmdGitAddReq>("cmd_git_add"),
    entry<CmdGitUnstageReq>("cmd_git_unstage"),
    entry<CmdGitRestoreFilesReq>("cmd_git_restore_files"),
    entry<CmdGitLogForFileReq>("cmd_git_log_for_file"),
    entry<CmdGitFileDiffForCommitReq>("cmd_git_file_diff_for_commit"),
    entry<CmdGitRestoreFileFromCommitReq>("cmd_git_restore_file_from_commit"),
    entry<CmdGitCloneReq>("cmd_git_clone"),
    entry<CmdGitAddRemoteReq>("cmd_git_add_remote"),
    entry<CmdGitRmRemoteReq>("cmd_git_rm_remote"),
    entry<CmdGitAddCredentialReq>("cmd_git_add_credential"),
    entry<CmdGitWatchWorktreeStatusReq>("cmd_git_watch_worktree_status"),
    entry<CmdSyncCalculateReq>("cmd_sync_calculate"),
    entry<CmdSyncCalculateFsReq>("cmd_sync_calculate_fs"),
    entry<CmdSyncApplyReq>("cmd_sync_apply"),
    entry<CmdSyncWatchReq>("cmd_sync_watch"),
    entry<CmdImportDataReq>("cmd_import_data"),
    entry<CmdCommitImportReq>("cmd_commit_import"),
    entry<CmdListImportSourcesReq>("cmd_list_import_sources"),
    entry<CmdImportSourcesForOriginReq>("cmd_import_sources_for_origin"),
    entry<CmdDetectImportSourceReq>("cmd_detect_import_source"),
    entry<CmdExportDataReq>("cmd_export_data"),
    entry<CmdPluginsSearchReq>("cmd_plugins_search"),
    entry<CmdPluginsInstallReq>("cmd_plugins_install"),
    entry<CmdPluginsInstallFromDirectoryReq>("cmd_plugins_install_from_directory"),
    entry<CmdPluginsUninstallReq>("cmd_plugins_uninstall"),
    entry<CmdPluginInfoReq>("cmd_plugin_info"),
    entry<CmdCallHttpRequestActionReq>("cmd_call_http_request_action"),
    entry<CmdCallGrpcRequestActionReq>("cmd_call_grpc_request_action"),
    entry<CmdCallWebsocketRequestActionReq>("cmd_call_websocket_request_action"),
    entry<CmdCallWorkspaceActionReq>("cmd_call_workspace_action"),
    entry<CmdCallFolderActionReq>("cmd_call_folder_action"),
    entry<CmdTemplateFunctionConfigReq>("cmd_template_function_config"),
    entry<CmdGetHttpAuthenticationConfigReq>("cmd_get_http_authentication_config"),
    entry<CmdCallHttpAuthenticationActionReq>("cmd_call_http_authentication_action"),
    entry<CmdHttpRequestActionsReq>("cmd_http_request_actions"),
    entry<CmdGrpcRequestActionsReq>("cmd_grpc_request_actions"),
    entry<CmdWebsocketRequestActionsReq>("cmd_websocket_request_actions"),
    entry<CmdWorkspaceActionsReq>("cmd_workspace_actions"),
    entry<CmdFolderActionsReq>("cmd_folder_actions"),
    entry<CmdGetHttpAuthenticationSummariesReq>("cmd_get_http_authentication_summaries"),
    entry<CmdTemplateFunctionSummariesReq>("cmd_template_function_summaries"),
    entry<CmdPluginInitErrorsReq>("cmd_plugin_init_errors"),
    entry<CmdPluginsUpdatesReq>("cmd_plugins_updates"),
    entry<CmdPluginsUpdateAllReq>("cmd_plugins_update_all"),
    entry<CmdReloadPluginsReq>("cmd_reload_plugins"),
    entry<CmdTemplateTokensToStringReq>("cmd_template_tokens_to_string"),
    entry<CmdRenderTemplateReq>("cmd_render_template"),
    entry<CmdDecryptTemplateReq>("cmd_decrypt_template"),
    entry<CmdSecureTemplateReq>("cmd_secure_template"),
    entry<CmdFormatJsonReq>("cmd_format_json"),
    entry<CmdFormatGraphqlReq>("cmd_format_graphql"),
    entry<CmdSetWorkspaceKeyReq>("cmd_set_workspace_key"),
    entry<CmdEnableEncryptionReq>("cmd_enable_encryption"),
    entry<CmdDisableEncryptionReq>("cmd_disable_encryption"),
    entry<CmdRevealWorkspaceKeyReq>("cmd_reveal_workspace_key"),
    entry<CmdDefaultHeadersReq>("cmd_default_headers"),
    entry<CmdGetThemesReq>("cmd_get_themes"),
    entry<CmdNewChildWindowReq>("cmd_new_child_window"),
    entry<CmdNewMainWindowReq>("cmd_new_main_window"),
    entry<CmdDismissNotificationReq>("cmd_dismiss_notification"),
    entry<CmdSendFeedbackReq>("cmd_send_feedback"),
    entry<CmdMetadataReq>("cmd_metadata"),
    entry<CmdCheckForUpdatesReq>("cmd_check_for_updates"),
    entry<CmdRestartReq>("cmd_restart"),
    entry<CmdCreateExampleWorkspaceReq>("cmd_create_example_workspace"),
};

}  // namespace

// A view of the constant table in row order. It owns nothing and stays valid for the whole run, so
// callers may keep it or pointers into it.
std::span<const RequestRecord> request_records() { return kRecords; }

// Null for a name not in the table, the empty one included, so the result must be tested before
// use. A found row belongs to the table and must not be freed.
const RequestRecord* find_request_record(std::string_view command) {
  // Compares the whole name, case included: "cmd_git_log" finds its own row and not that of
  // "cmd_git_log_for_file". The projection picks the `command` member out of a row, so the search
  // takes a bare name.
  const auto* found = std::ranges::find(kRecords, command, &RequestRecord::command);
  // A failed search yields the position past the last row, which must not be read; turning it into
  // null gives callers one simple test.
  return found == std::end(kRecords) ? nullptr : found;
}

}  // namespace quib::commands
