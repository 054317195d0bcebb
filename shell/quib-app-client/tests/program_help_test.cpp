// `quib help` as a newcomer reads it: a command's fields from its table, what its reply is where
// the table cannot say, and a record's examples, each of which stores as given.
#include "program_test.hpp"

namespace quib::app_client::program_test {
namespace {

TEST_F(ProgramTest, HelpListsACommandsFieldsFromItsTable) {
  auto upsert = run({"help", "models_upsert"});
  EXPECT_EQ(upsert.code, 0) << upsert.err;
  for (const char* text : {"quib call models_upsert", "model  required  object", "\"http_request\"",
                           "\"workspace\""}) {
    EXPECT_NE(upsert.out.find(text), std::string::npos) << text << "\n" << upsert.out;
  }
  auto save = run({"call", "cmd_save_response", "--help"});
  EXPECT_EQ(save.code, 0) << save.err;
  EXPECT_NE(save.out.find("responseId  required  string\n"), std::string::npos) << save.out;
  EXPECT_NE(save.out.find("filepath    required  string; a relative path is taken from your working directory"),
            std::string::npos) << save.out;
  auto plugin = run({"help", "cmd_plugins_install_from_directory"});
  EXPECT_NE(plugin.out.find("directory  required  string; a relative path is taken from your working directory"),
            std::string::npos) << plugin.out;
  auto body = run({"help", "cmd_http_response_body"});
  EXPECT_NE(body.out.find("filter      optional  string or null"), std::string::npos) << body.out;
  // What a command's table cannot say, after its members: the unsaved send's reply.
  auto unsaved = run({"help", "cmd_send_ephemeral_request"});
  EXPECT_NE(unsaved.out.find("{\"response\": RESPONSE, \"body\": [BYTES]}"), std::string::npos) << unsaved.out;
  auto settings = run({"help", "models_get_settings"});
  EXPECT_NE(settings.out.find("no fields"), std::string::npos) << settings.out;

  // models_upsert's record points to the records' own help.
  EXPECT_NE(upsert.out.find("`quib help RECORD` lists the members of a stored record, RECORD one of:\n"
                            "  cookie_jar environment folder"),
            std::string::npos) << upsert.out;

  // A record's members with their JSON types and defaults, the records it holds after it.
  struct Record {
    std::string name;
    std::vector<std::string> lines;
  };
  const std::vector<Record> records = {
      {"http_request",
       {"  url                          string; default \"\"\n", "  method                       string; default \"GET\"\n",
        "  headers                      array of object (HttpRequestHeader); default []\n",
        "\nHttpRequestHeader (in `headers`):\n  enabled  boolean; default true\n  name     string; default \"\"\n",
        "InheritedBoolSetting (in `settingSendCookies`, `settingStoreCookies`, `settingValidateCertificates`,\n"}},
      {"grpc_request", {"  service ", "  method ", "  metadata "}},
      {"websocket_request", {"  message ", "  url "}},
      {"environment", {"  variables ", "EnvironmentVariable (in `variables`):\n", "`includePrivateEnvironments`"}},
      {"folder", {"  folderId ", "  headers "}},
      {"workspace", {"  name ", "  settingFollowRedirects "}},
      {"cookie_jar", {"  cookies "}},
      {"settings", {"  appearance ", "  proxy "}},
  };
  for (const auto& record : records) {
    SCOPED_TRACE(record.name);
    auto shown = run({"help", record.name});
    EXPECT_EQ(shown.code, 0) << shown.err;
    EXPECT_TRUE(shown.out.starts_with(record.name + ": a stored record (")) << shown.out;
    for (const auto& line : record.lines) EXPECT_NE(shown.out.find(line), std::string::npos) << line << "\n" << shown.out;
  }

  auto unknown = run({"help", "models_upsret"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_EQ(unknown.err, "quib: no command or record named 'models_upsret'; did you mean models_upsert?\n");
}

// `--help` or `-h` after any form prints that form's help and exits 0; so does `quib help FORM`.
TEST_F(ProgramTest, EachFormHasItsOwnHelp) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> rows = {
      {{"grpc", "--help"}, "usage: quib grpc [--proto FILE]... REQUEST_ID"},
      {{"grpc", "gr_a", "-h"}, "usage: quib grpc [--proto FILE]... REQUEST_ID"},
      {{"ws", "--help"}, "usage: quib ws REQUEST_ID"},
      {{"emit", "--help"}, "usage: quib emit EVENT"},
      {{"listen", "-h"}, "usage: quib listen [--window LABEL]"},
      {{"stream", "--help"}, "usage: quib stream CONNECTION_ID"},
      {{"call", "--help"}, "usage: quib call [--window LABEL | --workspace ID]"},
      {{"call", "-h"}, "usage: quib call [--window LABEL | --workspace ID]"},
      {{"help", "help"}, "usage: quib help [COMMAND | RECORD]"},
      {{"help", "--help"}, "usage: quib help [COMMAND | RECORD]"},
      {{"help", "stream"}, "usage: quib stream CONNECTION_ID"},
  };
  for (const auto& [args, head] : rows) {
    SCOPED_TRACE(args.front() + " " + args.back());
    auto shown = run(args);
    EXPECT_EQ(shown.code, 0) << shown.err;
    EXPECT_EQ(shown.err, "");
    EXPECT_TRUE(shown.out.starts_with(head)) << shown.out;
    // The usage lines of that form alone, then what it does.
    EXPECT_EQ(occurrences(shown.out.substr(0, shown.out.find("\n\n")), "quib "), 1u) << shown.out;
    EXPECT_NE(shown.out.find("\n\n"), std::string::npos) << shown.out;
  }
  // A call's command keeps its own help.
  EXPECT_TRUE(run({"call", "models_get_settings", "--help"}).out.starts_with("quib call models_get_settings"));
}

// Whether `given`'s members are all in `stored`, an array's items one by one: a stored record
// adds its defaults.
bool holds(const Json& stored, const Json& given) {
  if (given.is_object()) {
    return stored.is_object() && std::ranges::all_of(given.items(), [&](const auto& member) {
             return stored.contains(member.key()) && holds(stored[member.key()], member.value());
           });
  }
  if (!given.is_array()) return stored == given;
  if (!stored.is_array() || stored.size() != given.size()) return false;
  for (std::size_t i = 0; i < given.size(); ++i) {
    if (!holds(stored[i], given[i])) return false;
  }
  return true;
}

// The examples `quib help` gives of a gRPC request and of each kind of environment store as given.
TEST_F(ProgramTest, TheHelpsRecordExamplesStoreAsGiven) {
  for (const std::string record : {"grpc_request", "environment"}) {
    SCOPED_TRACE(record);
    // A workspace of each record's own, its base environment the example's.
    const std::string workspace = "wk_" + record;
    const Json made = {{"model", {{"model", "workspace"}, {"id", workspace}, {"name", record}}}};
    ASSERT_EQ(run({"call", "models_upsert", made.dump()}).code, 0);
    auto help = run({"help", record});
    ASSERT_EQ(help.code, 0) << help.err;
    std::size_t examples = 0;
    std::istringstream lines(help.out);
    bool in_examples = false;
    for (std::string line; std::getline(lines, line);) {
      const auto start = line.find_first_not_of(' ');
      if (line.ends_with("the members to give the record:")) in_examples = true;
      if (!in_examples || start == std::string::npos || line[start] != '{') continue;
      Json given = Json::parse(line.substr(start));
      given["model"] = record;
      given["workspaceId"] = workspace;
      auto stored = run({"call", "models_upsert", Json{{"model", given}}.dump()});
      ASSERT_EQ(stored.code, 0) << line << "\n" << stored.err;
      ASSERT_FALSE(stored.out.empty()) << line << "\n" << stored.err;
      const std::string id = Json::parse(stored.out).get<std::string>();
      auto listed = run({"call", "models_workspace_models", Json{{"workspaceId", workspace}}.dump()});
      ASSERT_EQ(listed.code, 0) << listed.err;
      const Json records = Json::parse(Json::parse(listed.out).get<std::string>());
      const auto found = std::ranges::find_if(records, [&](const Json& one) { return one.value("id", "") == id; });
      ASSERT_NE(found, records.end()) << listed.out;
      EXPECT_TRUE(holds(*found, given)) << line << "\n" << found->dump();
      ++examples;
    }
    EXPECT_EQ(examples, record == "environment" ? 3u : 1u) << help.out;
  }
  EXPECT_NE(run({"help", "grpc_request"}).out.find("(pkg.Service)"), std::string::npos);
}

}  // namespace
}  // namespace quib::app_client::program_test
