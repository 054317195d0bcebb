// The import and export commands with our runtime, the bundled importers and the test importer,
// a real database and a real HTTP server on 127.0.0.1; and the round trip of an export through
// `quib call` on a running copy.
#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "program_fixture.hpp"
#include "support/test_server.hpp"

namespace quib::app_client {
namespace {

using codec::Json;
using http::test_support::Server;

// Each test here talks to the app through one IPC client, and its input files go in the same
// directory the app was built on. SetUp must start the app before it asks for the client.
class ImportCommands : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, not the order written here. The other
  // two initialisers read dir_, so its declaration must stay above fixture_.
  ImportCommands() : dir_(temp_dir()), fixture_(true, dir_, bundled_and_test_plugin_paths(dir_)) {}
  void SetUp() override {
    fixture_.start();
    client_.emplace(fixture_.client("main_0"));
  }
  // A failed command comes back as its error text, unchanged, so tests can compare whole messages
  // through error(). A successful reply is parsed here once; a command that replies with a JSON
  // string holding a document needs a second parse by the test.
  std::expected<Json, std::string> call(const std::string& command, const Json& args) {
    auto reply = client_->rpc(command, args.dump());
    if (!reply) return std::unexpected(reply.error());
    return Json::parse(*reply);
  }
  std::string file(const std::string& name, const std::string& text) {
    const auto path = dir_ / name;
    // Binary mode keeps the newlines as given. The stream is a temporary, so it is flushed and
    // closed at the end of this statement, before anyone gets the path.
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  std::filesystem::path dir_;
  AppFixture fixture_;
  // Optional because the client is made only after the app has started. Declared last, it is
  // destroyed first, while fixture_ still exists.
  std::optional<shell::IpcClient> client_;
};

TEST_F(ImportCommands, ACurlCommandBecomesAnUnsavedRequest) {
  auto request = call("cmd_curl_to_request",
                      {{"command", R"(curl -X POST https://api.example.test/v1 -H 'A: b' -d '{"x":1}' -u u:p)"},
                       {"workspaceId", "wk_target"}});
  ASSERT_TRUE(request) << request.error();
  // The empty id is what marks the request as unsaved; the workspace id is simply the one passed
  // in.
  EXPECT_EQ((*request)["id"], "");
  EXPECT_EQ((*request)["workspaceId"], "wk_target");
  EXPECT_EQ((*request)["method"], "POST");
  EXPECT_EQ((*request)["url"], "https://api.example.test/v1");
  // curl sends -d data as a form unless the line names another type.
  EXPECT_EQ((*request)["headers"], Json::parse(R"([{"enabled":true,"name":"A","value":"b","id":null},)"
                                               R"({"enabled":true,"name":"Content-Type","value":"application/x-www-form-urlencoded","id":null}])"));
  // The data stays text inside the body object: the inner quotes are escaped and {"x":1} is not
  // turned into a nested object.
  EXPECT_EQ((*request)["body"], Json::parse(R"({"text":"{\"x\":1}"})"));
  // The data is JSON text, and the body type expected is JSON even though the header above is the
  // form one. The two values are checked separately for that reason.
  EXPECT_EQ((*request)["bodyType"], "application/json");
  EXPECT_EQ((*request)["authenticationType"], "basic");
  // The -u value is split at its colon, so u:p gives username u and password p.
  EXPECT_EQ((*request)["authentication"], Json::parse(R"({"username":"u","password":"p"})"));

  // Two different failures: the first text starts with the test importer's marker, so an importer
  // reads it but it is no curl command; the second is read by no importer at all.
  EXPECT_EQ(call("cmd_curl_to_request", {{"command", "test-records\ngrpc grpc.test:443"}, {"workspaceId", "w"}}).error(),
            "No curl command found");
  EXPECT_EQ(call("cmd_curl_to_request", {{"command", "wget x"}, {"workspaceId", "w"}}).error(),
            "Plugin error: No importers found for this input");
}

// Inputs of the same bytes are each imported, in one call: a file, a copy of it and a URL
// serving the same document.
TEST_F(ImportCommands, InputsOfTheSameBytesAreEachImported) {
  const std::string text = "test-records\nenv A vars\nGET https://a.test/users";
  const std::string a = file("a.txt", text);
  const std::string copy = file("copy.txt", text);
  // The handler captures text by reference, so text must be declared before the server and outlive
  // it. It answers every path with the same document.
  Server server([&](const http::test_support::Request&) { return http::test_support::reply(text); });
  auto plan = call("cmd_import_data", {{"filePaths", {a, copy}}, {"urls", {server.url("/a.txt")}},
                                       {"destination", {{"type", "new_workspace"}}}});
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ((*plan)["sources"].size(), 3u);
  // Each input holds one GET, so three requests show that nothing was merged because the contents
  // matched. Compare the next test, where the same path listed twice counts once.
  EXPECT_EQ((*plan)["resources"]["httpRequests"].size(), 3u);
}

TEST_F(ImportCommands, FilesAndUrlsArePlannedCommittedAndRemembered) {
  const std::string a = file("a.txt", "test-records\nenv A vars\nfolder Users\nGET https://a.test/users");
  const std::string b = file("b.txt", "test-records\nenv B vars\nPOST https://b.test/items");
  // Only /c.txt is served. The 404 for every other path is used further down to provoke a failed
  // fetch.
  Server server([](const http::test_support::Request& request) {
    if (request.target == "/c.txt") return http::test_support::reply("test-records\nGET https://c.test");
    return http::test_support::reply("gone", 404);
  });
  const Json destination = {{"type", "new_workspace"}};
  auto plan = call("cmd_import_data", {{"filePaths", {a, b, a}}, {"urls", {server.url("/c.txt")}}, {"destination", destination}});
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ((*plan)["importer"], "Test importer");
  // Three sources still share one new workspace, named after the importer and not after a file.
  ASSERT_EQ((*plan)["resources"]["workspaces"].size(), 1u);
  EXPECT_EQ((*plan)["resources"]["workspaces"][0]["name"], "Test importer Import");
  ASSERT_EQ((*plan)["sources"].size(), 3u);  // the file listed twice is read once
  // Files come before URLs in the sources: a.txt and b.txt take indexes 0 and 1, which puts the
  // URL at 2.
  EXPECT_EQ((*plan)["sources"][2]["origin"]["origin"], server.url("/c.txt"));
  EXPECT_EQ((*plan)["resources"]["httpRequests"].size(), 3u);
  EXPECT_EQ((*plan)["resources"]["environments"][1]["name"], "B vars (Imported)");
  // Planning fetched the URL exactly once.
  ASSERT_EQ(server.requests().size(), 1u);

  // The plan goes back whole, just as it was received; the commit is not given the paths or URLs
  // again.
  auto written = call("cmd_commit_import", {{"plan", *plan}});
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ((*written)["httpRequests"].size(), 3u);
  const std::string workspace = (*written)["workspaces"][0]["id"];
  auto sources = call("cmd_list_import_sources", {{"workspaceId", workspace}});
  ASSERT_TRUE(sources);
  EXPECT_EQ(sources->size(), 3u);
  // The path is spelled with an extra "." component and still finds the source recorded for a.txt,
  // so the lookup does not depend on the exact spelling. The unusable url beside it adds no result
  // and no error.
  auto by_origin = call("cmd_import_sources_for_origin", {{"filePath", (dir_ / "." / "a.txt").string()}, {"url", "x"}});
  ASSERT_TRUE(by_origin);
  ASSERT_EQ(by_origin->size(), 1u);
  EXPECT_EQ((*by_origin)[0]["originLabel"], "a.txt");
  // A lookup with an unsupported scheme, or with no origin at all, gives an empty list and not an
  // error, unlike the import command below.
  EXPECT_EQ(call("cmd_import_sources_for_origin", {{"url", "ftp://x"}})->size(), 0u);
  EXPECT_EQ(call("cmd_import_sources_for_origin", Json::object())->size(), 0u);

  const std::string unknown = file("unknown.txt", "nothing to see");
  // One file that no importer reads fails the whole call, although a.txt beside it is good. The
  // message names the file at fault.
  EXPECT_EQ(call("cmd_import_data", {{"filePaths", {a, unknown}}, {"urls", Json::array()}, {"destination", destination}}).error(),
            "Unable to import " + unknown + ": Plugin error: No importers found for this input. The formats read "
            "are a Quib export and a curl command line, and those of importer plugins installed");
  EXPECT_EQ(call("cmd_import_data", {{"filePaths", {a}}, {"urls", {"ftp://x/y"}}, {"destination", destination}}).error(),
            "Import URL must be http or https, but got ftp");
  EXPECT_EQ(call("cmd_import_data", {{"filePaths", Json::array()}, {"urls", {server.url("/nope")}}, {"destination", destination}})
                .error(),
            "Failed to fetch " + server.url("/nope") + ": responded with 404 Not Found");
  EXPECT_EQ(call("cmd_import_data", {{"filePaths", Json::array()}, {"urls", Json::array()}, {"destination", destination}}).error(),
            "HTTP error: Choose at least one import source");
  // The end of this message is the POSIX wording for a missing file.
  EXPECT_EQ(call("cmd_import_data", {{"filePaths", {(dir_ / "missing").string()}}, {"urls", Json::array()},
                                     {"destination", destination}})
                .error(),
            "Unable to read import source " + (dir_ / "missing").string() + ": No such file or directory");

  // A plan whose destination folder lies in another workspace is refused by the commit too.
  const std::string other = new_id(*client_, {{"model", "workspace"}, {"name", "Other"}});
  const std::string folder = new_id(*client_, {{"model", "folder"}, {"workspaceId", other}, {"name", "F"}});
  // This plan is written by hand, so it never passed through cmd_import_data. Its resources are
  // empty, which leaves the destination as the thing under test: the folder belongs to Other, the
  // workspace id to the import above.
  const Json foreign = {{"importer", "Test importer"},
                        {"destination", {{"type", "existing_workspace"}, {"workspaceId", workspace}, {"folderId", folder}}},
                        {"resources", Json::object()}, {"warnings", Json::array()}, {"sourceKeys", Json::object()}};
  EXPECT_EQ(call("cmd_commit_import", {{"plan", foreign}}).error(),
            "HTTP error: Folder " + folder + " does not belong to workspace " + workspace);
}

TEST_F(ImportCommands, DetectionNamesTheImporter) {
  const std::string records = file("r.txt", "test-records\nGET https://r.test");
  // With both a file and a URL given, the file decides: the ftp address would be refused as an
  // import URL, yet no error comes back.
  EXPECT_EQ(call("cmd_detect_import_source", {{"filePath", records}, {"url", "ftp://never"}}).value(), "Test importer");
  EXPECT_EQ(call("cmd_detect_import_source", {{"filePath", file("n.txt", "plain words")}}).error(), "Not a supported format");
  EXPECT_EQ(call("cmd_detect_import_source", Json::object()).error(), "Nothing to detect");
  // A URL of one space counts as empty, which is a different error from giving no URL.
  EXPECT_EQ(call("cmd_detect_import_source", {{"url", " "}}).error(), "Import URL must not be empty");
}

TEST_F(ImportCommands, TheExportLeavesPrivateEnvironmentsOutUnlessAsked) {
  const std::string workspace = new_id(*client_, {{"model", "workspace"}, {"name", "Exported"}});
  new_id(*client_, {{"model", "environment"}, {"workspaceId", workspace}, {"name", "Shared"}, {"public", true},
                    {"parentModel", "environment"}});
  new_id(*client_, {{"model", "environment"}, {"workspaceId", workspace}, {"name", "Mine"}, {"public", false},
                    {"parentModel", "environment"}});
  const auto names = [&](bool include_private) {
    auto text = call("cmd_export_data", {{"workspaceIds", {workspace}}, {"includePrivateEnvironments", include_private}});
    // This has to be EXPECT: the lambda returns a value, and the ASSERT macros return without one.
    EXPECT_TRUE(text) << text.error();
    std::set<std::string> found;
    // The reply is a JSON string whose text is itself the exported document, hence this second
    // parse.
    const Json document = Json::parse(text->get<std::string>());
    for (const auto& environment : document["resources"]["environments"]) {
      found.insert(environment["name"].get<std::string>());
    }
    return found;
  };
  EXPECT_FALSE(names(false).contains("Mine"));
  EXPECT_TRUE(names(false).contains("Shared"));
  EXPECT_TRUE(names(true).contains("Mine"));
  // An unknown workspace is an error, not an empty export. Only the start of the message is
  // compared.
  EXPECT_TRUE(call("cmd_export_data", {{"workspaceIds", {"wk_none"}}, {"includePrivateEnvironments", true}})
                  .error()
                  .starts_with("Model not found: "));
}

// The program as it ships: the bundled Quib importer reads back what the export wrote.
class ExportRoundTrip : public test_support::ProgramFixture {
 protected:
  // The arguments travel through a file, named to the program as "@path". Every call overwrites
  // the same args.json, so calls must run one after another. A non-zero exit is recorded as a
  // failure and yields a null value.
  Json call(const std::string& command, const Json& args) {
    const auto path = dir_ / "args.json";
    std::ofstream(path) << args.dump();
    auto result = run({"call", command, "@" + path.string()});
    EXPECT_EQ(result.code, 0) << command << ": " << result.out << result.err;
    return result.code == 0 ? Json::parse(result.out) : Json();
  }
  // The reply is the record's id, which later records use as their workspaceId, folderId or
  // parentId.
  std::string upsert(const Json& model) { return call("models_upsert", {{"model", model}}).get<std::string>(); }
};

// Ids and times aside, two documents are equal: every id, wherever it stands (a template's
// reference to a request included), is replaced by the record's kind and name.
Json without_ids_and_times(const Json& document) {
  // The work is done on the dumped text so that ids inside longer strings, such as a URL template,
  // are replaced along with those in id fields. The ids are read from the untouched document.
  std::string text = document.dump();
  for (const auto& [list, records] : document["resources"].items()) {
    for (const auto& record : records) {
      const std::string id = record["id"];
      // Kind and name together stand in for the id, for example http_request:List. Records of one
      // kind therefore need distinct names, or a reference to the wrong one would go unnoticed.
      const std::string name = record["model"].get<std::string>() + ":" + record["name"].get<std::string>();
      // The search resumes after the inserted name. With http_request:List, 17 characters long, a
      // match at 40 continues from 57, so inserted text is never searched again for this id.
      for (auto at = text.find(id); at != std::string::npos; at = text.find(id, at + name.size())) {
        // The name enters JSON text unescaped, so names used in these tests must hold no quotes or
        // backslashes, or the parse below fails.
        text.replace(at, id.size(), name);
      }
    }
  }
  Json plain = Json::parse(text);
  plain.erase("timestamp");
  for (auto& [list, records] : plain["resources"].items()) {
    for (auto& record : records) {
      record.erase("createdAt");
      record.erase("updatedAt");
    }
  }
  return plain;
}

TEST_F(ExportRoundTrip, AnExportImportsIntoANewWorkspaceAndExportsTheSame) {
  // Every later call needs the running app, so the test stops here if it does not start.
  ASSERT_TRUE(start_app());
  const std::string workspace = upsert({{"model", "workspace"}, {"name", "Round"}, {"description", "trip"}});
  const std::string folder = upsert({{"model", "folder"}, {"workspaceId", workspace}, {"name", "Users"}});
  // A folder inside a folder, to check that nesting survives the trip.
  upsert({{"model", "folder"}, {"workspaceId", workspace}, {"folderId", folder}, {"name", "Admins"}});
  upsert({{"model", "environment"}, {"workspaceId", workspace}, {"name", "Staging"}, {"public", true},
          {"parentModel", "environment"}, {"variables", {{{"name", "host"}, {"value", "s.test"}, {"enabled", true}}}}});
  // This environment hangs on the folder through parentId, so the import has to remap that
  // reference as well.
  upsert({{"model", "environment"}, {"workspaceId", workspace}, {"name", "Users Environment"}, {"public", true},
          {"parentModel", "folder"}, {"parentId", folder}});
  const std::string list = upsert({{"model", "http_request"}, {"workspaceId", workspace}, {"folderId", folder},
                                   {"name", "List"}, {"url", "https://${[ host ]}/users"}});
  // The id of List is embedded in the middle of a URL string, which is why List is created first.
  // It is the hardest reference to carry over, as it is no field of its own.
  upsert({{"model", "http_request"}, {"workspaceId", workspace}, {"name", "First"}, {"method", "POST"},
          {"url", "https://s.test/${[ response.body.path(request='" + list + "', path='$[0].id') ]}"}});
  upsert({{"model", "websocket_request"}, {"workspaceId", workspace}, {"name", "Live"}, {"url", "wss://s.test/live"}});

  const Json args = {{"workspaceIds", {workspace}}, {"includePrivateEnvironments", true}};
  const std::string first = call("cmd_export_data", args).get<std::string>();
  const auto exported = dir_ / "round.json";
  std::ofstream(exported) << first;
  // Moved to a fresh installation: the original goes first, so the name comes back as it was.
  call("models_delete", {{"model", {{"model", "workspace"}, {"id", workspace}}}});

  const Json plan = call("cmd_import_data", {{"filePaths", {exported.string()}}, {"urls", Json::array()},
                                             {"destination", {{"type", "new_workspace"}}}});
  // The bundled importer must be the one that recognised the file; otherwise the comparison below
  // would test something else.
  ASSERT_EQ(plan["importer"], "@quib/importer-quib");
  const Json written = call("cmd_commit_import", {{"plan", plan}});
  const std::string imported = written["workspaces"][0]["id"];
  // The import makes a new workspace and does not bring back the deleted id, so the second export
  // has to ask for the new one.
  EXPECT_NE(imported, workspace);
  const std::string second =
      call("cmd_export_data", {{"workspaceIds", {imported}}, {"includePrivateEnvironments", true}}).get<std::string>();
  const Json before = Json::parse(first);
  const Json after = Json::parse(second);
  // Both raw exports are printed on failure, since the normalised forms no longer show the ids.
  EXPECT_EQ(without_ids_and_times(before), without_ids_and_times(after)) << first << "\n---\n" << second;
  // The template reference follows the imported request's new id.
  std::map<std::string, std::string> urls;
  std::map<std::string, std::string> ids;
  for (const auto& request : after["resources"]["httpRequests"]) {
    // Requests are looked up by name because their ids are new; First and List each occur once.
    urls[request["name"]] = request["url"];
    ids[request["name"]] = request["id"];
  }
  // The surrounding quotes are part of the match, so the new id must fill the whole argument.
  EXPECT_NE(urls["First"].find("request='" + ids["List"] + "'"), std::string::npos) << urls["First"];
  EXPECT_EQ(stop_app(), 0);
}

}  // namespace
}  // namespace quib::app_client
