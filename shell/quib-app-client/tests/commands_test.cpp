// The command bodies through `rpc`, over a real client of the IPC server and a real database.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>

#include "app_fixture.hpp"
#include "quib/app_client/http_request.hpp"
#include "quib/app_client/services.hpp"
#include "quib/codec/codec.hpp"
#include "quib/models/http_response.hpp"
#include "quib/models/key_value.hpp"
#include "quib/models/queries/environments.hpp"
#include "quib/models/queries/key_values.hpp"
#include "quib/models/queries/lookups.hpp"

namespace quib::app_client {
namespace {

namespace fs = std::filesystem;
using codec::Json;

// The model_writes payloads that reach `client` until one satisfies `last`.
std::vector<Json> writes_until(shell::IpcClient& client, const std::function<bool(const Json&)>& last) {
  // The wait is bounded: it ends after 50 messages, whatever their event, or as soon as `receive`
  // gives none. What was gathered so far is returned in each case, so a caller has to check for
  // itself that its condition was met.
  std::vector<Json> payloads;
  for (int i = 0; i < 50; ++i) {
    auto message = client.receive();
    if (!message) break;
    auto event = Json::parse(*message);
    if (event.value("event", "") != "model_writes") continue;
    bool done = false;
    // One event carries an array of payloads. All of them are kept, but `last` is not called again
    // once it has returned true, so a predicate that collects state does not see the payloads
    // after that one.
    for (const auto& payload : event["payload"]) {
      payloads.push_back(payload);
      done = done || last(payload);
    }
    if (done) break;
  }
  return payloads;
}

// ---- record commands ----

TEST(RecordCommands, RefusedKindsAndUnknownDuplicateTypesNameTheRecordOrType) {
  AppFixture fixture;
  fixture.start();
  auto client = fixture.client("main_0");
  // The kind itself is refused: the error names the variant the tagged JSON was read into, so
  // `grpc_event` comes back as `GrpcEvent(`. Only the start of the text is compared, as the
  // record's own contents follow.
  auto upsert = client.rpc("models_upsert", R"({"model":{"model":"grpc_event","connectionId":"gc_1"}})");
  ASSERT_FALSE(upsert);
  EXPECT_TRUE(upsert.error().starts_with("HTTP error: Cannot upsert AnyModel GrpcEvent(")) << upsert.error();
  auto removed = client.rpc("models_delete", R"({"model":{"model":"key_value","namespace":"n","key":"k"}})");
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().starts_with("HTTP error: Cannot delete AnyModel KeyValue(")) << removed.error();
  // The refused type is echoed exactly as sent, capital letter included.
  for (std::string type : {"workspace", "Folder"}) {
    auto copy = client.rpc("models_duplicate", Json{{"modelType", type}, {"modelId", "x"}}.dump());
    ASSERT_FALSE(copy);
    EXPECT_EQ(copy.error(), "HTTP error: Cannot duplicate model type " + type);
  }
  // With no `model` tag the record has no kind to name, so the text is a fixed one and lacks the
  // "HTTP error: " prefix of the refusals above.
  auto untagged = client.rpc("models_upsert", R"({"model":{"name":"x"}})");
  ASSERT_FALSE(untagged);
  EXPECT_EQ(untagged.error(), "Missing or invalid model");
}

TEST(RecordCommands, DeletingARequestTakesItsResponsesAndCopiesAreNamedInTurn) {
  AppFixture fixture;
  fixture.start();
  auto client = fixture.client("main_0");
  auto workspace = new_id(client, {{"model", "workspace"}, {"name", "W"}});
  auto request = new_id(client, {{"model", "http_request"}, {"workspaceId", workspace}, {"name", "R"}});
  auto response = new_id(client, {{"model", "http_response"}, {"workspaceId", workspace}, {"requestId", request}});

  // Both copies are made from the original, not one from the other. The first takes "R Copy"; the
  // second finds that name in use and becomes "R Copy 2".
  auto first = Json::parse(ok(client.rpc("models_duplicate", Json{{"modelType", "http_request"}, {"modelId", request}}.dump())));
  auto second = Json::parse(ok(client.rpc("models_duplicate", Json{{"modelType", "http_request"}, {"modelId", request}}.dump())));
  auto db = query_manager_db(fixture.app()).value();
  EXPECT_EQ(get_http_request(db, first.get<std::string>())->name, "R Copy");
  EXPECT_EQ(get_http_request(db, second.get<std::string>())->name, "R Copy 2");

  auto stored = get_http_request(db, request);
  ASSERT_TRUE(stored);
  // `models_delete` takes a whole record rather than an id, so the stored row is read back and
  // sent in its JSON form. The reply is the id of the deleted record.
  Json model = codec::to_json_value(*stored);
  auto deleted = ok(client.rpc("models_delete", Json{{"model", model}}.dump()));
  EXPECT_EQ(Json::parse(deleted), request);
  // The delete named the request alone; the response is gone because its `requestId` pointed
  // there.
  EXPECT_FALSE(get_http_response(db, response));
  EXPECT_FALSE(get_http_request(db, request));
}

TEST(RecordCommands, AnIntrospectionIsNullUntilStoredAndKeepsItsIdWhenReplaced) {
  AppFixture fixture;
  fixture.start();
  auto client = fixture.client("main_0");
  auto workspace = new_id(client, {{"model", "workspace"}, {"name", "W"}});
  auto request = new_id(client, {{"model", "http_request"}, {"workspaceId", workspace}});
  // A request without an introspection is answered with JSON null, not with an error.
  EXPECT_EQ(ok(client.rpc("models_get_graphql_introspection", Json{{"requestId", request}}.dump())), "null");
  // `content` is left out here, and the stored record carries it as null.
  auto stored = Json::parse(ok(client.rpc("models_upsert_graphql_introspection",
                                          Json{{"workspaceId", workspace}, {"requestId", request}}.dump())));
  EXPECT_TRUE(stored["content"].is_null());
  // The request id decides which record is meant: a second upsert for the same request fills in
  // the content and keeps the first one's id instead of adding another record.
  auto replaced = Json::parse(ok(client.rpc(
      "models_upsert_graphql_introspection",
      Json{{"workspaceId", workspace}, {"requestId", request}, {"content", "schema"}}.dump())));
  EXPECT_EQ(replaced["id"], stored["id"]);
  auto read = Json::parse(ok(client.rpc("models_get_graphql_introspection", Json{{"requestId", request}}.dump())));
  EXPECT_EQ(read["content"], "schema");
}

TEST(RecordCommands, TheSettingsAreAnsweredAsTheirJsonValue) {
  AppFixture fixture;
  fixture.start();
  auto client = fixture.client("main_0");
  Json settings = Json::parse(ok(client.rpc("models_get_settings", "{}")));
  // The settings are written back whole, so the record just read is changed in one member and sent
  // again.
  settings["interfaceScale"] = 1.1;
  ASSERT_TRUE(client.rpc("models_upsert", Json{{"model", settings}}.dump()));
  // The value writer widens the 32-bit scale exactly and sorts the keys.
  const std::string reply = ok(client.rpc("models_get_settings", "{}"));
  // The 32-bit float nearest to 1.1 is 1.10000002384185791015625, which as a double prints as
  // 1.100000023841858. The check is on the raw reply because parsing it would hide how the number
  // was written; the comma in the pattern makes sure no further digits follow.
  EXPECT_NE(reply.find(R"("interfaceScale":1.100000023841858,)"), std::string::npos) << reply;
  EXPECT_TRUE(reply.starts_with(R"({"appearance":)")) << reply;
}

// ---- the workspace listing ----

TEST(WorkspaceModels, AFreshWorkspaceGetsItsThreeRecordsOnceAndTheReplyIsAscii) {
  AppFixture fixture;
  fixture.start();
  auto client = fixture.client("main_0");
  // Once the plugin runtime is up, the bundled plugins have their records.
  ok(client.rpc("cmd_plugin_init_errors", "{}"));
  auto workspace = new_id(client, {{"model", "workspace"}, {"name", "W"}});
  new_id(client, {{"model", "http_request"}, {"workspaceId", workspace}, {"name", "Caf\xC3\xA9 \xF0\x9F\x98\x80"}});

  auto list_of = [&](const std::optional<std::string>& id) {
    Json payload = Json::object();
    if (id) payload["workspaceId"] = *id;
    // The reply is a JSON string whose content is itself JSON. This parse only unwraps the string;
    // the inner text is returned unparsed so that its escapes can be checked.
    auto text = Json::parse(ok(client.rpc("models_workspace_models", payload.dump()))).get<std::string>();
    return text;
  };
  auto text = list_of(workspace);
  // U+1F600 lies above U+FFFF and so takes two escapes: less 0x10000 it is 0xF600, whose upper ten
  // bits 0x3D give D83D and whose lower ten bits 0x200 give DE00.
  EXPECT_NE(text.find("Caf\\u00E9 \\uD83D\\uDE00"), std::string::npos) << text;
  // The cast matters where `char` is signed: a byte of 0x80 or more would be negative there and
  // pass the comparison.
  EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  auto list = Json::parse(text);
  // The environment, cookie jar and workspace meta were not created by any call above; the first
  // listing of the workspace supplies them.
  std::map<std::string, int> counts;
  for (const auto& item : list) counts[item["model"].get<std::string>()]++;
  EXPECT_EQ(list[0]["model"], "settings");
  EXPECT_EQ(counts["settings"], 1);
  EXPECT_EQ(counts["environment"], 1);
  EXPECT_EQ(counts["cookie_jar"], 1);
  EXPECT_EQ(counts["workspace_meta"], 1);
  EXPECT_EQ(counts["plugin"], 3);
  // Kept outside the loop so that a listing with no request in it fails too, instead of skipping
  // the comparison.
  bool named = false;
  for (const auto& item : list) {
    if (item["model"] == "environment") {
      EXPECT_EQ(item["name"], "Global Variables");
    }
    if (item["model"] == "cookie_jar") {
      EXPECT_EQ(item["name"], "Default");
    }
    if (item["model"] == "http_request") named = item["name"] == "Caf\xC3\xA9 \xF0\x9F\x98\x80";
  }
  EXPECT_TRUE(named);
  EXPECT_EQ(list_of(workspace), text);  // nothing more is created

  // Without a workspace id, only the kinds that belong to no single workspace are listed.
  auto without = Json::parse(list_of(std::nullopt));
  for (const auto& item : without) {
    EXPECT_TRUE(item["model"] == "settings" || item["model"] == "workspace" || item["model"] == "plugin")
        << item.dump();
  }

  // Listing also writes the missing default records, so an unknown workspace is refused by the
  // database's foreign key rather than answered with an empty list. The two reads below check that
  // no environment or cookie jar stays behind.
  auto unknown = client.rpc("models_workspace_models", R"({"workspaceId":"wk_missing"})");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().find("FOREIGN KEY"), std::string::npos) << unknown.error();
  auto db = query_manager_db(fixture.app()).value();
  EXPECT_TRUE(list_environments(db, "wk_missing")->empty());
  EXPECT_TRUE(list_cookie_jars(db, "wk_missing")->empty());
}

// ---- history deletion ----

TEST(HistoryCommands, SendHistoryGoesWithDeleteEventsCarryingTheWindowAndRequestsStay) {
  AppFixture fixture;
  fixture.start();
  // The second window exists so that the deletes can be observed from a window other than the one
  // that asked for them.
  ASSERT_TRUE(fixture.app().create_window(labelled("main_1")));
  auto client = fixture.client("main_0");
  auto watcher = fixture.client("main_1");
  auto workspace = new_id(client, {{"model", "workspace"}, {"name", "W"}});
  auto request = new_id(client, {{"model", "http_request"}, {"workspaceId", workspace}});
  // Sets are used because the test does not depend on the order in which the deletes arrive.
  std::set<std::string> responses;
  for (int i = 0; i < 2; ++i) {
    responses.insert(new_id(client, {{"model", "http_response"}, {"workspaceId", workspace}, {"requestId", request}}));
  }
  EXPECT_EQ(ok(client.rpc("cmd_delete_send_history", Json{{"workspaceId", workspace}}.dump())), "null");

  std::set<std::string> deleted;
  // The predicate does the collecting, so the returned payloads are not needed. Events for the
  // records created above may arrive first; they are not deletes and are passed over. The source
  // must be `main_0`, the window that gave the command, although `main_1` is listening.
  writes_until(watcher, [&](const Json& payload) {
    if (payload["change"]["type"] == "delete") {
      EXPECT_EQ(payload["updateSource"], Json::parse(R"({"type":"window","label":"main_0"})"));
      deleted.insert(payload["model"]["id"].get<std::string>());
    }
    return deleted == responses;
  });
  // Needed after the wait, which also ends when the messages run out before both deletes were
  // seen.
  EXPECT_EQ(deleted, responses);
  auto db = query_manager_db(fixture.app()).value();
  EXPECT_TRUE(list_http_responses(db, workspace)->empty());
  EXPECT_TRUE(get_http_request(db, request));

  // Unknown ids match nothing.
  EXPECT_EQ(ok(client.rpc("cmd_delete_all_http_responses", R"({"requestId":"rq_missing"})")), "null");
  EXPECT_EQ(ok(client.rpc("cmd_delete_all_grpc_connections", R"({"requestId":"gr_missing"})")), "null");
}

// ---- metadata and windows ----

// A fake companion program on PATH, restored afterwards.
class FakeCli {
 public:
  // PATH is replaced, not extended, so a `quib` installed on the machine cannot be found. The
  // change applies to the whole process and lasts as long as this object.
  FakeCli() : dir_(temp_dir()), old_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    setenv("PATH", dir_.c_str(), 1);
  }
  ~FakeCli() {
    setenv("PATH", old_path_.c_str(), 1);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  // `quib` writes `output` and exits with `code`; `hang` makes it sleep instead.
  void install(const std::string& output, int code, bool hang = false) {
    // The output goes through a file rather than into the script's text, so bytes such as 0xFF,
    // newlines and quotes reach the reader without any shell quoting.
    std::ofstream(dir_ / "out", std::ios::binary) << output;
    auto script = dir_ / "quib";
    // The stream is a temporary and closes at the end of the statement, so the script is complete
    // before anything runs it. Its tools have absolute paths because PATH holds only this
    // directory. `exec` makes the sleeper take over the shell's process, so ending that process
    // leaves no child behind.
    std::ofstream(script) << "#!/bin/sh\n"
                          << (hang ? "exec /bin/sleep 60\n" : "")
                          << "/bin/cat \"" << (dir_ / "out").string() << "\"\nexit " << code << "\n";
    // A newly created file is not executable, and the program could not be started without this.
    fs::permissions(script, fs::perms::owner_all);
  }

 private:
  fs::path dir_;
  std::string old_path_;
};

TEST(MetadataCommand, TheCompanionsVersionIsReadFromItsFirstNonBlankLine) {
  AppFixture fixture;
  fixture.start();
  auto client = fixture.client("main_0");
  // Declared after the fixture and so destroyed before it: PATH is back in place by the time the
  // fixture goes away.
  FakeCli cli;
  // Each call asks the command again, and the differing results below require that it runs the
  // program anew each time instead of remembering a version.
  auto cli_version = [&] {
    return Json::parse(ok(client.rpc("cmd_metadata", "{}")))["cliVersion"];
  };

  EXPECT_TRUE(cli_version().is_null()) << "no program on PATH";
  // The second word of the first non-blank line is taken, or the only word if there is just one:
  // "quib cli 3.1" gives "cli" and a bare "1.2.3" gives itself. Blank output, output that is not
  // UTF-8 and a non-zero exit code, even after a good line, all give null.
  struct Case {
    std::string output;
    int code;
    Json expected;
  } cases[] = {
      {"quib 1.2.3\n", 0, "1.2.3"},
      {"1.2.3", 0, "1.2.3"},
      {"  \r\n   quib    2.0.0   \r\n", 0, "2.0.0"},
      {"quib cli 3.1\nother\n", 0, "cli"},
      {"\n  \n", 0, nullptr},
      {"", 0, nullptr},
      {"quib \xFF\n", 0, nullptr},
      {"quib 1.2.3\n", 1, nullptr},
  };
  for (const auto& c : cases) {
    cli.install(c.output, c.code);
    // By default `dump` throws on text that is not UTF-8, which the 0xFF case would trigger while
    // its failure message is being built; the replace handler avoids that.
    EXPECT_EQ(cli_version(), c.expected) << Json(c.output).dump(-1, ' ', false, Json::error_handler_t::replace);
  }

  // An empty array is accepted in place of an empty object.
  auto info = Json::parse(ok(client.rpc("cmd_metadata", "[]")));
  std::vector<std::string> keys;
  for (const auto& [key, value] : info.items()) keys.push_back(key);
  EXPECT_EQ(info["isDev"], false);
  EXPECT_EQ(info["featureUpdater"], true);
  EXPECT_EQ(info["name"], "Quib");
  EXPECT_FALSE(info["version"].get<std::string>().empty());
  EXPECT_EQ(info["appDataDir"], fixture.app().paths().data_dir);
  EXPECT_TRUE(info["defaultProjectDir"].get<std::string>().ends_with("QuibProjects"));
  EXPECT_TRUE(info["vendoredPluginDir"].get<std::string>().ends_with("vendored/plugins"));
  // Member order can be checked only in the raw text, since a parsed `Json` object sorts its keys.
  auto raw = ok(client.rpc("cmd_metadata", "{}"));
  EXPECT_LT(raw.find("\"isDev\""), raw.find("\"version\""));
  EXPECT_LT(raw.find("\"defaultProjectDir\""), raw.find("\"featureUpdater\""));
}

TEST(MetadataCommand, ACompanionThatHangsIsStoppedByTheTimeLimit) {
  AppFixture fixture;
  fixture.start();
  auto client = fixture.client("main_0");
  FakeCli cli;
  // The script would print a valid version if it got past the sleep, so a null can only come from
  // the program being given up on.
  cli.install("quib 1.0.0\n", 0, true);
  auto start = std::chrono::steady_clock::now();
  auto info = Json::parse(ok(client.rpc("cmd_metadata", "{}")));
  EXPECT_TRUE(info["cliVersion"].is_null());
  // Half of the script's 60 seconds: staying below it shows that the command did not wait for the
  // sleep to end, while leaving room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(WindowCommands, MainWindowsTakeTheFirstFreeNumberAndChildrenTheirPrefix) {
  AppFixture fixture;
  fixture.start();
  auto client = fixture.client("main_0");
  // `main_0` is taken by the fixture, so the two calls open `main_1` and `main_2`.
  EXPECT_EQ(ok(client.rpc("cmd_new_main_window", R"({"url":"/workspaces"})")), "null");
  EXPECT_EQ(ok(client.rpc("cmd_new_main_window", R"({"url":"/workspaces"})")), "null");
  auto windows = fixture.app().windows();
  ASSERT_TRUE(windows.contains("main_1"));
  ASSERT_TRUE(windows.contains("main_2"));
  EXPECT_EQ(windows.at("main_1").info().url, "/workspaces");
  EXPECT_EQ(windows.at("main_1").info().title, "Quib");

  // The label is given without its prefix: "settings" becomes the window `other_settings`.
  // `innerSize` is width, then height.
  EXPECT_EQ(ok(client.rpc("cmd_new_child_window",
                          R"({"url":"/settings","label":"settings","title":"Settings","innerSize":[750,600]})")),
            "null");
  auto child = fixture.app().get_window("other_settings");
  ASSERT_TRUE(child);
  EXPECT_EQ(child->info().title, "Settings");
  EXPECT_EQ(child->info().width, 750);
  EXPECT_EQ(child->info().height, 600);

  // `innerSize` is required. The call fails before any window is opened, which the lookup of
  // `other_x` confirms.
  auto size_missing = client.rpc("cmd_new_child_window", R"({"url":"/","label":"x","title":"X"})");
  ASSERT_FALSE(size_missing);
  EXPECT_FALSE(fixture.app().get_window("other_x"));
}

// ---- body paths ----

TEST(BodyPathText, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  EXPECT_EQ(path_to_string_lossy(std::nullopt), std::nullopt);
  // The literals are split because a hex escape takes in every hex digit that follows, and "b" is
  // one. The single bad byte becomes the three bytes of U+FFFD.
  EXPECT_EQ(path_to_string_lossy(fs::path("/tmp/a\xFF" "b")), "/tmp/a\xEF\xBF\xBD" "b");
}

// ---- notifications ----

TEST(NotificationCommand, DismissedIdsAreAppendedAndAStoredObjectIsAJsonError) {
  AppFixture fixture;
  fixture.start();
  auto client = fixture.client("main_0");
  // Reads the stored text straight from the database. A failed read and a missing key both give an
  // empty string, which none of the expected values equals.
  auto seen = [&] {
    auto db = query_manager_db(fixture.app()).value();
    auto stored = get_key_value(db, "notifications", "seen");
    return stored && *stored ? (*stored)->value : std::string();
  };
  EXPECT_EQ(ok(client.rpc("cmd_dismiss_notification", R"({"notificationId":"a"})")), "null");
  EXPECT_EQ(seen(), R"(["a"])");
  EXPECT_EQ(ok(client.rpc("cmd_dismiss_notification", R"({"notificationId":"b"})")), "null");
  EXPECT_EQ(seen(), R"(["a","b"])");

  auto source = models::UpdateSource(models::UpdateSourceBackground{});
  // The object is written directly, as the command itself only stores arrays.
  ASSERT_TRUE(query_manager_state(fixture.app()).with_tx([&](models::ClientDb& db) {
    return set_key_value(db, "notifications", "seen", R"({"x":1})", source);
  }));
  auto refused = client.rpc("cmd_dismiss_notification", R"({"notificationId":"c"})");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("JSON error: ")) << refused.error();
  // The refused call must leave the stored value alone rather than start a new list over it.
  EXPECT_EQ(seen(), R"({"x":1})");
}

// A request's caller paths (and only they) are made absolute against the caller's directory;
// absolute paths, other members and calls that carry no directory are left as they are.
TEST(CallerPaths, RelativeOnesResolveAgainstTheCallersDirectory) {
  const auto router = app_commands::build_router();
  // `../x.txt` from `/home/me` gives `/home/x.txt`, so the dots are resolved and not just joined.
  // A directory that is empty or itself relative changes nothing, and neither does a `filepath`
  // that is not a string.
  struct Case {
    const char* command;
    const char* payload;
    const char* cwd;
    const char* expected;
  };
  const Case cases[] = {
      {"cmd_save_response", R"({"responseId":"rs_a","filepath":"out/x.txt"})", "/home/me",
       R"({"filepath":"/home/me/out/x.txt","responseId":"rs_a"})"},
      {"cmd_save_response", R"({"responseId":"rel","filepath":"../x.txt"})", "/home/me",
       R"({"filepath":"/home/x.txt","responseId":"rel"})"},
      {"cmd_save_response", R"({"responseId":"rs_a","filepath":"/tmp/x.txt"})", "/home/me",
       R"({"filepath":"/tmp/x.txt","responseId":"rs_a"})"},
      {"cmd_save_response", R"({"responseId":"rs_a","filepath":"x.txt"})", "", R"({"filepath":"x.txt","responseId":"rs_a"})"},
      {"cmd_save_response", R"({"responseId":"rs_a","filepath":"x.txt"})", "relative/dir",
       R"({"filepath":"x.txt","responseId":"rs_a"})"},
      {"cmd_save_response", R"({"responseId":"rs_a","filepath":7})", "/home/me", R"({"filepath":7,"responseId":"rs_a"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    Json payload = Json::parse(c.payload);
    // The command's request schema tells which members are paths, which is why a `responseId` of
    // "rel" stays untouched. The payload is changed in place.
    app_commands::resolve_caller_paths(*router.find(c.command)->request_schema(), payload, c.cwd);
    // `dump` writes the keys sorted, so `filepath` comes first in the expected text although it
    // was sent second.
    EXPECT_EQ(payload.dump(), c.expected);
  }
}

// A record may come as an array of its members in field order: each element is read as its field,
// never as a record of the field's kind, while a member a nested record does not read is still
// named, whichever form holds it.
TEST(UnknownMembers, ARecordInArrayFormIsReadByPosition) {
  const auto router = app_commands::build_router();
  // In the array form of the plan the third element is its resources, so `{"bogus":1}` there is
  // reported against `BatchUpsertResult`, just as it would be under its name. Surplus array
  // elements, like the `1` after the plan, have no name and give no warning. A suggestion is added
  // only where a known member is close, as `name` is to `nmae`.
  struct Case {
    const char* payload;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {R"({"plan":["x",{"type":"new_workspace"},{},[],{},[],null,[]]})", {}},
      {R"({"plan":["x",{"type":"new_workspace"},{"workspaces":[{"id":"wk_1","nmae":"W"}]},[],{},[],null,[]]})",
       {"unknown member `nmae` of workspace; did you mean `name`?"}},
      {R"({"plan":["x",{"type":"new_workspace"},{"bogus":1},[],{},[],null,[]],"extra":true})",
       {"unknown member `bogus` of BatchUpsertResult", "unknown member `extra` of cmd_commit_import"}},
      {R"({"plan":{"importer":"x","destination":{"type":"new_workspace"},"resources":{},"bogus":1}})",
       {"unknown member `bogus` of ImportPlan"}},
      // The request itself in array form.
      {R"([["x",{"type":"new_workspace"},{"bogus":1},[],{},[],null,[]]])",
       {"unknown member `bogus` of BatchUpsertResult"}},
      {R"([{"importer":"x","destination":{"type":"new_workspace"}},1])", {}},
      // A list of records whose elements come as arrays.
      {R"({"plan":{"importer":"x","resources":{"workspaces":[["wk_1"],{"id":"wk_2","nmae":"W"}]}}})",
       {"unknown member `nmae` of workspace; did you mean `name`?"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(app_commands::unknown_members(router, "cmd_commit_import", c.payload), c.warnings);
  }
}

// A stray member is named once however often it recurs, and a payload of many stray members
// gets the first hundred and a count of the rest.
TEST(UnknownMembers, EachIsNamedOnceAndALongListEndsInACount) {
  const auto router = app_commands::build_router();
  // Both headers misspell the same member, and one warning covers the two.
  const std::string headers =
      R"({"model":{"model":"http_request","id":"rq_1","headers":[{"name":"a","valeu":"1"},{"name":"b","valeu":"2"}]}})";
  EXPECT_EQ(app_commands::unknown_members(router, "models_upsert", headers),
            std::vector<std::string>{"unknown member `valeu` of HttpRequestHeader; did you mean `value`?"});
  // Built as text and left open until the last append, because the repeated keys added there would
  // be merged in a `Json` object.
  std::string many = R"({"text":"a")";
  for (int i = 0; i < 150; ++i) many += ",\"extra" + std::to_string(i) + "\":" + std::to_string(i);
  // A named one again is not counted; one past the hundred is, at each place it stands.
  many += R"(,"extra0":0,"extra120":0})";
  const auto warnings = app_commands::unknown_members(router, "cmd_format_json", many);
  // One hundred named members and the closing count. Of the 150, `extra100` to `extra149` are past
  // the limit, which makes 50 places; the repeated `extra120` adds one and the repeated `extra0`
  // none, hence 51.
  ASSERT_EQ(warnings.size(), 101u);
  EXPECT_EQ(warnings.front(), "unknown member `extra0` of cmd_format_json");
  EXPECT_EQ(warnings[99], "unknown member `extra99` of cmd_format_json");
  EXPECT_EQ(warnings.back(), "warnings at 51 more places");
}

}  // namespace
}  // namespace quib::app_client
