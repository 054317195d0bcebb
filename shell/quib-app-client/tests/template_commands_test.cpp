// The template and formatting commands through `rpc`, over the real IPC server with a real
// db.sqlite in a temp dir; the rendering of form values on the same application; and the
// GraphQL layout rules on their own.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "quib/app_client/app.hpp"
#include "quib/app_client/graphql_format.hpp"
#include "quib/app_client/models_db.hpp"
#include "quib/app_client/commands.hpp"
#include "quib/codec/json.hpp"
#include "quib/models/cookie_jar.hpp"
#include "quib/models/folder.hpp"
#include "quib/models/workspace.hpp"
#include "quib/shell/ipc.hpp"
#include "app_fixture.hpp"
#include "../src/window_template_callback.hpp"

namespace quib::app_client {
namespace {

namespace fs = std::filesystem;
using codec::Json;
using namespace std::chrono_literals;

// The application with its models and the real command table, window `main_0` and its IPC
// server.
class TemplateApp : public AppFixture {
 public:
  // The server is up once the constructor returns, so a test can ask for a client in its first
  // step.
  TemplateApp() { start(); }

  // The command's JSON answer; the test fails on an error.
  Json ok(shell::IpcClient& client, std::string_view command, const Json& payload) {
    auto reply = client.rpc(command, payload.dump());
    // gtest evaluates the streamed text only when the expectation fails, so `error()` is read only
    // from a reply that holds one.
    EXPECT_TRUE(reply) << command << ": " << reply.error();
    // EXPECT does not leave the function, so after a failed call the caller gets a null Json. A
    // `get<std::string>()` on that throws, which stops a test from going on with a missing id.
    return reply ? Json::parse(*reply) : Json();
  }
  // The mirror of `ok`: it returns the error text and fails the test if the command answered. The
  // empty string returned then also mismatches the message that a caller expects.
  std::string error(shell::IpcClient& client, std::string_view command, const Json& payload) {
    auto reply = client.rpc(command, payload.dump());
    EXPECT_FALSE(reply) << command << " answered " << *reply;
    return reply ? std::string() : reply.error();
  }

  // Returns whether the window was created. The URL matters to commands that take the workspace
  // from the calling window: a path such as `/workspaces/wk_shown/requests` names one, the default
  // `/` does not.
  bool open_window(std::string label, std::string url = "/") {
    shell::WindowConfig config;
    config.label = std::move(label);
    config.url = std::move(url);
    return static_cast<bool>(app().create_window(config));
  }
};

// Stores one record through the command table and returns the string that `models_upsert` answers
// with, the record's id. The callers pass models without an id and use the result as
// `workspaceId`, `parentId` or `folderId` of later records.
std::string upsert(TemplateApp& app, shell::IpcClient& client, Json model) {
  return app.ok(client, "models_upsert", Json{{"model", std::move(model)}}).get<std::string>();
}

// One entry of an environment's `variables` list, with `enabled` set.
Json variable(std::string name, std::string value) {
  return Json{{"enabled", true}, {"name", std::move(name)}, {"value", std::move(value)}};
}

// The base environment defines `host` and `who`, the selected one just `host`. The template uses
// both, so one rendered text shows which value is overridden and which is inherited.
TEST(TemplateCommands, RenderTemplateUsesTheBaseAndTheSelectedEnvironment) {
  TemplateApp app;
  auto client = app.client("main_0");
  const auto workspace = upsert(app, client, {{"model", "workspace"}, {"name", "W"}});
  const auto base = upsert(app, client,
                           {{"model", "environment"},
                            {"workspaceId", workspace},
                            {"name", "Base"},
                            {"parentModel", "workspace"},
                            {"variables", {variable("host", "base.test"), variable("who", "base")}}});
  // The parent is the base environment. `who` is left out on purpose, so that it has to come from
  // the base when this environment is selected.
  const auto selected = upsert(app, client,
                               {{"model", "environment"},
                                {"workspaceId", workspace},
                                {"name", "Dev"},
                                {"parentModel", "environment"},
                                {"parentId", base},
                                {"variables", {variable("host", "dev.test")}}});

  // Merges `extra` over the common payload, so each case states just the fields in which it
  // differs.
  auto render = [&](Json extra) {
    Json payload{{"workspaceId", workspace}, {"template", "${[ host ]}/${[ who ]}"}};
    payload.update(extra);
    return app.ok(client, "cmd_render_template", payload);
  };
  EXPECT_EQ(render(Json::object()), "base.test/base");
  EXPECT_EQ(render({{"environmentId", selected}}), "dev.test/base");
  // An environment id that matches no record is not an error: the render goes on with the base
  // environment alone.
  EXPECT_EQ(render({{"environmentId", "ev_missing"}, {"purpose", "send"}}), "base.test/base");

  // A missing variable fails unless errors are ignored; a text that does not parse always fails.
  const std::string not_defined =
      R"(Render Error: Variable "nope" is not defined in active environment)";
  // `ignoreError` is absent here and false in the next case. Both must give the same error, which
  // pins the default.
  Json missing{{"workspaceId", workspace}, {"template", "a${[ nope ]}b"}};
  EXPECT_EQ(app.error(client, "cmd_render_template", missing), not_defined);
  missing["ignoreError"] = false;
  EXPECT_EQ(app.error(client, "cmd_render_template", missing), not_defined);
  // With errors ignored the missing variable renders as empty text, so `a`, nothing and `b` join
  // to `ab`.
  missing["ignoreError"] = true;
  EXPECT_EQ(app.ok(client, "cmd_render_template", missing), "ab");
  // `ignoreError` is still true in this payload, so the error that follows shows that the flag
  // covers rendering and not parsing.
  missing["template"] = "${[ b64'!!' ]}";
  EXPECT_EQ(app.error(client, "cmd_render_template", missing),
            "Render Error: Failed to decode string !!");

  // Template functions are the plugins': the test plugin's renders, an unknown one is named.
  EXPECT_EQ(app.ok(client, "cmd_render_template",
                   {{"workspaceId", workspace}, {"template", "${[ test.upper(text=host) ]}"}}),
            "BASE.TEST");
  // The comparison is exact: the ellipsis character and the space at the end belong to the
  // message.
  EXPECT_EQ(app.error(client, "cmd_render_template",
                      {{"workspaceId", workspace}, {"template", "${[ uuid.v4() ]}"}}),
            "Render Error: Template function uuid.v4(\u2026) not found ");
  // The payload is refused while its fields are read, before any rendering, so the message has no
  // `Render Error` prefix.
  EXPECT_EQ(app.error(client, "cmd_render_template", {{"template", "x"}}),
            "missing field `workspaceId`");
}

// The test stores no environment, so there is no variable to find. Text without a tag comes back
// unchanged, and with errors ignored the tag for `x` leaves nothing between the brackets.
TEST(TemplateCommands, RenderTemplateWithoutEnvironmentsKeepsPlainText) {
  TemplateApp app;
  auto client = app.client("main_0");
  const auto workspace = upsert(app, client, {{"model", "workspace"}, {"name", "Bare"}});
  EXPECT_EQ(app.ok(client, "cmd_render_template", {{"workspaceId", workspace}, {"template", "plain"}}),
            "plain");
  EXPECT_EQ(app.ok(client, "cmd_render_template",
                   {{"workspaceId", workspace}, {"template", "[${[ x ]}]"}, {"ignoreError", true}}),
            "[]");
}

// The two clients differ in their window's workspace: `main_1` shows `wk_shown`, `main_0` shows
// none. No workspace record or key is stored for `wk_shown`, and the missing key errors below
// depend on that.
TEST(TemplateCommands, TokensToStringWritesTokensBackAndGuardsSecureValues) {
  TemplateApp app;
  ASSERT_TRUE(app.open_window("main_1", "/workspaces/wk_shown/requests"));
  auto plain_window = app.client("main_0");
  auto workspace_window = app.client("main_1");

  // The payload nests the name twice: the outer `tokens` is the command's argument, the inner one
  // is the list inside it.
  auto tokens = [](Json list) { return Json{{"tokens", {{"tokens", std::move(list)}}}}; };
  // Builds the token list for the text `k=` followed by a `secure` call with one string argument.
  // Name and value are pasted into JSON text without escaping, so they must not contain quotes or
  // backslashes.
  auto secure_call = [&](std::string name, std::string value) {
    return tokens(Json::parse(R"([{"type":"raw","text":"k="},{"type":"tag","val":{"type":"fn",
        "name":"secure","args":[{"name":")" + name + R"(","value":{"type":"str","text":")" +
                              value + R"("}}]}},{"type":"eof"}])"));
  };

  // No function call: the text form, with or without the closing Eof.
  const auto plain = Json::parse(
      R"([{"type":"raw","text":"Hello "},{"type":"tag","val":{"type":"var","name":"name"}}])");
  // This list has no closing `eof` token while those from `secure_call` do, so both forms are
  // covered.
  EXPECT_EQ(app.ok(plain_window, "cmd_template_tokens_to_string", tokens(plain)),
            "Hello ${[ name ]}");

  // A "secure" value is left alone when empty, and other arguments always.
  EXPECT_EQ(app.ok(workspace_window, "cmd_template_tokens_to_string", secure_call("value", "")),
            "k=${[ secure(value='') ]}");
  EXPECT_EQ(app.ok(workspace_window, "cmd_template_tokens_to_string", secure_call("other", "pw")),
            "k=${[ secure(other='pw') ]}");
  // A clear value is never written back as it is, nor one that only looks encrypted: without a
  // key for the workspace neither can be checked or encrypted.
  for (const char* value : {"pw", "QENC_abc="}) {
    EXPECT_EQ(app.error(workspace_window, "cmd_template_tokens_to_string", secure_call("value", value)),
              "Render Error: Missing workspace encryption key");
  }
  // The same call from a window without a workspace stops one step earlier: there is no workspace
  // whose key could be looked up, so the message is about the context and not the key.
  EXPECT_EQ(app.error(plain_window, "cmd_template_tokens_to_string", secure_call("value", "pw")),
            "Render Error: workspace_id missing from plugin context");
}

TEST(FormatCommands, JsonAndGraphqlText) {
  TemplateApp app;
  auto client = app.client("main_0");
  EXPECT_EQ(app.ok(client, "cmd_format_json", {{"text", R"({"a":1})"}}), "{\n  \"a\": 1\n}");
  // Input that is not JSON is not refused by this command. It is laid out like any other text, and
  // the blank between the words is dropped.
  EXPECT_EQ(app.ok(client, "cmd_format_json", {{"text", "not json"}}), "notjson");
  EXPECT_EQ(app.error(client, "cmd_format_json", Json::object()), "missing field `text`");

  // The GraphQL layout ends with a line feed, while the JSON layout above does not.
  EXPECT_EQ(app.ok(client, "cmd_format_graphql", {{"text", "query Q{user(id:1){name}}"}}),
            "query Q {\n  user(id: 1) {\n    name\n  }\n}\n");
  // Text that does not parse comes back byte for byte.
  EXPECT_EQ(app.ok(client, "cmd_format_graphql", {{"text", "type Q {\n\ta: Int\n}"}}), "type Q {\n  a: Int\n}\n");
  // `format_graphql` itself reports an error for text it cannot parse. The command answers with
  // the input instead, so an editor's unfinished text survives a format. The empty string and a
  // type with empty braces count as unparsable too.
  for (std::string broken : {"query { user(id: ) }", "{ a ", "", "type Q {}"}) {
    EXPECT_EQ(app.ok(client, "cmd_format_graphql", {{"text", broken}}), broken);
  }
}

// Runs the command twice and compares the workspace ids, then reads in a second window what the
// first one wrote.
TEST(FormatCommands, CreateExampleWorkspaceWritesAFreshCopyEachTime) {
  TemplateApp app;
  // The watcher's window and client have to exist before the records are written, since the test
  // expects to receive the events of those writes.
  ASSERT_TRUE(app.open_window("main_1"));
  auto client = app.client("main_0");
  auto watcher = app.client("main_1");

  // A set, so the final size is 2 only if the two runs gave different ids. A repeated id would
  // leave it at 1.
  std::set<std::string> workspace_ids;
  for (int i = 0; i < 2; ++i) {
    auto result = app.ok(client, "cmd_create_example_workspace", Json::object());
    std::vector<std::string> keys;
    // Counts the answer's top-level keys. A change in the kinds of record returned shows up here.
    for (const auto& [key, value] : result.items()) keys.push_back(key);
    EXPECT_EQ(keys.size(), 6U);
    ASSERT_EQ(result["workspaces"].size(), 1U);
    EXPECT_FALSE(result["httpRequests"].empty());
    for (const auto& request : result["httpRequests"]) {
      // The requests must point to the workspace created in this run. If the ids were renewed on
      // the workspace alone, the requests would be left without their parent.
      EXPECT_EQ(request["workspaceId"], result["workspaces"][0]["id"]);
    }
    workspace_ids.insert(result["workspaces"][0]["id"].get<std::string>());
  }
  EXPECT_EQ(workspace_ids.size(), 2U);
  // An empty object is accepted as the payload above, null is not. The test leaves the wording of
  // the error open.
  EXPECT_FALSE(app.error(client, "cmd_create_example_workspace", nullptr).empty());

  // The other window hears of the new records, written by main_0.
  bool seen = false;
  // Other events and the writes of other records can arrive first, so the loop reads on until a
  // matching one is seen. The bound of 50 messages ends the test if none ever matches.
  for (int i = 0; i < 50 && !seen; ++i) {
    auto message = watcher.receive();
    ASSERT_TRUE(message) << message.error().text;
    auto event = Json::parse(*message);
    if (event.value("event", "") != "model_writes") continue;
    // One event carries a list of writes, which may mix kinds of record, so each entry is tested
    // for being one of the new workspaces.
    for (const auto& payload : event["payload"]) {
      if (payload["model"]["model"] == "workspace" &&
          workspace_ids.contains(payload["model"]["id"].get<std::string>())) {
        seen = true;
        // The source names the window whose client sent the command, not the window in which the
        // event is read.
        EXPECT_EQ(payload["updateSource"], Json::parse(R"({"type":"window","label":"main_0"})"));
      }
    }
  }
  EXPECT_TRUE(seen);
}

// Three nested levels define `host` as `base.test`, `outer.test` and `inner.test`. The value that
// comes out therefore tells which environments were in force for a record. `key` is missing at the
// inner level.
TEST(FormValues, RenderWithTheEnvironmentsOfTheirRecord) {
  TemplateApp app;
  auto client = app.client("main_0");
  const auto workspace = upsert(app, client, {{"model", "workspace"}, {"name", "W"}});
  const auto outer = upsert(app, client, {{"model", "folder"}, {"workspaceId", workspace}, {"name", "Outer"}});
  const auto inner = upsert(
      app, client,
      {{"model", "folder"}, {"workspaceId", workspace}, {"folderId", outer}, {"name", "Inner"}});
  // Stores an environment under a workspace or a folder. For the workspace's own one `parent_id`
  // is null, since `workspaceId` already names the parent.
  auto environment = [&](std::string parent_model, Json parent_id, Json variables) {
    return upsert(app, client,
                  {{"model", "environment"},
                   {"workspaceId", workspace},
                   {"name", "E"},
                   {"parentModel", std::move(parent_model)},
                   {"parentId", std::move(parent_id)},
                   {"variables", std::move(variables)}});
  };
  environment("workspace", nullptr, {variable("host", "base.test"), variable("key", "base")});
  environment("folder", outer, {variable("host", "outer.test"), variable("key", "outer")});
  environment("folder", inner, {variable("host", "inner.test")});

  auto window = app.app().get_window("main_0");
  ASSERT_TRUE(window);
  // Calls the renderer directly instead of through IPC. The blocking `get()` keeps `record` and
  // the window alive until the coroutine has finished with them.
  auto render = [&](const models::AnyModel& record, plugins::ValuesMap values,
                    templates::RenderErrorPolicy policy = templates::RenderErrorPolicy::fail) {
    return boost::asio::co_spawn(
               app.app().runtime().executor(),
               render::render_form_values(*window, record, std::nullopt, std::move(values),
                                          plugins::RenderPurpose::Preview, policy),
               boost::asio::use_future)
        .get();
  };
  using plugins::primitive;
  // One value of each primitive kind, plus an entry whose key is a template. Text and keys are
  // expected to be rendered, while the number, the boolean and the null must pass through
  // untouched.
  const plugins::ValuesMap values{{"a", primitive("${[ host ]}")},
                                  {"b", primitive(3.0)},
                                  {"c", primitive(true)},
                                  {"d", plugins::null_primitive()},
                                  {"${[ key ]}", primitive("7")}};

  // A folder's form sees its parents' environments, not its own.
  models::Folder folder;
  // A record built in memory with just its ids is enough, as the parents are found through
  // `folder_id` and `workspace_id`.
  folder.id = inner;
  folder.workspace_id = workspace;
  folder.folder_id = outer;
  auto rendered = render(folder, values);
  ASSERT_TRUE(rendered) << rendered.error().message();
  // `a` would read `inner.test` if the folder's own environment counted. The templated key becomes
  // `outer`, taken from the same parent folder.
  EXPECT_EQ(*rendered, (plugins::ValuesMap{{"a", primitive("outer.test")},
                                           {"b", primitive(3.0)},
                                           {"c", primitive(true)},
                                           {"d", plugins::null_primitive()},
                                           {"outer", primitive("7")}}));

  // For a workspace its own environment does count, unlike for the folder above: there is no level
  // over it to take values from.
  models::Workspace shown;
  shown.id = workspace;
  rendered = render(shown, {{"a", primitive("${[ host ]}")}});
  ASSERT_TRUE(rendered) << rendered.error().message();
  EXPECT_EQ(*rendered, (plugins::ValuesMap{{"a", primitive("base.test")}}));

  const plugins::ValuesMap undefined{{"a", primitive("[${[ nope ]}]")}};
  // The `empty` policy turns the undefined variable into nothing and leaves `[]`. The same input
  // with the default policy fails below.
  rendered = render(shown, undefined, templates::RenderErrorPolicy::empty);
  ASSERT_TRUE(rendered) << rendered.error().message();
  EXPECT_EQ(*rendered, (plugins::ValuesMap{{"a", primitive("[]")}}));
  rendered = render(shown, undefined);
  ASSERT_FALSE(rendered);
  EXPECT_EQ(rendered.error().message(),
            R"(Render Error: Variable "nope" is not defined in active environment)");

  // A cookie jar is not a record that the renderer can find environments for, so the call fails
  // with the model's name, although the values are the ones that rendered before.
  rendered = render(models::CookieJar{}, values);
  ASSERT_FALSE(rendered);
  EXPECT_EQ(rendered.error().message(), "Cannot resolve environments for a cookie_jar");
}

// Each case is an input and its exact layout, line feeds included. The loop also formats the
// result once more, so an expected text has to be valid input as well.
TEST(GraphqlFormat, LayoutCases) {
  struct Case {
    std::string_view input;
    std::string_view output;
  } cases[] = {
      {"{a b}", "{\n  a\n  b\n}\n"},
      {"query{ me { id, name } }", "query {\n  me {\n    id\n    name\n  }\n}\n"},
      {"query Q($id: ID!, $n: Int = 10, $l: [String!]! = [\"a\"]) { user(id: $id, first: $n) { "
       "...F } }",
       "query Q($id: ID!, $n: Int = 10, $l: [String!]! = [\"a\"]) {\n  user(id: $id, first: $n) "
       "{\n    ...F\n  }\n}\n"},
      {"fragment F on User @x { id ... on Admin { level } ... @include(if: $b) { extra } }",
       "fragment F on User @x {\n  id\n  ... on Admin {\n    level\n  }\n  ... @include(if: $b) "
       "{\n    extra\n  }\n}\n"},
      {"mutation M { a: set(input: {k: \"v\", n: null, e: RED, o: {}}) @skip(if: false) }",
       "mutation M {\n  a: set(input: { k: \"v\", n: null, e: RED, o: {} }) @skip(if: false)\n}"
       "\n"},
      {"{ a(s: \"\"\"block\n  \"text\" \"\"\") }", "{\n  a(s: \"\"\"block\n  \"text\" \"\"\")\n}\n"},
      {"# top\nquery { # inner\n  a # after a\n  b\n # last\n}\n# end",
       "# top\nquery {\n  # inner\n  a\n  # after a\n  b\n  # last\n}\n\n# end\n"},
      {"query A { a } query B { b }", "query A {\n  a\n}\n\nquery B {\n  b\n}\n"},
      {"{ search(text: \"a very long search text to go past the line\", first: 100, after: "
       "\"cursor\") { id } }",
       "{\n  search(\n    text: \"a very long search text to go past the line\"\n    first: 100\n"
       "    after: \"cursor\"\n  ) {\n    id\n  }\n}\n"},
      {"subscription S { e(f: -1.5e3) }", "subscription S {\n  e(f: -1.5e3)\n}\n"},
      {"query LongOperationName($first: Int = 10, $after: String, $filter: Filter) @live { a }",
       "query LongOperationName(\n  $first: Int = 10\n  $after: String\n  $filter: Filter\n) "
       "@live {\n  a\n}\n"},
      // The type system's documents, and block strings.
      {"type A {\n\ta: Int\n}", "type A {\n  a: Int\n}\n"},
      {"schema @a { query: Q mutation: M }", "schema @a {\n  query: Q\n  mutation: M\n}\n"},
      {"scalar Date @specifiedBy(url: \"https://example.com\")",
       "scalar Date @specifiedBy(url: \"https://example.com\")\n"},
      {"\"\"\"\n    A user.\n\n      Indented.\n    \"\"\"\ntype User implements & Node & Entity @key(fields: \"id\") {"
       "\"The id\" id: ID!, friends(first: Int = 10, after: String): [User!]! @deprecated(reason: \"no\") }",
       "\"\"\"\nA user.\n\n  Indented.\n\"\"\"\ntype User implements Node & Entity @key(fields: \"id\") {\n"
       "  \"The id\"\n  id: ID!\n  friends(first: Int = 10, after: String): [User!]! @deprecated(reason: \"no\")\n}\n"},
      // A described argument takes a line of its own, as does a list too long for one.
      {"type Q { f(\"\"\"\n\t\thow many\n\t\t\"\"\" n: Int, m: Int): Int }",
       "type Q {\n  f(\n    \"\"\"\n    how many\n    \"\"\"\n    n: Int\n    m: Int\n  ): Int\n}\n"},
      {"interface Node implements Base { field(argumentNumberOne: String, argumentNumberTwo: [Int!]): [BooleanResultOfTheField!]! }",
       "interface Node implements Base {\n  field(\n    argumentNumberOne: String\n    argumentNumberTwo: [Int!]\n"
       "  ): [BooleanResultOfTheField!]!\n}\n"},
      {"union U @d = | A | B", "union U @d = A | B\n"},
      {"union SearchResult = UserAccount | Organisation | Repository | PullRequestReview | Issue",
       "union SearchResult =\n  | UserAccount\n  | Organisation\n  | Repository\n  | PullRequestReview\n"
       "  | Issue\n"},
      {"enum Color @d { \"warm\" RED, GREEN @deprecated }", "enum Color @d {\n  \"warm\"\n  RED\n  GREEN @deprecated\n}\n"},
      {"input In { a: Int = 1, b: [String!] = [\"x\"] @d, c: In = { a: 2 } }",
       "input In {\n  a: Int = 1\n  b: [String!] = [\"x\"] @d\n  c: In = { a: 2 }\n}\n"},
      {"directive @cache(ttl: Int = 60) repeatable on | FIELD_DEFINITION | OBJECT",
       "directive @cache(ttl: Int = 60) repeatable on FIELD_DEFINITION | OBJECT\n"},
      {"extend schema @a extend scalar S @d extend type A implements B extend interface I { b: Int } "
       "extend union U = C extend enum E { D } extend input In @d",
       "extend schema @a\n\nextend scalar S @d\n\nextend type A implements B\n\nextend interface I {\n  b: Int\n}\n\n"
       "extend union U = C\n\nextend enum E {\n  D\n}\n\nextend input In @d\n"},
      {"type Query { me: User } # the root\nquery { me { id } }",
       "type Query {\n  me: User\n}\n\n# the root\nquery {\n  me {\n    id\n  }\n}\n"},
      // Every line break of a block string is a line feed, CR LF and a lone CR alike.
      {"type A {\r\n  \"\"\"\r\n  Line one\r\r\n  Line two\r\n  \"\"\"\r\n  a: Int\r\n}\r\n",
       "type A {\n  \"\"\"\n  Line one\n\n  Line two\n  \"\"\"\n  a: Int\n}\n"},
      {"{ a(s: \"\"\"x\r\ny\rz\"\"\") }", "{\n  a(s: \"\"\"x\ny\nz\"\"\")\n}\n"},
  };
  for (const auto& c : cases) {
    auto formatted = format_graphql(c.input);
    // Records the failure and moves on, so that one bad case neither hides the rest nor leads to
    // reading a missing result.
    if (!formatted) {
      ADD_FAILURE() << "not formatted: " << c.input;
      continue;
    }
    EXPECT_EQ(*formatted, c.output) << c.input;
    // The layout is a fixed point.
    EXPECT_EQ(format_graphql(*formatted), *formatted) << c.input;
  }
  // Each text breaks a rule of the grammar, not merely of style. Examples are `01` with its
  // leading zero, `$w` as a default value, where a constant is required, and a fragment that is
  // named `on`.
  for (std::string_view broken :
       {"{", "{}", "query Q() { a }", "{ a(x: $v) ", "query ($v: Int = $w) { a }", "{ a(b: 01) }",
        "{ a(s: \"open) }", "{ a(s: \"\\q\") }", "fragment on on T { a }", "{ ..F }", "{ a } }",
        "{ a(b: 1.) }", "{ a(b: 1x) }",
        "type A {}", "schema {}", "schema { other: Q }", "extend type A", "extend scalar S", "extend schema",
        "enum E { true }", "directive @d on NOWHERE", "directive @d(a: Int)", "extend directive @d on FIELD",
        "\"described\" query { a }", "\"described\" extend type A @d", "type A { a(x: Int = $v): Int }",
        "type A @d(x: $v)", "union U =", "type A implements { a: Int }", "input I { a }"}) {
    EXPECT_FALSE(format_graphql(broken)) << broken;
  }
  // Deep nesting is refused rather than followed down the stack.
  EXPECT_TRUE(format_graphql("{ a(l: " + std::string(100, '[') + std::string(100, ']') + ") }"));
  // This text is also unclosed, so an error is due in any case. What matters is that the call
  // returns instead of exhausting the stack; the closed list of 100 levels above must still be
  // accepted.
  EXPECT_FALSE(format_graphql("{ a(l: " + std::string(100000, '[') + ") }"));
  // The same with nested selection sets, a different rule of the grammar from nested list values.
  EXPECT_FALSE(format_graphql(std::string(100000, '{')));
}

}  // namespace
}  // namespace quib::app_client
