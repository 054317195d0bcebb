// Writes that cross workspaces, by every road that writes records (the generic commands, a
// batch, an import commit, a sync apply, a plugin): a record of one workspace never lies under a
// folder of another, whatever the order of the writes, and a folder another workspace stores
// later never stops a record from being written again.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>

#include "host_services_fixture.hpp"
#include "quib/app_client/services.hpp"
#include "quib/models/queries/batch.hpp"

namespace quib::app_client {
namespace {

// The warnings a call sent its caller, each after "; warned: ".
std::string call_warnings(quib::shell::IpcClient& client) {
  std::string said;
  for (const auto& message : client.take_events()) {
    const auto event = quib::codec::Json::parse(message, nullptr, false);
    if (event.is_object() && event.value("event", "") == quib::shell::kCallWarningEvent) {
      said += "; warned: " + event["payload"].get<std::string>();
    }
  }
  return said;
}

using codec::Json;
using http::test_support::Server;
using test_support::HostServices;

// A record of one workspace put under a folder of another would be deleted with that folder and
// would render that folder's variables (the other workspace's secrets reaching our server). Every
// road that writes records refuses it with one text and writes nothing of its transaction.
TEST_F(HostServices, NoWritePathPutsARecordUnderAnotherWorkspacesFolder) {
  Server server([](const http::test_support::Request&) { return http::test_support::reply("pong"); });
  const std::string ours = workspace_;
  const auto db_path = std::filesystem::path(fixture_.app().paths().data_dir) / "db.sqlite";
  auto opened = database::Connection::open(db_path.string());
  ASSERT_TRUE(opened) << opened.error().text;
  database::Connection reader = std::move(*opened);
  const auto count = [&](const std::string& sql) -> std::int64_t {
    auto statement = reader.prepare(sql);
    EXPECT_TRUE(statement) << statement.error().text;
    if (!statement) return -1;
    auto step = statement->step();
    EXPECT_TRUE(step && *step) << sql;
    return step && *step ? statement->row().int64(0) : -1;
  };
  const std::vector<std::string> tables = {"folders", "http_requests", "grpc_requests", "websocket_requests",
                                           "environments"};
  // The records' rows and their journal rows (the plugins' own records are written meanwhile as
  // the runtime boots them, and are no concern here).
  const auto rows = [&] {
    std::vector<std::int64_t> counts;
    for (const auto& table : tables) counts.push_back(count("SELECT count(*) FROM " + table));
    counts.push_back(count("SELECT count(*) FROM model_changes WHERE model IN ('folder', 'http_request', "
                           "'grpc_request', 'websocket_request', 'environment')"));
    return counts;
  };
  const auto ours_count = [&] {
    std::int64_t total = 0;
    for (const auto& table : tables) {
      total += count("SELECT count(*) FROM " + table + " WHERE workspace_id = '" + ours + "'");
    }
    return total;
  };
  const auto sent_target = [&](const std::string& request_id, const std::string& path) {
    return target_seen(server, request_id, path);
  };
  const Json secret_of = Json::array({{{"name", "secret"}, {"value", "our-secret"}}});
  const Json leaked_secret = Json::array({{{"name", "secret"}, {"value", "leaked-ours"}}});

  // Ours: a base environment, a folder with a request in it.
  new_id(*client_, {{"model", "environment"}, {"workspaceId", ours}, {"parentModel", "workspace"},
                    {"name", "Global Variables"}, {"variables", secret_of}});
  const std::string folder = new_id(*client_, {{"model", "folder"}, {"workspaceId", ours}, {"name", "Ours"}});
  const Json request = request_model(server.url("/ours?s=${[ secret ]}"), {{"folderId", folder}});
  const std::string request_id = new_id(*client_, request);
  ASSERT_EQ(sent_target(request_id, "/ours"), "/ours?s=our-secret");

  struct Row {
    std::string name;
    // Writes a record of ours under `theirs` (or a folder of its own making); gives the refusal.
    std::function<std::string(const std::string& theirs)> attempt;
    std::string refused_folder;  // empty: `theirs`
    std::vector<std::pair<std::string, std::string>> our_sends;  // request id, path
  };
  const auto upsert = [&](Json model) {
    auto reply = client_->rpc("models_upsert", Json{{"model", std::move(model)}}.dump());
    return reply ? "written: " + *reply : reply.error();
  };
  const auto in_tx = [&](auto work) -> std::string {
    auto written = query_manager_state(fixture_.app()).with_tx(work);
    return written ? std::string("written") : written.error().message();
  };
  const auto http = [&](const std::string& id, const std::string& path, const std::string& folder_id) {
    models::HttpRequest r;
    r.id = id;
    r.workspace_id = ours;
    r.folder_id = folder_id;
    r.name = id;
    r.url = server.url(path + "?s=${[ secret ]}");
    return r;
  };
  const std::string sync_dir = (dir_ / "sync").string();
  std::filesystem::create_directories(sync_dir);

  const std::vector<Row> table = {
      {"models_upsert folder", [&](const std::string& theirs) {
         return upsert({{"model", "folder"}, {"id", folder}, {"workspaceId", ours}, {"name", "Ours"}, {"folderId", theirs}});
       }, "", {{request_id, "/ours"}}},
      // The stored folder keeps its workspace whatever the record says: the check is on the row.
      {"models_upsert folder naming their workspace", [&](const std::string& theirs) {
         return upsert({{"model", "folder"}, {"id", folder}, {"workspaceId", other_}, {"name", "Ours"}, {"folderId", theirs}});
       }, "", {{request_id, "/ours"}}},
      {"models_upsert http_request", [&](const std::string& theirs) {
         Json moved = request;
         moved["id"] = request_id;
         moved["folderId"] = theirs;
         return upsert(moved);
       }, "", {{request_id, "/ours"}}},
      {"models_upsert grpc_request", [&](const std::string& theirs) {
         return upsert({{"model", "grpc_request"}, {"id", "gr_row"}, {"workspaceId", ours}, {"name", "G"}, {"folderId", theirs}});
       }, "", {}},
      {"models_upsert websocket_request", [&](const std::string& theirs) {
         return upsert({{"model", "websocket_request"}, {"id", "wr_row"}, {"workspaceId", ours}, {"name", "W"}, {"folderId", theirs}});
       }, "", {}},
      {"models_upsert environment", [&](const std::string& theirs) {
         return upsert({{"model", "environment"}, {"id", "ev_row"}, {"workspaceId", ours}, {"parentModel", "folder"},
                        {"parentId", theirs}, {"name", "E"}, {"variables", leaked_secret}});
       }, "", {}},
      {"batch upsert", [&](const std::string& theirs) {
         return in_tx([&](models::ClientDb& db) {
           return models::batch_upsert(db, {}, {}, {}, {http("rq_batch", "/batch", theirs)}, {}, {},
                                       models::UpdateSourceImport{});
         });
       }, "", {{"rq_batch", "/batch"}}},
      // Requests go before folders in a batch: a folder made after the request that names it.
      {"batch upsert, the folder made after its request", [&](const std::string&) {
         return in_tx([&](models::ClientDb& db) {
           models::Folder late;
           late.id = "fl_late";
           late.workspace_id = other_;
           late.name = "Late";
           return models::batch_upsert(db, {}, {their_environment("fl_late")}, {late},
                                       {http("rq_late", "/late", "fl_late")}, {}, {}, models::UpdateSourceImport{});
         });
       }, "fl_late", {{"rq_late", "/late"}}},
      {"cmd_commit_import", [&](const std::string& theirs) {
         const Json plan = {{"importer", "Test importer"},
                            {"destination", {{"type", "existing_workspace"}, {"workspaceId", ours}}},
                            {"resources", {{"httpRequests", Json::array({codec::to_json_value(http("rq_import", "/import", theirs))})}}},
                            {"warnings", Json::array()}, {"sourceKeys", Json::object()}};
         auto reply = client_->rpc("cmd_commit_import", Json{{"plan", plan}}.dump());
         return reply ? "written: " + *reply : reply.error();
       }, "", {{"rq_import", "/import"}}},
      {"cmd_sync_apply", [&](const std::string& theirs) {
         std::filesystem::remove_all(sync_dir);
         std::filesystem::create_directories(sync_dir);
         std::ofstream(std::filesystem::path(sync_dir) / "quib.rq_sync.yaml")
             << "type: http_request\nmodel: http_request\nid: rq_sync\nworkspaceId: " << ours << "\nfolderId: " << theirs
             << "\nname: S\nurl: " << server.url("/sync?s=${[ secret ]}") << "\n";
         auto ops = client_->rpc("cmd_sync_calculate_fs", Json{{"dir", sync_dir}}.dump());
         if (!ops) return "calculate: " + ops.error();
         (void)client_->take_events();
         auto reply = client_->rpc("cmd_sync_apply", Json{{"workspaceId", ours}, {"syncDir", sync_dir},
                                                          {"syncOps", Json::parse(*ops)}}.dump());
         // The apply answers null and names the file it left out in a warning to its caller.
         return reply ? "written: " + *reply + call_warnings(*client_) : reply.error();
       }, "", {{"rq_sync", "/sync"}}},
      // A plugin may write our environments; one naming their folder as its parent, under any
      // parent model, is the folder's environment to every lookup.
      {"plugin host", [&](const std::string& theirs) {
         return ask("upsert_model_request",
                    {{"model", {{"model", "environment"}, {"id", "ev_plugin"}, {"workspaceId", ours},
                                {"parentModel", "environment"}, {"parentId", theirs}, {"name", "P"},
                                {"variables", leaked_secret}}}});
       }, "", {}},
  };

  int round = 0;
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    // Theirs: a folder with a secret in its environment and a request of theirs in it.
    const std::string theirs = new_id(*client_, {{"model", "folder"}, {"workspaceId", other_}, {"name", "Theirs"}});
    new_id(*client_, codec::to_json_value(their_environment(theirs)));
    const std::string their_path = "/theirs" + std::to_string(++round);
    const std::string their_request =
        new_id(*client_, {{"model", "http_request"}, {"workspaceId", other_}, {"folderId", theirs}, {"name", "T"},
                          {"url", server.url(their_path + "?s=${[ secret ]}")}});
    const auto before = rows();
    const auto ours_before = ours_count();

    const std::string refusal = row.attempt(theirs);
    const std::string refused_folder = row.refused_folder.empty() ? theirs : row.refused_folder;
    EXPECT_NE(refusal.find("Folder " + refused_folder + " is not in the workspace " + ours), std::string::npos)
        << refusal;
    EXPECT_EQ(rows(), before);

    // Our requests render with our variables, theirs with theirs.
    for (const auto& [id, path] : row.our_sends) {
      const std::string target = sent_target(id, path);
      EXPECT_EQ(target.find("their-secret"), std::string::npos) << target;
    }
    EXPECT_EQ(sent_target(request_id, "/ours"), "/ours?s=our-secret");
    EXPECT_EQ(sent_target(their_request, their_path), their_path + "?s=their-secret");

    // Deleting their folder leaves every record of ours.
    ok(client_->rpc("models_delete", Json{{"model", {{"model", "folder"}, {"id", theirs}, {"workspaceId", other_}}}}.dump()));
    EXPECT_EQ(ours_count(), ours_before);
  }
}

// The other order: a record of ours stored naming a folder id that no folder has yet, then a
// folder of that id made in their workspace, each written by any road (and, the reverse, their
// folder first, which refuses our write). Whatever the order, our record is not under their
// folder: what each road stored renders nothing of theirs, their sends nothing of ours, and their
// delete of the folder leaves every record of ours. Ours first, their folder freezes nothing: our
// road writes the record again and a duplicate of it lies beside it. Theirs first, our write is
// refused, and a sync still stores the unrelated file beside the one it names.
TEST_F(HostServices, ARecordNamingAFolderNotYetStoredNeverLiesUnderAnotherWorkspacesFolder) {
  // A path of a WebSocket request of ours opens a WebSocket that the server ends at once.
  Server server([](const http::test_support::Request& request) {
    if (request.target.starts_with("/wr_")) return http::test_support::websocket([](http::test_support::WebSocketPeer&) {});
    return http::test_support::reply("pong");
  });
  const std::string ours = workspace_;
  ASSERT_TRUE(fixture_.app().create_window(labelled("theirs")));
  fixture_.app().get_window("theirs")->set_url("/workspaces/" + other_);
  auto their_client = fixture_.client("theirs");
  const auto db_path = std::filesystem::path(fixture_.app().paths().data_dir) / "db.sqlite";
  auto opened = database::Connection::open(db_path.string());
  ASSERT_TRUE(opened) << opened.error().text;
  database::Connection reader = std::move(*opened);
  const auto count = [&](const std::string& sql, const std::vector<std::string>& values) -> std::int64_t {
    auto statement = reader.prepare(sql);
    EXPECT_TRUE(statement) << statement.error().text;
    if (!statement) return -1;
    for (std::size_t i = 0; i < values.size(); ++i) {
      EXPECT_TRUE(statement->bind_unowned_text(static_cast<int>(i + 1), values[i]));
    }
    auto step = statement->step();
    EXPECT_TRUE(step && *step) << sql;
    return step && *step ? statement->row().int64(0) : -1;
  };
  const auto ours_count = [&] {
    std::int64_t total = 0;
    for (const char* table : {"folders", "http_requests", "grpc_requests", "websocket_requests", "environments"}) {
      total += count(std::string("SELECT count(*) FROM ") + table + " WHERE workspace_id = ?1", {ours});
    }
    return total;
  };
  new_id(*client_, {{"model", "environment"}, {"workspaceId", ours}, {"parentModel", "workspace"},
                    {"name", "Global Variables"}, {"variables", Json::array({{{"name", "secret"}, {"value", "our-secret"}}})}});
  const auto written = [](std::expected<std::string, std::string> reply) {
    return reply ? "written: " + *reply : reply.error();
  };
  const auto upsert = [&](Json model) { return written(client_->rpc("models_upsert", Json{{"model", std::move(model)}}.dump())); };
  const auto in_tx = [&](auto work) -> std::string {
    auto done = query_manager_state(fixture_.app()).with_tx(work);
    return done ? std::string("written") : done.error().message();
  };
  const auto http = [&](const std::string& id, const std::string& folder_id) {
    models::HttpRequest r;
    r.id = id;
    r.workspace_id = ours;
    r.folder_id = folder_id;
    r.name = id;
    r.url = server.url("/" + id + "?s=${[ secret ]}");
    return r;
  };
  const auto folder_of = [](const std::string& id, const std::string& workspace_id, std::optional<std::string> parent) {
    models::Folder f;
    f.id = id;
    f.workspace_id = workspace_id;
    f.folder_id = std::move(parent);
    f.name = id;
    return f;
  };
  const auto commit_import = [&](const std::string& workspace_id, Json resources, Json source = Json::object()) {
    Json plan = {{"importer", "Test importer"},
                 {"destination", {{"type", "existing_workspace"}, {"workspaceId", workspace_id}}},
                 {"resources", std::move(resources)}, {"warnings", Json::array()}, {"sourceKeys", Json::object()}};
    plan.update(source);
    return written(client_->rpc("cmd_commit_import", Json{{"plan", plan}}.dump()));
  };
  // A new sync directory holding `files` (name, YAML) and nothing else, applied as its first
  // sync (each record's sync state is that directory's); gives what the apply answers.
  int syncs = 0;
  const auto sync_apply = [&](const std::string& workspace_id,
                              const std::vector<std::pair<std::string, std::string>>& files) -> std::string {
    const std::string sync_dir = (dir_ / ("sync" + std::to_string(++syncs))).string();
    std::filesystem::create_directories(sync_dir);
    for (const auto& [file, yaml] : files) std::ofstream(std::filesystem::path(sync_dir) / file) << yaml;
    auto ops = client_->rpc("cmd_sync_calculate_fs", Json{{"dir", sync_dir}}.dump());
    if (!ops) return "calculate: " + ops.error();
    (void)client_->take_events();
    const std::string applied = written(client_->rpc("cmd_sync_apply", Json{{"workspaceId", workspace_id}, {"syncDir", sync_dir},
                                                                         {"syncOps", Json::parse(*ops)}}.dump()));
    return applied + call_warnings(*client_);
  };
  const auto request_yaml = [&](const std::string& id, const std::string& folder, const std::string& name) {
    return "type: http_request\nmodel: http_request\nid: " + id + "\nworkspaceId: " + ours +
           (folder.empty() ? "" : "\nfolderId: " + folder) + "\nname: " + name + "\nurl: " +
           server.url("/" + id + "?s=${[ secret ]}") + "\n";
  };
  const auto plugin_upsert = [&](Json model, shell::IpcClient* client) {
    const std::string reply = ask("upsert_model_request", {{"model", std::move(model)}}, client);
    return reply.find("upsert_model_response") != std::string::npos ? "written: " + reply : reply;
  };
  const auto environment_under = [&](const std::string& id, const std::string& folder, const std::string& parent_model) {
    return Json{{"model", "environment"}, {"id", id}, {"workspaceId", ours}, {"parentModel", parent_model},
                {"parentId", folder}, {"name", "E"}, {"variables", Json::array({{{"name", "secret"}, {"value", "leaked-ours"}}})}};
  };

  // What our record renders to when it is sent, called or connected: the target our server
  // saw, or the command's error when nothing went out.
  const auto seen_or = [&](const std::string& id, std::expected<std::string, std::string> reply) {
    for (const auto& seen : server.requests()) {
      if (seen.target.starts_with("/" + id + "?")) return seen.target;
    }
    if (!reply) return reply.error();
    // A send answers its record, closed with why nothing went out.
    const Json answer = Json::parse(*reply);
    return "nothing sent: " + (answer.is_object() && answer["error"].is_string() ? answer["error"].get<std::string>() : *reply);
  };
  const auto sent_http = [&](const std::string& id) {
    return seen_or(id, client_->rpc("cmd_send_http_request", Json{{"requestId", id}}.dump()));
  };
  const auto called_grpc = [&](const std::string& id) {
    return seen_or(id, client_->rpc("cmd_grpc_go", Json{{"requestId", id}, {"protoFiles", Json::array()}}.dump()));
  };
  const auto connected_websocket = [&](const std::string& id) {
    return seen_or(id, client_->rpc("cmd_ws_connect", Json{{"requestId", id}}.dump()));
  };

  // A road writes a record of ours naming the folder `folder`; `mine` names the records it
  // makes. Its record (a request unless said otherwise) is `rendered` to check what it took
  // from the folders, and duplicated as `duplicated` (model type, id).
  struct Road {
    std::function<std::string(const std::string& folder, const std::string& mine)> write;
    std::string prefix;  // of the road's record: "rq_" + mine
    std::string model = "http_request";
    std::function<std::string(const std::string& id)> rendered;
    int naming_after_copy = 2;  // our rows naming the folder once the record is duplicated
  };
  const auto our_http_upsert = [&](const std::string& folder, const std::string& mine) {
    return upsert(codec::to_json_value(http("rq_" + mine, folder)));
  };
  const std::map<std::string, Road> ours_by = {
      {"models_upsert http_request", {our_http_upsert, "rq_", "http_request", sent_http}},
      {"models_upsert folder", {[&](const std::string& folder, const std::string& mine) {
         std::string made = upsert(codec::to_json_value(folder_of("fl_" + mine, ours, folder)));
         if (!made.starts_with("written")) return made;
         return upsert(codec::to_json_value(http("rq_" + mine, "fl_" + mine)));
       }, "fl_", "folder", [&](const std::string& id) { return sent_http("rq_" + id.substr(3)); }}},
      {"models_upsert grpc_request", {[&](const std::string& folder, const std::string& mine) {
         return upsert({{"model", "grpc_request"}, {"id", "gr_" + mine}, {"workspaceId", ours}, {"name", "G"}, {"folderId", folder},
                        {"url", server.url("/gr_" + mine + "?s=${[ secret ]}")}});
       }, "gr_", "grpc_request", called_grpc}},
      {"models_upsert websocket_request", {[&](const std::string& folder, const std::string& mine) {
         return upsert({{"model", "websocket_request"}, {"id", "wr_" + mine}, {"workspaceId", ours}, {"name", "W"}, {"folderId", folder},
                        {"url", "ws://127.0.0.1:" + std::to_string(server.port()) + "/wr_" + mine + "?s=${[ secret ]}"}});
       }, "wr_", "websocket_request", connected_websocket}},
      {"models_upsert environment", {[&](const std::string& folder, const std::string& mine) {
         return upsert(environment_under("ev_" + mine, folder, "folder"));
       }, "ev_", "environment", nullptr, 1}},  // a folder keeps one environment: the copy replaces it
      {"batch upsert", {[&](const std::string& folder, const std::string& mine) {
         return in_tx([&](models::ClientDb& db) {
           return models::batch_upsert(db, {}, {}, {folder_of("fl_" + mine, ours, folder)}, {http("rq_" + mine, "fl_" + mine)},
                                       {}, {}, models::UpdateSourceImport{});
         });
       }, "fl_", "folder", [&](const std::string& id) { return sent_http("rq_" + id.substr(3)); }}},
      {"cmd_commit_import", {[&](const std::string& folder, const std::string& mine) {
         // From one source, whose records the same import may write again.
         return commit_import(ours, {{"httpRequests", Json::array({codec::to_json_value(http("rq_" + mine, folder))})}},
                              {{"origin", {{"origin", "/" + mine + ".json"}, {"label", mine + ".json"}}},
                               {"sourceKeys", {{"rq_" + mine, "key_" + mine}}}});
       }, "rq_", "http_request", sent_http}},
      // Beside our record, an unrelated file of ours whose name changes at every apply.
      {"cmd_sync_apply", {[&](const std::string& folder, const std::string& mine) {
         static int edits = 0;
         const std::string edit = "edit " + std::to_string(++edits);
         std::string applied = sync_apply(ours, {{"quib.rq_" + mine + ".yaml", request_yaml("rq_" + mine, folder, "S")},
                                                 {"quib.rq_" + mine + "_beside.yaml", request_yaml("rq_" + mine + "_beside", "", edit)}});
         EXPECT_EQ(count("SELECT count(*) FROM http_requests WHERE id = ?1 AND name = ?2", {"rq_" + mine + "_beside", edit}), 1)
             << "the unrelated file is stored: " << applied;
         return applied;
       }, "rq_", "http_request", sent_http}},
      // A plugin may write our environments; one naming their folder as its parent, under any
      // parent model, is the folder's environment to every lookup.
      {"plugin host", {[&](const std::string& folder, const std::string& mine) {
         return plugin_upsert(environment_under("ev_" + mine, folder, "environment"), nullptr);
       }, "ev_", "environment", nullptr}},
  };
  // Makes their folder `folder`.
  using TheirFolder = std::function<std::string(const std::string& folder)>;
  const auto their_upsert = [&](const std::string& folder) {
    return written(their_client.rpc("models_upsert", Json{{"model", codec::to_json_value(folder_of(folder, other_, std::nullopt))}}.dump()));
  };
  const std::map<std::string, TheirFolder> theirs_by = {
      {"models_upsert", their_upsert},
      {"batch upsert", [&](const std::string& folder) {
         return in_tx([&](models::ClientDb& db) {
           return models::batch_upsert(db, {}, {}, {folder_of(folder, other_, std::nullopt)}, {}, {}, {},
                                       models::UpdateSourceImport{});
         });
       }},
      {"cmd_commit_import", [&](const std::string& folder) {
         return commit_import(other_, {{"folders", Json::array({codec::to_json_value(folder_of(folder, other_, std::nullopt))})}});
       }},
      {"cmd_sync_apply", [&](const std::string& folder) {
         return sync_apply(other_, {{"quib." + folder + ".yaml",
                                     "type: folder\nmodel: folder\nid: " + folder + "\nworkspaceId: " + other_ + "\nname: F\n"}});
       }},
      {"plugin host", [&](const std::string& folder) {
         return plugin_upsert(codec::to_json_value(folder_of(folder, other_, std::nullopt)), &their_client);
       }},
  };
  struct Row {
    std::string ours_by, theirs_by;
  };
  std::vector<Row> table;
  for (const auto& [road, write] : ours_by) table.push_back({road, "models_upsert"});
  for (const auto& [road, make] : theirs_by) {
    if (road != "models_upsert") table.push_back({"models_upsert http_request", road});
  }

  int round = 0;
  for (const Row& row : table) {
    for (const bool dangling_first : {true, false}) {
      SCOPED_TRACE(row.ours_by + " / their folder by " + row.theirs_by + (dangling_first ? ", ours first" : ", theirs first"));
      const Road& road = ours_by.at(row.ours_by);
      const std::string n = std::to_string(++round);
      const std::string folder = "fl_later" + n;
      const std::string mine = "mine" + n;
      const std::string record = road.prefix + mine;
      const std::string table_name = road.model == "environment" ? "environments" : road.model == "folder" ? "folders" : road.model + "s";
      const std::string column = road.model == "environment" ? "parent_id" : "folder_id";
      const auto ours_naming = [&] {
        return count("SELECT count(*) FROM " + table_name + " WHERE workspace_id = ?1 AND " + column + " = ?2", {ours, folder});
      };
      const auto make_theirs = [&] {
        const std::string made = theirs_by.at(row.theirs_by)(folder);
        EXPECT_TRUE(made.starts_with("written")) << made;
        new_id(*client_, codec::to_json_value(their_environment(folder)));
      };
      if (dangling_first) {
        const std::string wrote = road.write(folder, mine);
        EXPECT_TRUE(wrote.starts_with("written")) << wrote;
        make_theirs();
        // Their folder freezes nothing of ours: the road writes our record again, and a copy of
        // it lies beside it, naming the same folder.
        const std::string again = road.write(folder, mine);
        EXPECT_TRUE(again.starts_with("written")) << again;
        auto copy = client_->rpc("models_duplicate", Json{{"modelType", road.model}, {"modelId", record}}.dump());
        EXPECT_TRUE(copy) << copy.error();
        EXPECT_EQ(ours_naming(), road.naming_after_copy);
      } else {
        make_theirs();
        const std::string refused = road.write(folder, mine);
        EXPECT_NE(refused.find("Folder " + folder + " is not in the workspace " + ours), std::string::npos) << refused;
        EXPECT_EQ(ours_naming(), 0);
      }
      // What the road stored renders nothing of theirs: its walk up the folders finds their
      // folder as it finds a missing one (not found); their request renders their folder's
      // variables, none of ours.
      if (road.rendered && dangling_first) {
        const std::string rendered = road.rendered(record);
        EXPECT_NE(rendered.find("Model not found: table \"folders\" id == \"" + folder + "\""), std::string::npos) << rendered;
        EXPECT_EQ(rendered.find("their-secret"), std::string::npos) << rendered;
      }
      const std::string their_request =
          new_id(*client_, {{"model", "http_request"}, {"workspaceId", other_}, {"folderId", folder}, {"name", "T"},
                            {"url", server.url("/theirs" + n + "?s=${[ secret ]}")}});
      EXPECT_EQ(target_seen(server, their_request, "/theirs" + n), "/theirs" + n + "?s=their-secret");
      const std::int64_t ours_before = ours_count();
      ok(client_->rpc("models_delete", Json{{"model", {{"model", "folder"}, {"id", folder}, {"workspaceId", other_}}}}.dump()));
      EXPECT_EQ(ours_count(), ours_before);
    }
  }
}

}  // namespace
}  // namespace quib::app_client
