// The request records of all commands: their names, field counts, first required keys and key
// kinds, and the records whose fields read in ways of their own.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "quib/codec/codec.hpp"
#include "quib/commands/request_registry.hpp"
#include "quib/commands/requests.hpp"

namespace quib::commands {
namespace {

using codec::Json;

// "" when the params decode, else the error text.
template <class R>
std::string outcome(std::string_view params) {
  auto read = decode_request<R>(Json::parse(params));
  return read ? "" : read.error();
}

std::string outcome(const RequestRecord& record, const Json& params) {
  auto status = record.decode(params);
  return status ? "" : status.error().message();
}

struct Row {
  const char* command;
  const char* record;
  std::size_t fields;
  const char* first_required;  // "" when every field is optional
  const char* first_key;       // in byte order of the keys
  const char* wrong_value;     // a value of the wrong kind for that key
  const char* wrong_error;
};

constexpr Row kRows[] = {
    {"models_upsert", "ModelsUpsertReq", 1, "model", "model", "true", "Missing or invalid model"},
    {"models_delete", "ModelsDeleteReq", 1, "model", "model", "true", "Missing or invalid model"},
    {"models_duplicate", "ModelsDuplicateReq", 2, "modelType", "modelId", "true",
     "invalid type: boolean `true`, expected a string"},
    {"models_websocket_events", "ModelsWebsocketEventsReq", 1, "connectionId", "connectionId",
     "true", "invalid type: boolean `true`, expected a string"},
    {"models_grpc_events", "ModelsGrpcEventsReq", 1, "connectionId", "connectionId", "true",
     "invalid type: boolean `true`, expected a string"},
    {"models_get_graphql_introspection", "ModelsGetGraphqlIntrospectionReq", 1, "requestId",
     "requestId", "true", "invalid type: boolean `true`, expected a string"},
    {"models_upsert_graphql_introspection", "ModelsUpsertGraphqlIntrospectionReq", 3, "requestId",
     "content", "true", "invalid type: boolean `true`, expected a string"},
    {"models_workspace_models", "ModelsWorkspaceModelsReq", 1, "", "workspaceId", "true",
     "invalid type: boolean `true`, expected a string"},
    {"models_get_settings", "ModelsGetSettingsReq", 0, "", "", "", ""},
    {"cmd_get_workspace_meta", "CmdGetWorkspaceMetaReq", 1, "workspaceId", "workspaceId", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_delete_send_history", "CmdDeleteSendHistoryReq", 1, "workspaceId", "workspaceId", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_delete_all_http_responses", "CmdDeleteAllHttpResponsesReq", 1, "requestId", "requestId",
     "true", "invalid type: boolean `true`, expected a string"},
    {"cmd_delete_all_grpc_connections", "CmdDeleteAllGrpcConnectionsReq", 1, "requestId",
     "requestId", "true", "invalid type: boolean `true`, expected a string"},
    {"cmd_send_http_request", "CmdSendHttpRequestReq", 3, "requestId", "cookieJarId", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_send_ephemeral_request", "CmdSendEphemeralRequestReq", 3, "request", "cookieJarId",
     "true", "invalid type: boolean `true`, expected a string"},
    {"cmd_http_response_body", "CmdHttpResponseBodyReq", 2, "responseId", "filter", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_http_response_body_path", "CmdHttpResponseBodyPathReq", 1, "responseId", "responseId",
     "true", "invalid type: boolean `true`, expected a string"},
    {"cmd_http_request_body", "CmdHttpRequestBodyReq", 1, "responseId", "responseId", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_get_sse_events", "CmdGetSseEventsReq", 1, "responseId", "responseId", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_get_http_response_events", "CmdGetHttpResponseEventsReq", 1, "responseId", "responseId",
     "true", "invalid type: boolean `true`, expected a string"},
    {"cmd_save_response", "CmdSaveResponseReq", 2, "responseId", "filepath", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_save_base64_to_binary", "CmdSaveBase64ToBinaryReq", 2, "filepath", "data", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_curl_to_request", "CmdCurlToRequestReq", 2, "command", "command", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_grpc_reflect", "CmdGrpcReflectReq", 3, "requestId", "environmentId", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_grpc_go", "CmdGrpcGoReq", 3, "requestId", "environmentId", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_ws_connect", "CmdWsConnectReq", 3, "requestId", "cookieJarId", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_ws_send", "CmdWsSendReq", 2, "connectionId", "connectionId", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_ws_close", "CmdWsCloseReq", 1, "connectionId", "connectionId", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_ws_delete_connections", "CmdWsDeleteConnectionsReq", 1, "requestId", "requestId", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_git_status", "CmdGitStatusReq", 1, "dir", "dir", "true",
     "invalid type: boolean `true`, expected path string"},
    {"cmd_git_branch_info", "CmdGitBranchInfoReq", 1, "dir", "dir", "true",
     "invalid type: boolean `true`, expected path string"},
    {"cmd_git_worktree_status", "CmdGitWorktreeStatusReq", 1, "dir", "dir", "true",
     "invalid type: boolean `true`, expected path string"},
    {"cmd_git_log", "CmdGitLogReq", 1, "dir", "dir", "true",
     "invalid type: boolean `true`, expected path string"},
    {"cmd_git_initialize", "CmdGitInitializeReq", 1, "dir", "dir", "true",
     "invalid type: boolean `true`, expected path string"},
    {"cmd_git_fetch_all", "CmdGitFetchAllReq", 1, "dir", "dir", "true",
     "invalid type: boolean `true`, expected path string"},
    {"cmd_git_push", "CmdGitPushReq", 1, "dir", "dir", "true",
     "invalid type: boolean `true`, expected path string"},
    {"cmd_git_pull", "CmdGitPullReq", 1, "dir", "dir", "true",
     "invalid type: boolean `true`, expected path string"},
    {"cmd_git_reset_changes", "CmdGitResetChangesReq", 1, "dir", "dir", "true",
     "invalid type: boolean `true`, expected path string"},
    {"cmd_git_remotes", "CmdGitRemotesReq", 1, "dir", "dir", "true",
     "invalid type: boolean `true`, expected path string"},
    {"cmd_git_checkout", "CmdGitCheckoutReq", 3, "dir", "branch", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_git_delete_branch", "CmdGitDeleteBranchReq", 3, "dir", "branch", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_git_branch", "CmdGitBranchReq", 3, "dir", "base", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_git_delete_remote_branch", "CmdGitDeleteRemoteBranchReq", 2, "dir", "branch", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_git_merge_branch", "CmdGitMergeBranchReq", 2, "dir", "branch", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_git_rename_branch", "CmdGitRenameBranchReq", 3, "dir", "dir", "true",
     "invalid type: boolean `true`, expected path string"},
    {"cmd_git_pull_force_reset", "CmdGitPullForceResetReq", 3, "dir", "branch", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_git_pull_merge", "CmdGitPullMergeReq", 3, "dir", "branch", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_git_commit", "CmdGitCommitReq", 2, "dir", "dir", "true",
     "invalid type: boolean `true`, expected path string"},
    {"cmd_git_add", "CmdGitAddReq", 2, "dir", "dir", "true",
     "invalid type: boolean `true`, expected path string"},
    {"cmd_git_unstage", "CmdGitUnstageReq", 2, "dir", "dir", "true",
     "invalid type: boolean `true`, expected path string"},
    {"cmd_git_restore_files", "CmdGitRestoreFilesReq", 2, "dir", "dir", "true",
     "invalid type: boolean `true`, expected path string"},
    {"cmd_git_log_for_file", "CmdGitLogForFileReq", 2, "dir", "dir", "true",
     "invalid type: boolean `true`, expected path string"},
    {"cmd_git_file_diff_for_commit", "CmdGitFileDiffForCommitReq", 3, "dir", "commitOid", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_git_restore_file_from_commit", "CmdGitRestoreFileFromCommitReq", 3, "dir", "commitOid",
     "true", "invalid type: boolean `true`, expected a string"},
    {"cmd_git_clone", "CmdGitCloneReq", 2, "url", "dir", "true",
     "invalid type: boolean `true`, expected path string"},
    {"cmd_git_add_remote", "CmdGitAddRemoteReq", 3, "dir", "dir", "true",
     "invalid type: boolean `true`, expected path string"},
    {"cmd_git_rm_remote", "CmdGitRmRemoteReq", 2, "dir", "dir", "true",
     "invalid type: boolean `true`, expected path string"},
    {"cmd_git_add_credential", "CmdGitAddCredentialReq", 3, "remoteUrl", "password", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_git_watch_worktree_status", "CmdGitWatchWorktreeStatusReq", 2, "dir", "dir", "true",
     "invalid type: boolean `true`, expected path string"},
    {"cmd_sync_calculate", "CmdSyncCalculateReq", 2, "workspaceId", "syncDir", "true",
     "invalid type: boolean `true`, expected path string"},
    {"cmd_sync_calculate_fs", "CmdSyncCalculateFsReq", 1, "dir", "dir", "true",
     "invalid type: boolean `true`, expected path string"},
    {"cmd_sync_apply", "CmdSyncApplyReq", 3, "syncOps", "syncDir", "true",
     "invalid type: boolean `true`, expected path string"},
    {"cmd_sync_watch", "CmdSyncWatchReq", 3, "syncDir", "streamId", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_import_data", "CmdImportDataReq", 3, "filePaths", "destination", "true",
     "invalid type: boolean `true`, expected internally tagged enum ImportDestination"},
    {"cmd_commit_import", "CmdCommitImportReq", 1, "plan", "plan", "true",
     "invalid type: boolean `true`, expected struct ImportPlan"},
    {"cmd_list_import_sources", "CmdListImportSourcesReq", 1, "workspaceId", "workspaceId", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_import_sources_for_origin", "CmdImportSourcesForOriginReq", 2, "", "filePath", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_detect_import_source", "CmdDetectImportSourceReq", 2, "", "filePath", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_export_data", "CmdExportDataReq", 2, "workspaceIds", "includePrivateEnvironments",
     "\"yes\"", "invalid type: string \"yes\", expected a boolean"},
    {"cmd_plugins_search", "CmdPluginsSearchReq", 1, "query", "query", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_plugins_install", "CmdPluginsInstallReq", 2, "name", "name", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_plugins_install_from_directory", "CmdPluginsInstallFromDirectoryReq", 1, "directory",
     "directory", "true", "invalid type: boolean `true`, expected a string"},
    {"cmd_plugins_uninstall", "CmdPluginsUninstallReq", 1, "pluginId", "pluginId", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_plugin_info", "CmdPluginInfoReq", 1, "id", "id", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_call_http_request_action", "CmdCallHttpRequestActionReq", 1, "req", "req", "true",
     "invalid type: boolean `true`, expected struct CallHttpRequestActionRequest"},
    {"cmd_call_grpc_request_action", "CmdCallGrpcRequestActionReq", 1, "req", "req", "true",
     "invalid type: boolean `true`, expected struct CallGrpcRequestActionRequest"},
    {"cmd_call_websocket_request_action", "CmdCallWebsocketRequestActionReq", 1, "req", "req",
     "true", "invalid type: boolean `true`, expected struct CallWebsocketRequestActionRequest"},
    {"cmd_call_workspace_action", "CmdCallWorkspaceActionReq", 1, "req", "req", "true",
     "invalid type: boolean `true`, expected struct CallWorkspaceActionRequest"},
    {"cmd_call_folder_action", "CmdCallFolderActionReq", 1, "req", "req", "true",
     "invalid type: boolean `true`, expected struct CallFolderActionRequest"},
    {"cmd_template_function_config", "CmdTemplateFunctionConfigReq", 4, "functionName",
     "environmentId", "true", "invalid type: boolean `true`, expected a string"},
    {"cmd_get_http_authentication_config", "CmdGetHttpAuthenticationConfigReq", 4, "authName",
     "authName", "true", "invalid type: boolean `true`, expected a string"},
    {"cmd_call_http_authentication_action", "CmdCallHttpAuthenticationActionReq", 5, "authName",
     "actionIndex", "true", "invalid type: boolean `true`, expected i32"},
    {"cmd_http_request_actions", "CmdHttpRequestActionsReq", 0, "", "", "", ""},
    {"cmd_grpc_request_actions", "CmdGrpcRequestActionsReq", 0, "", "", "", ""},
    {"cmd_websocket_request_actions", "CmdWebsocketRequestActionsReq", 0, "", "", "", ""},
    {"cmd_workspace_actions", "CmdWorkspaceActionsReq", 0, "", "", "", ""},
    {"cmd_folder_actions", "CmdFolderActionsReq", 0, "", "", "", ""},
    {"cmd_get_http_authentication_summaries", "CmdGetHttpAuthenticationSummariesReq", 0, "", "", "",
     ""},
    {"cmd_template_function_summaries", "CmdTemplateFunctionSummariesReq", 0, "", "", "", ""},
    {"cmd_plugin_init_errors", "CmdPluginInitErrorsReq", 0, "", "", "", ""},
    {"cmd_plugins_updates", "CmdPluginsUpdatesReq", 0, "", "", "", ""},
    {"cmd_plugins_update_all", "CmdPluginsUpdateAllReq", 0, "", "", "", ""},
    {"cmd_reload_plugins", "CmdReloadPluginsReq", 0, "", "", "", ""},
    {"cmd_template_tokens_to_string", "CmdTemplateTokensToStringReq", 1, "tokens", "tokens", "true",
     "invalid type: boolean `true`, expected struct Tokens"},
    {"cmd_render_template", "CmdRenderTemplateReq", 5, "template", "environmentId", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_decrypt_template", "CmdDecryptTemplateReq", 1, "template", "template", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_secure_template", "CmdSecureTemplateReq", 1, "template", "template", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_format_json", "CmdFormatJsonReq", 1, "text", "text", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_format_graphql", "CmdFormatGraphqlReq", 1, "text", "text", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_set_workspace_key", "CmdSetWorkspaceKeyReq", 2, "workspaceId", "key", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_enable_encryption", "CmdEnableEncryptionReq", 1, "workspaceId", "workspaceId", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_disable_encryption", "CmdDisableEncryptionReq", 1, "workspaceId", "workspaceId", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_reveal_workspace_key", "CmdRevealWorkspaceKeyReq", 1, "workspaceId", "workspaceId",
     "true", "invalid type: boolean `true`, expected a string"},
    {"cmd_default_headers", "CmdDefaultHeadersReq", 0, "", "", "", ""},
    {"cmd_get_themes", "CmdGetThemesReq", 0, "", "", "", ""},
    {"cmd_new_child_window", "CmdNewChildWindowReq", 4, "url", "innerSize", "true",
     "invalid type: boolean `true`, expected a tuple of size 2"},
    {"cmd_new_main_window", "CmdNewMainWindowReq", 1, "url", "url", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_dismiss_notification", "CmdDismissNotificationReq", 1, "notificationId", "notificationId",
     "true", "invalid type: boolean `true`, expected a string"},
    {"cmd_send_feedback", "CmdSendFeedbackReq", 2, "feature", "feature", "true",
     "invalid type: boolean `true`, expected a string"},
    {"cmd_metadata", "CmdMetadataReq", 0, "", "", "", ""},
    {"cmd_check_for_updates", "CmdCheckForUpdatesReq", 0, "", "", "", ""},
    {"cmd_restart", "CmdRestartReq", 0, "", "", "", ""},
    {"cmd_create_example_workspace", "CmdCreateExampleWorkspaceReq", 0, "", "", "", ""},
};

TEST(RequestRecords, EveryCommandHasItsRecord) {
  ASSERT_EQ(std::size(kRows), 113u);
  EXPECT_EQ(request_records().size(), std::size(kRows));
  std::set<std::string_view> commands;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.command);
    EXPECT_TRUE(commands.insert(row.command).second);
    const RequestRecord* record = find_request_record(row.command);
    ASSERT_NE(record, nullptr);
    const codec::Schema& schema = record->schema();
    EXPECT_EQ(schema.name, row.record);
    EXPECT_EQ(schema.fields.size(), row.fields);

    const std::string name = row.record;
    EXPECT_EQ(outcome(*record, 7), "invalid type: integer `7`, expected struct " + name);
    EXPECT_EQ(outcome(*record, nullptr), "invalid type: null, expected struct " + name);
    EXPECT_EQ(outcome(*record, "abc"), "invalid type: string \"abc\", expected struct " + name);
    if (row.fields == 0) {
      EXPECT_EQ(outcome(*record, Json::array()), "");
      EXPECT_EQ(outcome(*record, Json::array({1})),
                "invalid length 1, expected fewer elements in array");
      EXPECT_EQ(outcome(*record, Json::parse(R"({"any":[1,{"x":null}]})")), "");
    } else {
      const std::string elements = row.fields == 1 ? " element" : " elements";
      EXPECT_EQ(outcome(*record, Json::array()), "invalid length 0, expected struct " + name +
                                                     " with " + std::to_string(row.fields) +
                                                     elements);
      EXPECT_EQ(outcome(*record, Json::object({{row.first_key, Json::parse(row.wrong_value)}})),
                row.wrong_error);
    }
    const std::string missing = *row.first_required == '\0'
                                    ? std::string()
                                    : "missing field `" + std::string(row.first_required) + "`";
    EXPECT_EQ(outcome(*record, Json::object()), missing);
  }
}

TEST(RequestRecords, KeysMatchExactlyAndUnknownKeysAreSkipped) {
  EXPECT_EQ(outcome<CmdSetWorkspaceKeyReq>(R"({"workspaceId":"wk_1"})"), "missing field `key`");
  EXPECT_EQ(outcome<CmdSetWorkspaceKeyReq>(R"({"workspaceId":7,"key":5})"),
            "invalid type: integer `5`, expected a string");
  EXPECT_EQ(outcome<CmdSetWorkspaceKeyReq>(R"({"WorkspaceId":"wk_1","key":"k"})"),
            "missing field `workspaceId`");
  EXPECT_EQ(outcome<CmdSetWorkspaceKeyReq>(R"(["wk_1","k","x"])"),
            "invalid length 3, expected fewer elements in array");
  auto read = decode_request<CmdSetWorkspaceKeyReq>(Json::parse(R"(["wk_1","k"])"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->workspace_id, "wk_1");
  EXPECT_EQ(read->key, "k");
  EXPECT_EQ(outcome<CmdSendHttpRequestReq>(R"({"requestid":"rq_1"})"), "missing field `requestId`");
  EXPECT_EQ(outcome<CmdWsCloseReq>(R"({"connectionId":"wc_1","other":{"deep":[1]}})"), "");
  // A key the text repeats arrives with its last value only.
  auto repeated = decode_request<CmdFormatJsonReq>(Json::parse(R"({"text":1,"text":"a"})"));
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->text, "a");
  EXPECT_EQ(outcome<CmdExportDataReq>(
                R"({"includePrivateEnvironments":true,"workspaceIds":["a",1]})"),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(outcome<CmdSaveResponseReq>(R"({"responseId":1.5})"),
            "invalid type: floating point `1.5`, expected a string");
  EXPECT_EQ(outcome<CmdSaveResponseReq>(R"({"responseId":2.0})"),
            "invalid type: floating point `2.0`, expected a string");
  EXPECT_EQ(outcome<CmdGitCheckoutReq>(R"({"dir":"d","branch":"b\"q","force":"a\"b"})"),
            R"(invalid type: string "a\"b", expected a boolean)");
}

TEST(RequestRecords, OptionalFieldsAreNoneWhenNullOrAbsentButKeepTheirArrayElement) {
  for (const char* params : {R"({"requestId":"rq_1"})",
                             R"({"requestId":"rq_1","environmentId":null,"cookieJarId":null})"}) {
    SCOPED_TRACE(params);
    auto read = decode_request<CmdSendHttpRequestReq>(Json::parse(params));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->request_id, "rq_1");
    EXPECT_FALSE(read->environment_id);
    EXPECT_FALSE(read->cookie_jar_id);
  }
  // The array form follows the declaration order, which puts the request id last.
  auto read = decode_request<CmdSendHttpRequestReq>(Json::parse(R"(["ev_1",null,"rq_1"])"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->environment_id, "ev_1");
  EXPECT_FALSE(read->cookie_jar_id);
  EXPECT_EQ(read->request_id, "rq_1");
  EXPECT_EQ(outcome<CmdSendHttpRequestReq>(R"(["rq_1"])"),
            "invalid length 1, expected struct CmdSendHttpRequestReq with 3 elements");
  EXPECT_EQ(outcome<CmdSendHttpRequestReq>(R"({"requestId":null})"),
            "invalid type: null, expected a string");
  EXPECT_EQ(outcome<CmdDetectImportSourceReq>(R"({"filePath":true})"),
            "invalid type: boolean `true`, expected a string");
  auto body =
      decode_request<CmdHttpResponseBodyReq>(Json::parse(R"({"responseId":"rs","filter":""})"));
  ASSERT_TRUE(body);
  EXPECT_EQ(body->filter, "");
  EXPECT_EQ(outcome<CmdGrpcGoReq>(R"({"requestId":"gr_1"})"), "missing field `protoFiles`");
  EXPECT_EQ(outcome<CmdGrpcGoReq>(R"({"requestId":"gr_1","protoFiles":null})"),
            "invalid type: null, expected a sequence");
  auto go = decode_request<CmdGrpcGoReq>(Json::parse(R"(["gr_1",null,["a.proto"]])"));
  ASSERT_TRUE(go);
  EXPECT_EQ(go->proto_files, std::vector<std::string>{"a.proto"});
  EXPECT_EQ(outcome<CmdWsSendReq>(R"(["wc_1",null])"), "");
}

TEST(RequestRecords, StoredRecordsAreReadByTheirOwnReaders) {
  auto upsert = decode_request<ModelsUpsertReq>(
      Json::parse(R"({"model":{"model":"http_request","id":"rq_1","url":"x"}})"));
  ASSERT_TRUE(upsert);
  ASSERT_TRUE(std::holds_alternative<models::HttpRequest>(upsert->model));
  EXPECT_EQ(std::get<models::HttpRequest>(upsert->model).url, "x");
  EXPECT_EQ(outcome<ModelsUpsertReq>(R"([{"model":"folder"}])"), "");
  EXPECT_EQ(outcome<ModelsUpsertReq>(R"({"model":{"id":"x"}})"), "Missing or invalid model");
  EXPECT_EQ(outcome<ModelsUpsertReq>(R"({"model":{"model":"http_requests"}})"),
            R"(Failed to deserialize AnyModel "http_requests")");
  EXPECT_EQ(outcome<ModelsDeleteReq>(R"({"model":null})"), "Missing or invalid model");

  // The ephemeral request is always an HTTP request, absent keys taken from a new one.
  auto send = decode_request<CmdSendEphemeralRequestReq>(
      Json::parse(R"({"request":{"model":"grpc_request"}})"));
  ASSERT_TRUE(send);
  EXPECT_EQ(send->request.model, "grpc_request");
  EXPECT_EQ(send->request.method, "GET");
  EXPECT_EQ(send->request.id, "");
  EXPECT_EQ(outcome<CmdSendEphemeralRequestReq>(R"({"request":null})"),
            "invalid type: null, expected struct HttpRequest");
}

TEST(RequestRecords, GitPathsAndForce) {
  EXPECT_EQ(outcome<CmdGitCheckoutReq>(R"({"dir":"d","branch":"b"})"), "missing field `force`");
  EXPECT_EQ(outcome<CmdGitCheckoutReq>(R"({"dir":"d","branch":"b","force":null})"),
            "invalid type: null, expected a boolean");
  for (const char* params : {R"({"dir":"d","branch":"b"})",
                             R"({"dir":"d","branch":"b","force":null})", R"(["d","b",null])"}) {
    SCOPED_TRACE(params);
    auto read = decode_request<CmdGitDeleteBranchReq>(Json::parse(params));
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->force);
  }
  EXPECT_EQ(outcome<CmdGitBranchReq>(R"(["d","b"])"),
            "invalid length 2, expected struct CmdGitBranchReq with 3 elements");
  auto clone = decode_request<CmdGitCloneReq>(Json::parse(R"(["https://x/r.git",""])"));
  ASSERT_TRUE(clone);
  EXPECT_EQ(clone->url, "https://x/r.git");
  EXPECT_EQ(clone->dir, std::filesystem::path());
  EXPECT_EQ(outcome<CmdGitCloneReq>("{}"), "missing field `url`");
  EXPECT_EQ(outcome<CmdGitAddReq>(R"({"dir":"d","relaPath":["a"]})"), "missing field `relaPaths`");
  EXPECT_EQ(outcome<CmdGitAddReq>(R"({"dir":"d","relaPaths":"a"})"),
            "invalid type: string \"a\", expected a sequence");
  EXPECT_EQ(outcome<CmdGitAddReq>(R"({"dir":"d","relaPaths":["a",1]})"),
            "invalid type: integer `1`, expected path string");
  auto add = decode_request<CmdGitAddReq>(Json::parse(R"({"dir":"d","relaPaths":["a","a"]})"));
  ASSERT_TRUE(add);
  EXPECT_EQ(add->rela_paths, (std::vector<std::filesystem::path>{"a", "a"}));
  EXPECT_EQ(outcome<CmdGitStatusReq>(R"({"dir":3})"),
            "invalid type: integer `3`, expected path string");
  EXPECT_EQ(outcome<CmdGitStatusReq>(R"({"Dir":"d"})"), "missing field `dir`");
  EXPECT_EQ(outcome<CmdGitStatusReq>(R"(["d"])"), "");
  EXPECT_EQ(outcome<CmdSyncCalculateReq>(R"({"workspaceId":"w","syncDir":1})"),
            "invalid type: integer `1`, expected path string");
}

TEST(RequestRecords, SyncOperationsAndImports) {
  auto apply = decode_request<CmdSyncApplyReq>(Json::parse(R"([[],"dir","wk_1"])"));
  ASSERT_TRUE(apply);
  EXPECT_TRUE(apply->sync_ops.empty());
  EXPECT_EQ(apply->sync_dir, std::filesystem::path("dir"));
  EXPECT_EQ(outcome<CmdSyncApplyReq>(R"({"syncOps":null,"syncDir":"d","workspaceId":"w"})"),
            "invalid type: null, expected a sequence");
  EXPECT_EQ(outcome<CmdSyncApplyReq>(R"({"syncOps":[{"type":"dbCreate","fs":{}},{"type":"fsMove"}],
                                         "syncDir":"d","workspaceId":"w"})"),
            "unknown variant `fsMove`, expected one of `fsCreate`, `fsUpdate`, `fsDelete`, "
            "`dbCreate`, `dbUpdate`, `dbDelete`, `ignorePrivate`");
  EXPECT_EQ(outcome<CmdSyncApplyReq>(R"({"syncOps":[7],"syncDir":"d","workspaceId":"w"})"),
            "invalid type: integer `7`, expected internally tagged enum SyncOp");

  EXPECT_EQ(outcome<CmdImportDataReq>(
                R"({"filePaths":[],"urls":[],"destination":{"type":"new_workspace"}})"),
            "");
  EXPECT_EQ(outcome<CmdImportDataReq>(R"({"filePaths":[],"destination":{"type":"new_workspace"}})"),
            "missing field `urls`");
  EXPECT_EQ(outcome<CmdImportDataReq>(R"({"filePaths":[],"urls":[],"destination":null})"),
            "invalid type: null, expected internally tagged enum ImportDestination");
  auto existing = decode_request<CmdImportDataReq>(Json::parse(R"({"filePaths":["a"],"urls":[],
      "destination":{"type":"existing_workspace","workspaceId":"wk"}})"));
  ASSERT_TRUE(existing);
  ASSERT_TRUE(std::holds_alternative<ImportToExistingWorkspace>(existing->destination));
  EXPECT_EQ(std::get<ImportToExistingWorkspace>(existing->destination).workspace_id, "wk");

  const char* plan = R"({"plan":{"importer":"postman","destination":{"type":"new_workspace"},
      "resources":{"httpRequests":[{"url":"u"}]},"warnings":[],"sourceKeys":{},
      "sources":[["postman",{"origin":"/f.json","label":"f.json"},"wk",{"rq":"k"}]]}})";
  auto commit = decode_request<CmdCommitImportReq>(Json::parse(plan));
  ASSERT_TRUE(commit) << commit.error();
  ASSERT_EQ(commit->plan.resources.http_requests.size(), 1u);
  ASSERT_EQ(commit->plan.sources.size(), 1u);
  EXPECT_EQ(commit->plan.sources[0].origin.label, "f.json");
  EXPECT_FALSE(commit->plan.sources[0].linked_source_id);
  EXPECT_EQ(outcome<CmdCommitImportReq>(R"({"plan":["postman"]})"),
            "invalid length 1, expected struct ImportPlan with 8 elements");

  EXPECT_EQ(outcome<CmdImportSourcesForOriginReq>("{}"), "");
  auto detect = decode_request<CmdDetectImportSourceReq>(
      Json::parse(R"({"filePath":null,"url":"https://x"})"));
  ASSERT_TRUE(detect);
  EXPECT_FALSE(detect->file_path);
  EXPECT_EQ(detect->url, "https://x");
}

TEST(RequestRecords, PluginActionsAndForms) {
  EXPECT_EQ(outcome<CmdPluginInfoReq>(R"({"pluginId":"pg_1"})"), "missing field `id`");
  EXPECT_EQ(outcome<CmdPluginsInstallReq>(R"(["a"])"),
            "invalid length 1, expected struct CmdPluginsInstallReq with 2 elements");
  EXPECT_EQ(outcome<CmdPluginsInstallReq>(R"(["a",null])"), "");

  const std::string rest = R"(,"values":{},"model":{"model":"workspace"}})";
  auto with_index = [&](const char* index) {
    return outcome<CmdCallHttpAuthenticationActionReq>(
        std::string(R"({"authName":"oauth2","actionIndex":)") + index + rest);
  };
  EXPECT_EQ(with_index("2147483647"), "");
  EXPECT_EQ(with_index("-1"), "");
  EXPECT_EQ(with_index("2147483648"), "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(with_index("1.0"), "invalid type: floating point `1.0`, expected i32");
  auto action = decode_request<CmdCallHttpAuthenticationActionReq>(
      Json::parse(R"(["oauth2",-1,{"a":"x","b":2,"c":true,"d":null},{"model":"workspace"},null])"));
  ASSERT_TRUE(action);
  EXPECT_EQ(action->action_index, -1);
  EXPECT_EQ(action->values.size(), 4u);
  EXPECT_EQ(action->values.at("b"), plugins::primitive(2.0));
  EXPECT_EQ(action->values.at("d"), plugins::null_primitive());
  EXPECT_EQ(outcome<CmdTemplateFunctionConfigReq>(
                R"({"functionName":"f","values":{"a":"x","e":[]},"model":{"model":"workspace"}})"),
            "data did not match any variant of untagged enum JsonPrimitive");
  EXPECT_EQ(outcome<CmdTemplateFunctionConfigReq>(
                R"({"functionName":"f","values":null,"model":{"model":"workspace"}})"),
            "invalid type: null, expected a map");
  EXPECT_EQ(outcome<CmdTemplateFunctionConfigReq>(
                R"({"functionName":"f","model":{"model":"workspace"}})"),
            "missing field `values`");
  EXPECT_EQ(outcome<CmdGetHttpAuthenticationConfigReq>(R"({"authName":"a","values":{}})"),
            "missing field `model`");

  EXPECT_EQ(outcome<CmdCallFolderActionReq>(R"({"req":null})"),
            "invalid type: null, expected struct CallFolderActionRequest");
  auto call = decode_request<CmdCallHttpRequestActionReq>(
      Json::parse(R"({"req":[3,"ref",{"httpRequest":{"url":"u"}}]})"));
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->req.index, 3);
  EXPECT_EQ(call->req.plugin_ref_id, "ref");
  EXPECT_EQ(call->req.args.http_request.url, "u");
}

TEST(RequestRecords, TemplatesPurposeAndTokens) {
  auto plain =
      decode_request<CmdRenderTemplateReq>(Json::parse(R"({"template":"t","workspaceId":"w"})"));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->purpose);
  EXPECT_FALSE(plain->ignore_error);
  const std::string head = R"({"template":"t","workspaceId":"w","purpose":)";
  for (const char* purpose : {R"("send")", R"({"send":null})"}) {
    SCOPED_TRACE(purpose);
    auto read = decode_request<CmdRenderTemplateReq>(Json::parse(head + purpose + "}"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->purpose, plugins::RenderPurpose::Send);
  }
  auto with_purpose = [&](const char* purpose) {
    return outcome<CmdRenderTemplateReq>(head + purpose + "}");
  };
  EXPECT_EQ(with_purpose(R"("Send")"), "unknown variant `Send`, expected `send` or `preview`");
  EXPECT_EQ(with_purpose("1"), "invalid type: integer `1`, expected string or map");
  EXPECT_EQ(with_purpose(R"({"send":null,"preview":null})"),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(outcome<CmdRenderTemplateReq>(
                R"({"template":"t","workspaceId":"w","ignoreError":"true"})"),
            "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(outcome<CmdRenderTemplateReq>(R"(["t","w",null,null,null])"), "");
  EXPECT_EQ(outcome<CmdRenderTemplateReq>(R"(["t","w",null,null])"),
            "invalid length 4, expected struct CmdRenderTemplateReq with 5 elements");

  auto tokens = [](const char* list) {
    return outcome<CmdTemplateTokensToStringReq>(std::string(R"({"tokens":{"tokens":)") + list +
                                                 "}}");
  };
  EXPECT_EQ(tokens("[]"), "");
  EXPECT_EQ(tokens(R"([{"type":"raw","text":"a"},["raw","b"],{"type":"eof","x":1}])"), "");
  EXPECT_EQ(tokens(R"([["eof",1]])"), "invalid length 1, expected 0 elements in sequence");
  EXPECT_EQ(tokens(R"([{"text":"a"}])"), "missing field `type`");
  EXPECT_EQ(tokens(R"(["raw"])"),
            "invalid type: string \"raw\", expected internally tagged enum Token");
  EXPECT_EQ(tokens(R"([{"type":"Raw","text":"a"}])"),
            "unknown variant `Raw`, expected one of `raw`, `tag`, `eof`");
  // A bare list is the array form of Tokens, whose one element must itself be the list.
  EXPECT_EQ(outcome<CmdTemplateTokensToStringReq>(R"({"tokens":[{"type":"eof"}]})"),
            "invalid type: map, expected a sequence");
  auto read = decode_request<CmdTemplateTokensToStringReq>(
      Json::parse(R"({"tokens":{"tokens":[{"type":"raw","text":"a"},
                     {"type":"tag","val":{"type":"var","name":"x"}},{"type":"eof"}]}})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->tokens.to_string(), "a${[ x ]}");
}

TEST(RequestRecords, ChildWindowSize) {
  auto with_size = [](const char* size) {
    return outcome<CmdNewChildWindowReq>(
        std::string(R"({"url":"/x","label":"l","title":"t","innerSize":)") + size + "}");
  };
  auto read = decode_request<CmdNewChildWindowReq>(
      Json::parse(R"({"url":"/x","label":"l","title":"t","innerSize":[800,600]})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->inner_size, (std::pair<double, double>(800.0, 600.0)));
  auto fractions =
      decode_request<CmdNewChildWindowReq>(Json::parse(R"(["/x","l","t",[640.5,480.25]])"));
  ASSERT_TRUE(fractions);
  EXPECT_EQ(fractions->url, "/x");
  EXPECT_EQ(fractions->inner_size, (std::pair<double, double>(640.5, 480.25)));
  EXPECT_EQ(with_size("[1]"), "invalid length 1, expected a tuple of size 2");
  EXPECT_EQ(with_size("[1,2,3]"), "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(with_size(R"([1,"x"])"), "invalid type: string \"x\", expected f64");
  EXPECT_EQ(with_size("null"), "invalid type: null, expected a tuple of size 2");
  EXPECT_EQ(with_size("[0,-5]"), "");
  EXPECT_EQ(outcome<CmdNewChildWindowReq>(R"({"label":"l","title":"t"})"), "missing field `url`");
  EXPECT_EQ(outcome<CmdSendFeedbackReq>(R"({"text":"t"})"), "missing field `feature`");
}

}  // namespace
}  // namespace quib::commands
