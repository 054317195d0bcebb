// The `quib` program as a process: start-up on a fresh data directory, `quib call` against the
// running copy and without one, the hand-over of a second start, a clean stop on SIGTERM, and the
// command line's forms (usage errors, JSON arguments from standard input and files, the caller's
// working directory, windows, in-process calls side by side). `quib help`, `listen`, `grpc` and
// `ws` have files of their own (program_*_test.cpp).
#include <sys/resource.h>

#include <sstream>

#include "program_test.hpp"
#include "support/test_pki.hpp"

namespace quib::app_client::program_test {
namespace {

TEST_F(ProgramTest, RunsOnAFreshDirectoryAnswersCallsTakesHandOversAndStopsCleanly) {
  auto info = start_app();
  ASSERT_TRUE(info) << read_file(dir_ / "app.out") << read_file(dir_ / "app.err");
  EXPECT_TRUE(fs::exists(data_dir() / "db.sqlite"));
  EXPECT_TRUE(fs::exists(data_dir() / "blobs.sqlite"));
  struct stat mode{};
  ASSERT_EQ(::stat((data_dir() / "ipc.json").c_str(), &mode), 0);
  EXPECT_EQ(mode.st_mode & 0777, 0600u);

  auto settings = run({"call", "models_get_settings", "{}"});
  EXPECT_EQ(settings.code, 0) << settings.err;
  EXPECT_EQ(Json::parse(settings.out)["id"], "default");
  // An unknown command is a usage error, with the names it may have meant.
  auto unknown = run({"call", "nope"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_EQ(unknown.err, "quib: no command named 'nope' (`quib help` lists them)\n");
  auto misspelt = run({"call", "models_upsrt", "{}"});
  EXPECT_EQ(misspelt.code, 2);
  EXPECT_EQ(misspelt.err, "quib: no command named 'models_upsrt'; did you mean models_upsert?\n");
  // A word that is neither a form nor a link is a usage error here too, not a hand-over.
  auto typo = run({"versoin"});
  EXPECT_EQ(typo.code, 2);
  EXPECT_TRUE(typo.err.starts_with("quib: 'versoin' is neither a command nor a quib: link; did you mean version?\n"))
      << typo.err;

  // A second start hands its link to the running copy, whose windows hear it.
  auto client = shell::IpcClient::connect(info->port, {info->token, "main_0", "", 60s});
  ASSERT_TRUE(client) << client.error().text;
  auto second = run({"quib://import-data?url=x"});
  EXPECT_EQ(second.code, 0) << second.err;
  bool delivered = false;
  for (int i = 0; i < 50 && !delivered; ++i) {
    auto message = client->receive();
    ASSERT_TRUE(message) << message.error().text;
    auto event = Json::parse(*message);
    delivered = event.value("event", "") == "deep-link://new-url" &&
                event["payload"] == Json::parse(R"(["quib://import-data?url=x"])");
  }
  EXPECT_TRUE(delivered);
  EXPECT_EQ(::kill(running_, 0), 0) << "the running copy is still there";
  client->close();

  EXPECT_EQ(stop_app(), 0);
  EXPECT_FALSE(fs::exists(data_dir() / "ipc.json"));
  std::string log = read_file(dir_ / "app.out");
  for (const char* line : {"Initializing app database", "Initializing blobs database",
                           "IPC server listening on 127.0.0.1:", "quib call", "Stopped"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // The ready banner comes after the migrations' lines, names the data directory and, since it
  // is not the default one, the line another shell needs.
  const auto banner = log.find("Quib is ready. Data directory: " + data_dir().string() + "\n");
  ASSERT_NE(banner, std::string::npos) << log;
  EXPECT_GT(banner, log.rfind("migration"));
  EXPECT_NE(log.find("  export QUIB_DATA_DIR=" + data_dir().string() + "\n", banner), std::string::npos)
      << log;
  EXPECT_EQ(log.find(info->token), std::string::npos) << "the token is never logged";
}

// Peers can hold many sends open at once, each with its socket: the copy takes the whole
// open-file limit it is allowed, not a desktop session's soft 1,024.
TEST_F(ProgramTest, TheCopyTakesTheOpenFileLimitItIsAllowed) {
  rlimit ours{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
  if (ours.rlim_max < 512 || ours.rlim_max == RLIM_INFINITY) GTEST_SKIP() << "the hard limit is " << ours.rlim_max;
  rlimit lowered = ours;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const bool started = static_cast<bool>(start_app());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &ours), 0);
  ASSERT_TRUE(started) << read_file(dir_ / "app.out") << read_file(dir_ / "app.err");
  std::istringstream limits(read_file(fs::path("/proc") / std::to_string(running_) / "limits"));
  std::string soft;
  std::string hard;
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string_view("Max open files").size()));
    fields >> soft >> hard;
  }
  EXPECT_EQ(soft, std::to_string(ours.rlim_max));
  EXPECT_EQ(hard, std::to_string(ours.rlim_max));
  EXPECT_EQ(stop_app(), 0);
}

TEST_F(ProgramTest, CallsRunInProcessWithoutARunningCopy) {
  auto settings = run({"call", "models_get_settings", "{}"});
  ASSERT_EQ(settings.code, 0) << settings.err;
  EXPECT_EQ(Json::parse(settings.out)["model"], "settings");
  EXPECT_TRUE(fs::exists(data_dir() / "db.sqlite"));

  // The note says which directory the call used.
  EXPECT_EQ(settings.err,
            "quib: no running copy: ran in-process on data directory " + data_dir().string() + "\n");
  // A command that needs the plugins starts their runtime itself.
  auto plugins = run({"call", "cmd_plugin_init_errors", "{}"});
  ASSERT_EQ(plugins.code, 0) << plugins.err;
  EXPECT_EQ(Json::parse(plugins.out), Json::array());

  auto bad = run({"call", "models_get_settings", "null"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_TRUE(bad.err.ends_with("\nquib: invalid type: null, expected struct ModelsGetSettingsReq\n")) << bad.err;
  auto not_json = run({"call", "models_get_settings", "{"});
  EXPECT_EQ(not_json.code, 2);
  // A reply that cannot be written (a full disk) fails the call.
  Options full_disk;
  full_disk.program = "/bin/sh";
  auto unwritten = run({"-c", "exec \"$0\" call models_get_settings '{}' > /dev/full", QUIB_PROGRAM}, full_disk);
  EXPECT_EQ(unwritten.code, 1);
  EXPECT_NE(unwritten.err.find("quib: cannot write the reply: No space left on device"), std::string::npos)
      << unwritten.err;

  auto version = run({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "quib 2026.9.1\n");
  auto help = run({"--help"});
  EXPECT_EQ(help.code, 0);
  const std::string here = "(here: " + data_dir().string() + ")";
  for (const std::string& text :
       {std::string("quib call [--window LABEL | --workspace ID] [--fail] COMMAND [JSON | - | @FILE]"), std::string("--version"),
        std::string("models_get_settings"), std::string("models_upsert"),
        std::string("send HTTP requests"), std::string("Exit status: 0 success; 1 the command failed"),
        here}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << text << "\n" << help.out;
  }
}

TEST_F(ProgramTest, ADatabaseThatCannotBeOpenedStopsTheStart) {
  fs::create_directories(data_dir());
  std::ofstream(data_dir() / "db.sqlite") << "this is not a database, and it is long enough to be read";
  running_ = spawn({}, "app");
  int status = 0;
  ::waitpid(running_, &status, 0);
  running_ = 0;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0);
  std::string err = read_file(dir_ / "app.err");
  EXPECT_TRUE(err.starts_with("Quib: ")) << err;
  EXPECT_NE(err.find("not a database"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(data_dir() / "ipc.json"));
}

// Secrets in a request's URL (a password, query values) reach neither the log file nor the
// program's output when its send fails, through a running copy and in-process, stored or unsaved.
// (A command's answer is the caller's own data: the record it returns keeps the URL.)
TEST_F(ProgramTest, AFailingSendLogsNoSecretOfItsUrl) {
  const std::string urls[] = {"http://user:SECRET@127.0.0.1:1/?token=SECRET2",
                              "http://user:SECRET@exa mple.com/?token=SECRET2"};
  std::string logged;
  auto call = [&](const std::string& command, const std::string& args) { logged += run({"call", command, args}).err; };
  ASSERT_TRUE(start_app()) << read_file(dir_ / "app.out") << read_file(dir_ / "app.err");
  call("models_upsert", R"({"model":{"model":"workspace","id":"wk_s","name":"W"}})");
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < std::size(urls); ++i) {
      const std::string id = "rq_s" + std::to_string(i);
      const Json request = {{"model", "http_request"}, {"id", id}, {"workspaceId", "wk_s"}, {"url", urls[i]}};
      call("models_upsert", Json{{"model", request}}.dump());
      call("cmd_send_http_request", Json{{"requestId", id}}.dump());
      call("cmd_send_ephemeral_request", Json{{"request", request}}.dump());
    }
    if (round == 0) {
      EXPECT_EQ(stop_app(), 0);  // the second round runs in-process
    }
  }
  logged += read_file(dir_ / "app.out") + read_file(dir_ / "app.err");
  int logs = 0;
  for (const auto& entry : fs::recursive_directory_iterator(data_dir() / "logs")) {
    if (!entry.is_regular_file()) continue;
    ++logs;
    logged += read_file(entry.path());
  }
  EXPECT_GE(logs, 1);
  EXPECT_NE(logged.find("invalid URL http://user:***@exa mple.com/?token=***"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("SECRET"), std::string::npos) << logged;
}

TEST_F(ProgramTest, UnknownFormsAreUsageErrorsThatNameTheKnownForms) {
  const std::vector<std::vector<std::string>> cases = {
      {"versoin"}, {"--nope"}, {"call"}, {"call", "models_get_settings", "{}", "extra"},
      {"call", "--window"}, {"call", "--bogus", "models_get_settings"}, {"help", "a", "b"},
      {"--version", "x"}, {"quib://ok", "not-a-link"},
      {"call", "--window", "main_0", "--workspace", "wk_a", "models_get_settings"},
      {"emit"}, {"emit", "e", "{}", "extra"}, {"emit", "--window", "main_0", "e"},
      {"listen", "--timeout", "0"}, {"listen", "--timeout", "soon"}, {"listen", "--until"},
      {"stream"}, {"stream", "gc_a", "messages.txt"}, {"help", "models_upsert", "http_request"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front());
    auto result = run(args);
    EXPECT_EQ(result.code, 2);
    EXPECT_TRUE(result.out.empty()) << result.out;
    EXPECT_TRUE(result.err.starts_with("quib: ")) << result.err;
    EXPECT_NE(result.err.find("quib call [--window LABEL | --workspace ID] [--fail] COMMAND [JSON | - | @FILE]"),
              std::string::npos) << result.err;
  }
  // None of them started anything.
  EXPECT_FALSE(fs::exists(data_dir() / "db.sqlite"));
  EXPECT_EQ(run({"version"}).out, "quib 2026.9.1\n");
}

// A body of `size` bytes in a request record, sent as a JSON argument through standard input and
// through a file, is stored and read back whole, with and without a running copy.
TEST_F(ProgramTest, LargeArgumentsComeFromStandardInputOrAFile) {
  const std::string big(1 << 20, 'b');
  auto upsert = [&](std::string id) {
    return Json{{"model", {{"model", "http_request"}, {"id", id}, {"workspaceId", "wk_big"},
                           {"body", {{"text", big}}}}}}
        .dump();
  };
  std::ofstream(dir_ / "one.json") << upsert("rq_stdin_alone");
  std::ofstream(dir_ / "two.json") << upsert("rq_file_alone");
  std::ofstream(dir_ / "three.json") << upsert("rq_stdin_running");
  std::ofstream(dir_ / "four.json") << upsert("rq_file_running");
  std::ofstream(dir_ / "five.json") << upsert("rq_at_dash_running");
  ASSERT_EQ(run({"call", "models_upsert", R"({"model":{"model":"workspace","id":"wk_big","name":"Big"}})"}).code, 0);

  auto stored = [&](const Result& listing, const std::string& id) {
    // The listing's text may come wrapped in a JSON string.
    Json records = Json::parse(listing.out);
    if (records.is_string()) records = Json::parse(records.get<std::string>());
    for (const auto& record : records) {
      if (record.value("id", "") == id) return record["body"].value("text", "") == big;
    }
    return false;
  };
  auto list = [&] { return run({"call", "models_workspace_models", R"({"workspaceId":"wk_big"})"}); };

  EXPECT_EQ(run({"call", "models_upsert", "-"}, reading(dir_ / "one.json")).code, 0);
  // No argument and standard input is not a terminal: it is read.
  EXPECT_EQ(run({"call", "models_upsert"}, reading(dir_ / "one.json")).code, 0);
  auto from_file = run({"call", "models_upsert", "@" + (dir_ / "two.json").string()});
  EXPECT_EQ(from_file.code, 0) << from_file.err;
  auto alone = list();
  ASSERT_EQ(alone.code, 0) << alone.err;
  EXPECT_TRUE(stored(alone, "rq_stdin_alone"));
  EXPECT_TRUE(stored(alone, "rq_file_alone"));

  ASSERT_TRUE(start_app()) << read_file(dir_ / "app.out") << read_file(dir_ / "app.err");
  EXPECT_EQ(run({"call", "models_upsert", "-"}, reading(dir_ / "three.json")).code, 0);
  // `@-` is standard input too, as curl reads it.
  EXPECT_EQ(run({"call", "models_upsert", "@-"}, reading(dir_ / "five.json")).code, 0);
  auto running_file = run({"call", "models_upsert", "@" + (dir_ / "four.json").string()});
  EXPECT_EQ(running_file.code, 0) << running_file.err;
  auto running = list();
  ASSERT_EQ(running.code, 0) << running.err;
  EXPECT_TRUE(running.err.empty()) << "a running copy answered: " << running.err;
  for (const char* id :
       {"rq_stdin_alone", "rq_file_alone", "rq_stdin_running", "rq_file_running", "rq_at_dash_running"}) {
    EXPECT_TRUE(stored(running, id)) << id;
  }

  auto missing = run({"call", "models_upsert", "@" + (dir_ / "missing.json").string()});
  EXPECT_EQ(missing.code, 2);
  EXPECT_NE(missing.err.find("cannot read " + (dir_ / "missing.json").string()), std::string::npos)
      << missing.err;
  EXPECT_EQ(stop_app(), 0);
}

TEST_F(ProgramTest, AMalformedArgumentGivesItsPositionAndAShortExcerpt) {
  struct Case {
    std::string text;
    std::string position;
    std::string excerpt;
  };
  const std::string padding(100'000, 'p');
  const std::vector<Case> cases = {
      {R"({"a": 1 "b": 2})", "expected `,` or `}` at line 1 column 9", "  {\"a\": 1 \"b\": 2}\n          ^\n"},
      {"{\n  \"a\": [1,\n  2,,\n]}", "expected value at line 3 column 5", "    2,,\n      ^\n"},
      {R"({"long": ")" + padding + R"(", "x": tru})", "expected ident at line 1 column 100022",
       "  ..." + padding.substr(0, 19) + R"(", "x": tru})" + "\n" + std::string(35, ' ') + "^\n"},
      {"[" + padding, "at line 1 column 2", "  [ppppp"},
  };
  // Read in-process by the whole program, then checked by the front for a running copy: the
  // same message either way. A name no table knows comes second, as the front has always had it.
  auto check_all = [&](std::string_view mode) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(mode) + ": " + c.text.substr(0, 40));
      for (const char* command : {"models_upsert", "models_upsret"}) {
        auto result = run({"call", command, c.text});
        EXPECT_EQ(result.code, 2);
        EXPECT_NE(result.err.find(c.position), std::string::npos) << result.err;
        EXPECT_NE(result.err.find(c.excerpt), std::string::npos) << result.err;
        EXPECT_LT(result.err.size(), 300u) << "never the whole argument";
      }
    }
  };
  check_all("alone");
  ASSERT_TRUE(start_app()) << read_file(dir_ / "app.out") << read_file(dir_ / "app.err");
  check_all("running");
  EXPECT_EQ(stop_app(), 0);
}

// The caller's working directory travels with the call: a relative path lands beside the caller
// whether the command runs in-process or in a copy started elsewhere.
TEST_F(ProgramTest, RelativePathsLandInTheCallersDirectory) {
  http::test_support::Server server([](const http::test_support::Request&) {
    return http::test_support::reply("saved body");
  });
  for (const char* sub : {"caller_a", "caller_b", "copy"}) fs::create_directories(dir_ / sub);
  ASSERT_EQ(run({"call", "models_upsert", R"({"model":{"model":"workspace","id":"wk_rel","name":"R"}})"}).code, 0);
  ASSERT_EQ(run({"call", "models_upsert", Json{{"model", {{"model", "http_request"}, {"id", "rq_rel"},
                                                             {"workspaceId", "wk_rel"},
                                                             {"url", server.url("/")}}}}.dump()})
                .code,
            0);
  auto sent = run({"call", "cmd_send_http_request", R"({"requestId":"rq_rel"})"});
  ASSERT_EQ(sent.code, 0) << sent.err;
  const std::string save =
      Json{{"responseId", Json::parse(sent.out)["id"]}, {"filepath", "out/saved.txt"}}.dump();
  fs::create_directories(dir_ / "caller_a/out");
  fs::create_directories(dir_ / "caller_b/out");

  auto alone = run({"call", "cmd_save_response", save}, in_directory(dir_ / "caller_a"));
  EXPECT_EQ(alone.code, 0) << alone.err;
  EXPECT_EQ(read_file(dir_ / "caller_a/out/saved.txt"), "saved body");

  // The copy runs in another directory, with a relative data directory made absolute.
  ASSERT_TRUE(start_app(in_directory(dir_, "data")))
      << read_file(dir_ / "app.out") << read_file(dir_ / "app.err");
  auto running = run({"call", "cmd_save_response", save}, in_directory(dir_ / "caller_b"));
  EXPECT_EQ(running.code, 0) << running.err;
  EXPECT_TRUE(running.err.empty()) << "a running copy answered: " << running.err;
  EXPECT_EQ(read_file(dir_ / "caller_b/out/saved.txt"), "saved body");
  EXPECT_FALSE(fs::exists(dir_ / "out/saved.txt"));

  // A path stored in a record is read by the copy, from where it started: a relative one is
  // warned of when it is stored and sent, and the send's error says where it was looked for.
  std::ofstream(dir_ / "caller_b/only-here.txt") << "here";
  const Json binary = {{"model", "http_request"}, {"id", "rq_file"}, {"workspaceId", "wk_rel"},
                       {"method", "POST"}, {"url", server.url("/")}, {"bodyType", "binary"},
                       {"body", {{"filePath", "only-here.txt"}}}};
  const std::string warning =
      "quib: warning: `filePath` in the body of http_request is the relative path only-here.txt: the running copy "
      "reads it from the directory it started in, not the caller's; store an absolute path\n";
  auto stored = run({"call", "models_upsert", Json{{"model", binary}}.dump()}, in_directory(dir_ / "caller_b"));
  EXPECT_EQ(stored.code, 0) << stored.err;
  EXPECT_EQ(stored.err, warning);
  auto file_sent = run({"call", "cmd_send_http_request", R"({"requestId":"rq_file"})"}, in_directory(dir_ / "caller_b"));
  EXPECT_EQ(file_sent.code, 1);
  EXPECT_TRUE(file_sent.err.starts_with(warning)) << file_sent.err;
  EXPECT_NE(file_sent.err.find("No such file or directory: only-here.txt (looked for as " +
                               (dir_ / "only-here.txt").string() + ": "),
            std::string::npos)
      << file_sent.err;
  // A curl line's files are read by the copy too: one it cannot read is said to the caller,
  // with where it was looked for.
  std::ofstream(dir_ / "caller_b/body.json") << "{}";
  for (const std::string option : {"-d @body.json", "-F f=@body.json"}) {
    SCOPED_TRACE(option);
    const Json line = {{"command", "curl " + option + " " + server.url("/")}, {"workspaceId", "wk_rel"}};
    auto made = run({"call", "cmd_curl_to_request", line.dump()}, in_directory(dir_ / "caller_b"));
    EXPECT_EQ(made.code, 0) << made.err;
    EXPECT_TRUE(made.err.starts_with("quib: warning: curl line: body.json cannot be read (")) << made.err;
    EXPECT_NE(made.err.find("): ENOENT (looked for as " + (dir_ / "body.json").string() + ", from the directory the "
                            "running copy started in: give an absolute path)\n"),
              std::string::npos)
        << made.err;
  }
  EXPECT_EQ(stop_app(), 0);
}

// A transport error the command line can help with is followed by what to do: braces that are
// text here, a certificate no root signs.
TEST_F(ProgramTest, TransportErrorsSayWhatToDo) {
  http::test_support::Server tls([](const http::test_support::Request&) { return http::test_support::reply("ok"); },
                                 http::test_support::TlsSetup{tls::test_support::test_pki().self_signed_cert.string(),
                                                              tls::test_support::test_pki().self_signed_key.string(), ""});
  ASSERT_EQ(run({"call", "models_upsert", R"({"model":{"model":"workspace","id":"wk_t","name":"T"}})"}).code, 0);
  const std::pair<std::string, std::string> cases[] = {
      {"{{base}}/headers", "quib: `{{ }}` is not a template here: write `${[ base ]}` for the variable\n"},
      {tls.url("/"),
       "quib: to trust a private CA, start the running copy with SSL_CERT_FILE=/path/to/ca.pem in its environment "
       "(no setting holds a CA); or send without validating, with "
       "`\"settingValidateCertificates\":{\"enabled\":true,\"value\":false}` on the request (or its folder), or "
       "`\"settingValidateCertificates\":false` on its workspace\n"},
  };
  for (const auto& [url, hint] : cases) {
    SCOPED_TRACE(url);
    const Json request = {{"model", "http_request"}, {"id", "rq_t"}, {"workspaceId", "wk_t"}, {"url", url}};
    ASSERT_EQ(run({"call", "models_upsert", Json{{"model", request}}.dump()}).code, 0);
    auto sent = run({"call", "cmd_send_http_request", R"({"requestId":"rq_t"})"});
    EXPECT_EQ(sent.code, 1);
    EXPECT_TRUE(sent.err.ends_with(hint)) << sent.err;
  }
  // The members a hint or a page gives, tried as written on the record it names (a workspace's
  // setting is a plain boolean): each stores, and the send then goes.
  const std::string readme = read_file(fs::path(QUIB_SOURCE_DIR) / "README.md");
  const std::pair<std::string, std::string> members[] = {
      {"`\"settingValidateCertificates\":{\"enabled\":true,\"value\":false}` on the request", "http_request"},
      {"`\"settingValidateCertificates\":false` on its workspace", "workspace"},
  };
  for (const auto& [given, model] : members) {
    SCOPED_TRACE(given);
    EXPECT_NE(cases[1].second.find(given), std::string::npos) << "the hint gives another form";
    const std::string member = given.substr(1, given.find('`', 1) - 1);
    EXPECT_NE(readme.find("`" + member + "`"), std::string::npos) << "the README's curl section gives another form";
    Json workspace = {{"model", "workspace"}, {"id", "wk_t"}, {"name", "T"}};
    Json request = {{"model", "http_request"}, {"id", "rq_t"}, {"workspaceId", "wk_t"}, {"url", tls.url("/")}};
    (model == "workspace" ? workspace : request).update(Json::parse("{" + member + "}"));
    for (const Json& record : {workspace, request}) {
      auto stored = run({"call", "models_upsert", Json{{"model", record}}.dump()});
      ASSERT_EQ(stored.code, 0) << stored.err;
    }
    auto sent = run({"call", "cmd_send_http_request", R"({"requestId":"rq_t"})"});
    EXPECT_EQ(sent.code, 0) << sent.err;
    EXPECT_EQ(Json::parse(sent.out).value("status", 0), 200) << sent.out;
  }
}

// The slips a new user makes at the front door, each said in words that name what to change:
// a type of authentication no plugin provides (stored, then sent), a folder that is not there,
// the proxy's members and the list's JSON text in help, a form's name mistyped, a port that is
// no number (HTTP and WebSocket alike), a stray `]` in a JSONPath, `{{ }}` in a URL's query, and
// a plaintext call to a TLS server.
TEST_F(ProgramTest, TheFrontDoorsSlipsAreWorded) {
  http::test_support::Server echo([](const http::test_support::Request&) {
    return http::test_support::reply(R"({"headers":{"a":1}})", 200, {{"Content-Type", "application/json"}});
  });
  const auto& pki = tls::test_support::test_pki();
  grpc::test_support::TestServer tls_only({"--tls", pki.self_signed_cert.string(), pki.self_signed_key.string()});
  ASSERT_TRUE(start_app()) << read_file(dir_ / "app.out") << read_file(dir_ / "app.err");
  auto store = [&](Json record) {
    auto stored = run({"call", "models_upsert", Json{{"model", std::move(record)}}.dump()});
    ASSERT_EQ(stored.code, 0) << stored.err;
  };
  store({{"model", "workspace"}, {"id", "wk_s"}, {"name", "S"}});
  store({{"model", "environment"}, {"id", "ev_s"}, {"workspaceId", "wk_s"}, {"name", "Base"},
         {"parentModel", "workspace"}, {"variables", {{{"name", "token"}, {"value", "s3cret"}}}}});
  store({{"model", "http_request"}, {"id", "rq_json"}, {"workspaceId", "wk_s"}, {"url", echo.url("/")}});
  store({{"model", "http_request"}, {"id", "rq_port"}, {"workspaceId", "wk_s"}, {"url", "http://127.0.0.1:8080:80/"}});
  store({{"model", "http_request"}, {"id", "rq_braces"}, {"workspaceId", "wk_s"},
         {"url", echo.url("/echo?x={{token}}")}});
  store({{"model", "websocket_request"}, {"id", "wr_port"}, {"workspaceId", "wk_s"},
         {"url", "wss://127.0.0.1:99999/"}});
  store({{"model", "grpc_request"}, {"id", "gr_tls"}, {"workspaceId", "wk_s"},
         {"url", "http://127.0.0.1:" + std::to_string(tls_only.port())}, {"service", "quib.test.Echo"},
         {"method", "Say"}, {"message", "{}"}});
  auto sent = run({"call", "cmd_send_http_request", R"({"requestId":"rq_json"})"});
  ASSERT_EQ(sent.code, 0) << sent.err;
  const std::string response = Json::parse(sent.out)["id"];
  const fs::path nowhere = dir_ / "no" / "out.json";
  const std::string proto = std::string(QUIB_GRPC_TEST_PROTO_DIR) + "/grpctest/echo.proto";
  const Json digest = {{"model", {{"model", "http_request"}, {"id", "rq_auth"}, {"workspaceId", "wk_s"},
                                  {"url", echo.url("/")}, {"authenticationType", "digest"}}}};
  const std::string no_digest =
      "Auth plugin not found: digest. The authentication types the plugins provide are basic and bearer";
  const std::string may_speak_tls =
      "quib: the server may speak TLS: if so, write the request's `url` with https:// (http://, or no scheme, "
      "calls it in plaintext)\n";
  struct Case {
    std::vector<std::string> args;
    std::string said;  // a part of standard error, or of standard output where `on_out`
    bool on_out = false;
  };
  const std::vector<Case> cases = {
      {{"call", "models_upsert", digest.dump()},
       "quib: warning: http_request's `authenticationType` \"digest\" fails each of its sends: " + no_digest + "\n"},
      {{"call", "cmd_send_http_request", R"({"requestId":"rq_auth"})"}, no_digest + "\n"},
      {{"call", "cmd_save_response", Json{{"responseId", response}, {"filepath", nowhere.string()}}.dump()},
       "No such file or directory. Could not write " + nowhere.string() + ": the folder " +
           nowhere.parent_path().string() + " does not exist\n"},
      {{"help", "settings"}, "ProxySettingAuth (in `auth`):\n  user      string; required\n", true},
      {{"help", "settings"}, "\n  bypass    string; default \"\"\n", true},
      {{"help", "models_workspace_models"}, "Read the list with jq -r .", true},
      {{"cal"}, "quib: 'cal' is neither a command nor a quib: link; did you mean call?\n"},
      {{"call", "cmd_send_http_request", R"({"requestId":"rq_port"})"},
       "invalid URL http://127.0.0.1:8080:80/: its port 8080:80 is not a number from 1 to 65535\n"},
      {{"ws", "wr_port"},
       "Failed to parse URL wss://127.0.0.1:99999/: its port 99999 is not a number from 1 to 65535\n"},
      {{"call", "cmd_http_response_body", Json{{"responseId", response}, {"filter", "$.headers]"}}.dump()},
       "Invalid JSONPath expression: the `]` at character 9 closes nothing", true},
      {{"call", "cmd_send_http_request", R"({"requestId":"rq_braces"})"},
       "quib: warning: the `url` of http_request sends `{{token}}` as written, not the variable `token`: `{{ }}` is "
       "not a template here, write `${[ token ]}`\n"},
      {{"grpc", "--proto", proto, "gr_tls"}, may_speak_tls},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto said = run(c.args);
    EXPECT_NE((c.on_out ? said.out : said.err).find(c.said), std::string::npos) << said.out << said.err;
  }
  // The proxy's example stores as help gives it.
  const std::string help = run({"help", "settings"}).out;
  const auto example = help.find("  {\"proxy\":");
  ASSERT_NE(example, std::string::npos) << help;
  Json settings = Json::parse(help.substr(example, help.find('\n', example) - example));
  settings.update({{"model", "settings"}, {"id", "default"}});
  store(settings);
  const Json stored = Json::parse(run({"call", "models_get_settings", "{}"}).out);
  EXPECT_EQ(stored["proxy"]["bypass"], "localhost,.internal.example");
  EXPECT_EQ(stop_app(), 0);
}

// A URL that cannot be sent says what is wrong with it, as the send's error and the record's.
TEST_F(ProgramTest, UrlMistakesAreNamed) {
  ASSERT_EQ(run({"call", "models_upsert", R"({"model":{"model":"workspace","id":"wk_u","name":"U"}})"}).code, 0);
  const std::pair<std::string, std::string> cases[] = {
      {"htp://127.0.0.1:9/", "invalid URL htp://127.0.0.1:9/: its scheme \"htp\" is not http:// or https://"},
      {"ftp://127.0.0.1:9/", "its scheme \"ftp\" is not http:// or https://"},
      {"http://127.0.0.1:99999/", "its port 99999 is not a number from 1 to 65535"},
      {"http://[::1/", "the [ of its IPv6 host is not closed"},
      {"http://127.0.0.1:9/a b", "it holds a space: write it %20"},
      {"", "invalid URL: it is empty"},
  };
  for (const auto& [url, said] : cases) {
    SCOPED_TRACE(url);
    const Json request = {{"model", "http_request"}, {"id", "rq_u"}, {"workspaceId", "wk_u"}, {"url", url}};
    ASSERT_EQ(run({"call", "models_upsert", Json{{"model", request}}.dump()}).code, 0);
    auto sent = run({"call", "cmd_send_http_request", R"({"requestId":"rq_u"})"});
    EXPECT_EQ(sent.code, 1);
    EXPECT_NE(sent.err.find(said), std::string::npos) << sent.err;
    EXPECT_TRUE(sent.err.starts_with("quib: ")) << sent.err;
  }
}

// A gRPC or WebSocket address whose scheme is of another kind is refused naming it, in a send's
// words, not dialled as a host named after the scheme ("http://grpc://...", "ws://http://...").
TEST_F(ProgramTest, SchemesOfAnotherKindAreNamed) {
  ASSERT_TRUE(start_app()) << read_file(dir_ / "app.out") << read_file(dir_ / "app.err");
  ASSERT_EQ(run({"call", "models_upsert", R"({"model":{"model":"workspace","id":"wk_s","name":"S"}})"}).code, 0);
  struct Case {
    std::string model;
    std::string url;
    std::string said;
  };
  const Case cases[] = {
      {"grpc_request", "grpc://127.0.0.1:9", R"(its scheme "grpc" is not http:// or https://)"},
      {"grpc_request", "grpcs://127.0.0.1:9", R"(its scheme "grpcs" is not http:// or https://)"},
      {"grpc_request", "ws://127.0.0.1:9", R"(its scheme "ws" is not http:// or https://)"},
      {"grpc_request", "HTTP://127.0.0.1:9", R"(its scheme "HTTP" is not http:// or https://)"},
      {"websocket_request", "http://127.0.0.1:9/", R"(its scheme "http" is not ws:// or wss://)"},
      {"websocket_request", "https://127.0.0.1:9/", R"(its scheme "https" is not ws:// or wss://)"},
      {"websocket_request", "WSS://127.0.0.1:9/", R"(its scheme "WSS" is not ws:// or wss://)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const bool grpc = c.model == "grpc_request";
    const std::string id = grpc ? "gr_s" : "wr_s";
    const Json request = {{"model", c.model}, {"id", id}, {"workspaceId", "wk_s"}, {"url", c.url}};
    ASSERT_EQ(run({"call", "models_upsert", Json{{"model", request}}.dump()}).code, 0);
    if (grpc) {
      auto reflected = run({"call", "cmd_grpc_reflect", Json{{"requestId", id}, {"protoFiles", Json::array()}}.dump()});
      EXPECT_EQ(reflected.code, 1);
      EXPECT_TRUE(reflected.err.starts_with("quib: GRPC error: Failed to parse URL, " + c.said + "\n")) << reflected.err;
    } else {
      // The connection is stored closed with the error, which the front door says.
      auto connected = run({"call", "cmd_ws_connect", Json{{"requestId", id}}.dump()});
      EXPECT_EQ(connected.code, 1);
      EXPECT_EQ(connected.err, "quib: Failed to parse URL " + c.url + ": " + c.said + "\n");
    }
  }
  EXPECT_EQ(stop_app(), 0);
}

// In-process calls share the data directory; a copy started meanwhile waits for them, then runs.
TEST_F(ProgramTest, InProcessCallsRunSideBySideAndAStartWaitsForThem) {
  std::atomic<int> arrived = 0;
  // The sends are answered once the started copy has said it waits for them (or after a minute):
  // a fixed delay could end before a slow start reaches its wait.
  std::atomic<bool> answer = false;
  http::test_support::Server server([&](const http::test_support::Request&) {
    ++arrived;
    for (int i = 0; i < 6000 && !answer; ++i) std::this_thread::sleep_for(10ms);
    return http::test_support::reply("slow");
  });
  ASSERT_EQ(run({"call", "models_upsert", R"({"model":{"model":"workspace","id":"wk_side","name":"S"}})"}).code, 0);
  ASSERT_EQ(run({"call", "models_upsert", Json{{"model", {{"model", "http_request"}, {"id", "rq_side"},
                                                             {"workspaceId", "wk_side"},
                                                             {"url", server.url("/")}}}}.dump()})
                .code,
            0);
  const std::vector<std::string> send = {"call", "cmd_send_http_request", R"({"requestId":"rq_side"})"};
  pid_t first = spawn(send, "first");
  pid_t second = spawn(send, "second");
  for (int i = 0; i < 2400 && arrived < 2; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(arrived, 2) << "both calls reached the server at once";
  running_ = spawn({}, "app");
  const std::string waiting = "Waiting for a `quib call` running in-process";
  bool said_it_waits = false;
  for (int i = 0; i < 1200 && !said_it_waits; ++i) {
    said_it_waits = read_file(dir_ / "app.err").find(waiting) != std::string::npos;
    if (!said_it_waits) std::this_thread::sleep_for(50ms);
  }
  answer = true;
  EXPECT_TRUE(said_it_waits) << read_file(dir_ / "app.err");

  for (auto [pid, name] : {std::pair{first, "first"}, std::pair{second, "second"}}) {
    auto result = finish(pid, name);
    EXPECT_EQ(result.code, 0) << name << ": " << result.err;
    EXPECT_EQ(Json::parse(result.out).value("status", 0), 200) << result.out;
  }
  std::optional<shell::ConnectionInfo> info;
  for (int i = 0; i < 600 && !info; ++i) {
    if (auto read = shell::read_connection_file(data_dir() / "ipc.json")) info = *read;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(info) << read_file(dir_ / "app.out") << read_file(dir_ / "app.err");
  auto listed = run({"call", "models_workspace_models", R"({"workspaceId":"wk_side"})"});
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(stop_app(), 0);
}

// `--window LABEL` calls as that window: one opened on a workspace sees the workspace.
TEST_F(ProgramTest, CallsCanChooseTheirWindow) {
  ASSERT_TRUE(start_app()) << read_file(dir_ / "app.out") << read_file(dir_ / "app.err");
  ASSERT_EQ(run({"call", "cmd_new_main_window", R"({"url":"/workspaces/wk_shown/requests"})"}).code, 0);
  const std::string secure = R"({"tokens":{"tokens":[{"type":"tag","val":{"type":"fn","name":"secure",
      "args":[{"name":"value","value":{"type":"str","text":"pw"}}]}}]}})";
  // The error says how to give the call a workspace.
  auto first = run({"call", "cmd_template_tokens_to_string", secure});
  EXPECT_EQ(first.err, "quib: Render Error: workspace_id missing from plugin context\n"
                       "quib: the command needs a workspace: name it with `quib call --workspace wk_... COMMAND`, "
                       "or call as a window open on it with `--window LABEL`\n");
  auto shown = run({"call", "--window", "main_1", "cmd_template_tokens_to_string", secure});
  EXPECT_EQ(shown.err, "quib: Render Error: Missing workspace encryption key\n");
  auto missing = run({"call", "--window=main_9", "models_get_settings"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "quib: window not found: main_9\n");
  EXPECT_EQ(stop_app(), 0);

  auto alone = run({"call", "--window", "main_1", "models_get_settings"});
  EXPECT_EQ(alone.code, 1);
  EXPECT_TRUE(alone.err.starts_with("quib: window not found: main_1 (no copy of Quib runs on")) << alone.err;
}

// A same-user peer that connects to the hand-over socket and never writes does not hold up a
// second start.
TEST_F(ProgramTest, ASilentHolderOfTheInstanceSocketDoesNotStopAHandOver) {
  auto info = start_app();
  ASSERT_TRUE(info) << read_file(dir_ / "app.out") << read_file(dir_ / "app.err");
  std::vector<int> silent;
  for (int i = 0; i < 3; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = (data_dir() / "instance.sock").string();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    silent.push_back(fd);
  }
  auto client = shell::IpcClient::connect(info->port, {info->token, "main_0", "", 60s});
  ASSERT_TRUE(client) << client.error().text;
  const auto started = std::chrono::steady_clock::now();
  auto second = run({"quib://import-data?url=y"});
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  bool delivered = false;
  for (int i = 0; i < 50 && !delivered; ++i) {
    auto message = client->receive();
    ASSERT_TRUE(message) << message.error().text;
    delivered = Json::parse(*message).value("event", "") == "deep-link://new-url";
  }
  EXPECT_TRUE(delivered);
  client->close();
  for (int fd : silent) ::close(fd);
  EXPECT_EQ(stop_app(), 0);
}

// What outlives a call (a gRPC call, a WebSocket, a watch) and the event forms need a running
// copy: without one each is a usage error that says to start one, and nothing runs in-process.
TEST_F(ProgramTest, CommandsThatOutliveTheirCallNeedARunningCopy) {
  const std::string start = "start one with `quib` (or ./scripts/run) in another terminal";
  for (const char* command :
       {"cmd_grpc_go", "cmd_ws_connect", "cmd_ws_send", "cmd_git_watch_worktree_status", "cmd_sync_watch"}) {
    SCOPED_TRACE(command);
    auto result = run({"call", command, "{}"});
    EXPECT_EQ(result.code, 2);
    EXPECT_TRUE(result.err.starts_with("quib: " + std::string(command) + " ")) << result.err;
    EXPECT_NE(result.err.find("which only a running copy can do: no copy of Quib runs on " + data_dir().string()),
              std::string::npos) << result.err;
    EXPECT_NE(result.err.find(start), std::string::npos) << result.err;
  }
  EXPECT_FALSE(fs::exists(data_dir() / "db.sqlite")) << "nothing ran in-process";
  const std::vector<std::vector<std::string>> forms = {
      {"emit", "grpc_client_msg_gc_a", "\"Commit\""}, {"listen"}, {"stream", "gc_a"}};
  for (const auto& form : forms) {
    SCOPED_TRACE(form.front());
    auto result = run(form);
    EXPECT_EQ(result.code, 2);
    EXPECT_EQ(result.err, "quib: no copy of Quib runs on " + data_dir().string() + ": " + start +
                              ", then run this again\n");
  }
}

// `--workspace ID` calls as a window on that workspace: in-process the call's own window, in a
// running copy the workspace's call window, opened for it and then reused.
TEST_F(ProgramTest, CallsCanNameTheirWorkspace) {
  const std::string secure = R"({"tokens":{"tokens":[{"type":"tag","val":{"type":"fn","name":"secure",
      "args":[{"name":"value","value":{"type":"str","text":"pw"}}]}}]}})";
  const std::string in_workspace = "quib: Render Error: Missing workspace encryption key\n";
  ASSERT_EQ(run({"call", "models_upsert", R"({"model":{"model":"workspace","id":"wk_named","name":"N"}})"}).code, 0);
  auto alone = run({"call", "--workspace", "wk_named", "cmd_template_tokens_to_string", secure});
  EXPECT_EQ(alone.code, 1);
  EXPECT_TRUE(alone.err.ends_with(in_workspace)) << alone.err;
  auto missing = run({"call", "--workspace=wk_missing", "models_get_settings"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(missing.err.ends_with("workspace wk_missing: Model not found: table \"workspaces\" id == \"wk_missing\"\n"))
      << missing.err;

  ASSERT_TRUE(start_app()) << read_file(dir_ / "app.out") << read_file(dir_ / "app.err");
  for (int i = 0; i < 2; ++i) {
    auto running = run({"call", "--workspace", "wk_named", "cmd_template_tokens_to_string", secure});
    EXPECT_EQ(running.err, in_workspace);
  }
  // The first call opened the workspace's own window (not a main window); the second used it again.
  EXPECT_EQ(run({"call", "--window", "workspace_wk_named", "cmd_template_tokens_to_string", secure}).err, in_workspace);
  EXPECT_EQ(run({"call", "--window", "main_1", "models_get_settings"}).err, "quib: window not found: main_1\n");
  EXPECT_EQ(run({"call", "--workspace", "wk_missing", "models_get_settings"}).code, 1);
  EXPECT_EQ(stop_app(), 0);
}

// A workspace id that is not all word characters, or that another id begins with, names that
// workspace and no other: `wk-2`'s secure value renders only in `wk-2`, `wk`'s never does there,
// and a send of a `wk-2` request by id renders with `wk-2`'s key, in-process and in a running copy.
TEST_F(ProgramTest, AWorkspaceIdOfAnyCharactersActsInThatWorkspaceOnly) {
  http::test_support::Server server([](const http::test_support::Request& request) {
    return http::test_support::reply("secret=" + request.header("X-Secret"));
  });
  const std::vector<std::string> ids = {"wk", "wk-2", "wk.3%"};
  std::map<std::string, std::string> secured;
  for (const std::string& id : ids) {
    const Json workspace = {{"model", "workspace"}, {"id", id}, {"name", id}};
    ASSERT_EQ(run({"call", "models_upsert", Json{{"model", workspace}}.dump()}).code, 0);
    ASSERT_EQ(run({"call", "cmd_enable_encryption", Json{{"workspaceId", id}}.dump()}).code, 0);
    auto made = run({"call", "--workspace", id, "cmd_secure_template", Json{{"template", "pw of " + id}}.dump()});
    ASSERT_EQ(made.code, 0) << made.err;
    secured[id] = Json::parse(made.out).get<std::string>();
  }
  // rq_<n> of wk-2 carries the secure value of ids[n].
  for (std::size_t n = 0; n < ids.size(); ++n) {
    const Json request = {{"model", "http_request"}, {"id", "rq_" + std::to_string(n)}, {"workspaceId", "wk-2"},
                          {"url", server.url("/")}, {"headers", Json::array({{{"name", "X-Secret"}, {"value", secured[ids[n]]}}})}};
    ASSERT_EQ(run({"call", "models_upsert", Json{{"model", request}}.dump()}).code, 0);
  }
  const auto check = [&] {
    for (const std::string& in : ids) {
      for (const std::string& of : ids) {
        SCOPED_TRACE(of + " rendered in " + in);
        auto rendered = run({"call", "--workspace", in, "cmd_render_template",
                             Json{{"template", secured[of]}, {"workspaceId", in}}.dump()});
        if (in == of) {
          EXPECT_EQ(rendered.code, 0) << rendered.err;
          EXPECT_EQ(rendered.out, Json("pw of " + of).dump() + "\n");
        } else {
          EXPECT_EQ(rendered.code, 1) << rendered.out;
          EXPECT_EQ(rendered.out.find("pw of"), std::string::npos) << rendered.out;
        }
      }
    }
    for (std::size_t n = 0; n < ids.size(); ++n) {
      SCOPED_TRACE("send of rq_" + std::to_string(n));
      auto sent = run({"call", "cmd_send_http_request", Json{{"requestId", "rq_" + std::to_string(n)}}.dump()});
      const Json response = Json::parse(sent.out, nullptr, false);
      const std::string body = response.is_object() && response["bodyPath"].is_string()
                                   ? read_file(response["bodyPath"].get<std::string>()) : std::string();
      if (ids[n] == "wk-2") {
        EXPECT_EQ(body, "secret=pw of wk-2") << sent.err;
      } else {
        EXPECT_EQ(body.find("pw of"), std::string::npos) << body;
      }
    }
  };
  check();
  ASSERT_TRUE(start_app()) << read_file(dir_ / "app.out") << read_file(dir_ / "app.err");
  check();
  EXPECT_EQ(stop_app(), 0);
}

// A stored send as a front end open on its workspace makes it: a secure value renders without
// --workspace, the cookie a response set goes with the next send (the workspace's first jar,
// made for it), and a send that fails exits 1 while any status is a success unless --fail.
TEST_F(ProgramTest, AStoredSendActsInItsWorkspaceKeepsItsCookiesAndExitsAsCurlDoes) {
  http::test_support::Server server([](const http::test_support::Request& request) {
    if (request.target == "/cookie/set") return http::test_support::reply("set", 200, {{"Set-Cookie", "flavour=oat; Path=/"}});
    if (request.target == "/missing") return http::test_support::reply("no", 404);
    return http::test_support::reply("cookie=" + request.header("Cookie") + ";secret=" + request.header("X-Secret"));
  });
  ASSERT_EQ(run({"call", "models_upsert", R"({"model":{"model":"workspace","id":"wk_s","name":"S"}})"}).code, 0);
  ASSERT_EQ(run({"call", "cmd_enable_encryption", R"({"workspaceId":"wk_s"})"}).code, 0);
  auto secured = run({"call", "--workspace", "wk_s", "cmd_secure_template", R"({"template":"pw"})"});
  ASSERT_EQ(secured.code, 0) << secured.err;
  auto upsert = [&](const std::string& id, const std::string& url, Json headers = Json::array()) {
    const Json request = {{"model", "http_request"}, {"id", id}, {"workspaceId", "wk_s"}, {"url", url}, {"headers", headers}};
    return run({"call", "models_upsert", Json{{"model", request}}.dump()}).code;
  };
  const Json secret_header = Json::array({{{"name", "X-Secret"}, {"value", Json::parse(secured.out).get<std::string>()}}});
  ASSERT_EQ(upsert("rq_check", server.url("/check"), secret_header), 0);
  ASSERT_EQ(upsert("rq_set", server.url("/cookie/set")), 0);
  ASSERT_EQ(upsert("rq_missing", server.url("/missing")), 0);
  ASSERT_EQ(upsert("rq_refused", "http://127.0.0.1:9/"), 0);
  auto body_of = [](const Result& sent) {
    const Json response = Json::parse(sent.out);
    return response["bodyPath"].is_string() ? read_file(response["bodyPath"].get<std::string>()) : std::string();
  };
  auto send = [&](const std::string& id, std::vector<std::string> options = {}) {
    std::vector<std::string> args{"call"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"cmd_send_http_request", Json{{"requestId", id}}.dump()});
    return run(args);
  };
  // In-process: the secure value renders in the request's workspace; no cookie has been set.
  auto checked = send("rq_check");
  EXPECT_EQ(checked.code, 0) << checked.err;
  EXPECT_EQ(body_of(checked), "cookie=;secret=pw");
  auto refused = send("rq_refused");
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(Json::parse(refused.out)["state"], "closed") << "the closed record is printed";
  EXPECT_NE(refused.err.find("quib: Failed to send request: "), std::string::npos) << refused.err;
  // Against a running copy: the cookie set by one send goes with the next.
  ASSERT_TRUE(start_app()) << read_file(dir_ / "app.out") << read_file(dir_ / "app.err");
  EXPECT_EQ(send("rq_set").code, 0);
  checked = send("rq_check");
  EXPECT_EQ(body_of(checked), "cookie=flavour=oat;secret=pw") << checked.err;
  EXPECT_EQ(send("rq_refused").code, 1);
  EXPECT_EQ(send("rq_missing").code, 0);
  auto failed = send("rq_missing", {"--fail"});
  EXPECT_EQ(failed.code, 22);
  EXPECT_EQ(failed.err, "quib: the server answered 404\n");
  // A window named keeps its own choice: main_0 has no workspace.
  EXPECT_EQ(send("rq_check", {"--window", "main_0"}).code, 1);
  EXPECT_EQ(stop_app(), 0);
}

// A windowless call's choices do not depend on its size: a render of a template over 1 MiB,
// through a running copy, still runs in the workspace its payload names (its secure value
// renders) and still hears of a member its command does not read.
TEST_F(ProgramTest, ALargeWindowlessCallActsInItsRecordsWorkspace) {
  ASSERT_EQ(run({"call", "models_upsert", R"({"model":{"model":"workspace","id":"wk_l","name":"L"}})"}).code, 0);
  ASSERT_EQ(run({"call", "cmd_enable_encryption", R"({"workspaceId":"wk_l"})"}).code, 0);
  auto secured = run({"call", "--workspace", "wk_l", "cmd_secure_template", R"({"template":"pw"})"});
  ASSERT_EQ(secured.code, 0) << secured.err;
  const std::string secure = Json::parse(secured.out).get<std::string>();
  ASSERT_TRUE(start_app()) << read_file(dir_ / "app.out") << read_file(dir_ / "app.err");
  for (const std::size_t size : {std::size_t{100}, std::size_t{1'200'000}}) {
    SCOPED_TRACE(size);
    const std::string padding(size, 'p');
    const Json payload = {{"template", secure + padding}, {"workspaceId", "wk_l"}, {"ignoreErorr", true}};
    const fs::path file = dir_ / ("render_" + std::to_string(size) + ".json");
    std::ofstream(file) << payload.dump();
    auto rendered = run({"call", "cmd_render_template", "@" + file.string()});
    EXPECT_EQ(rendered.code, 0) << rendered.err.substr(0, 400);
    EXPECT_EQ(rendered.err, "quib: warning: unknown member `ignoreErorr` of cmd_render_template; did you mean `ignoreError`?\n");
    const Json out = Json::parse(rendered.out, nullptr, false);
    EXPECT_TRUE(out == "pw" + padding) << rendered.out.substr(0, 200);
  }
  EXPECT_EQ(stop_app(), 0);
}

// Slips are named: each member a command does not read is warned of with its nearest name (the
// record is stored as the reader read it), a value of the wrong type is followed to its member, a
// missing required field is a usage error, a command without its prefix is suggested, and a
// record stored in a missing workspace says which.
TEST_F(ProgramTest, TyposAreNamed) {
  const std::string typo =
      R"({"model":{"model":"http_request","id":"rq_typo","workspaceId":"wk_t","methd":"POST","headers":[{"name":"a","valeu":"b"}]}})";
  // In the text's order through a running copy; in-process, the order of the payload's value.
  const std::string methd = "quib: warning: unknown member `methd` of http_request; did you mean `method`?\n";
  const std::string valeu = "quib: warning: unknown member `valeu` of HttpRequestHeader; did you mean `value`?\n";
  auto lost = run({"call", "models_upsert", typo});
  EXPECT_EQ(lost.code, 1);
  EXPECT_NE(lost.err.find("FOREIGN KEY constraint failed; no workspace wk_t was found\n"), std::string::npos) << lost.err;
  ASSERT_EQ(run({"call", "models_upsert", R"({"model":{"model":"workspace","id":"wk_t","name":"T"}})"}).code, 0);
  auto listed = run({"call", "models_workspace_models", R"({"workspaceId":"wk_none"})"});
  EXPECT_NE(listed.err.find("; no workspace wk_none was found\n"), std::string::npos) << listed.err;
  auto stored = run({"call", "models_upsert", typo});
  EXPECT_EQ(stored.code, 0);
  EXPECT_NE(stored.err.find(methd), std::string::npos) << stored.err;
  EXPECT_NE(stored.err.find(valeu), std::string::npos) << stored.err;
  auto models = run({"call", "models_workspace_models", R"({"workspaceId":"wk_t"})"});
  const Json all = Json::parse(Json::parse(models.out).get<std::string>());
  auto request = std::ranges::find(all, "rq_typo", [](const Json& m) { return m["id"]; });
  ASSERT_NE(request, all.end()) << models.out;
  EXPECT_EQ((*request)["method"], "GET");

  const std::string wrong_type = R"({"model":{"model":"http_request","id":"rq_5","workspaceId":"wk_t","url":5}})";
  const std::string named = "quib: invalid type: integer `5`, expected a string\nquib: the value is the request's `model.url`\n";
  auto typed = run({"call", "models_upsert", wrong_type});
  EXPECT_EQ(typed.code, 1);
  EXPECT_TRUE(typed.err.ends_with(named)) << typed.err;

  auto missing = run({"call", "cmd_send_http_request", "{}"});
  EXPECT_EQ(missing.code, 2);
  EXPECT_NE(missing.err.find("missing field `requestId`\n"), std::string::npos) << missing.err;
  auto unprefixed = run({"call", "send_http_request", "{}"});
  EXPECT_EQ(unprefixed.code, 2);
  EXPECT_EQ(unprefixed.err, "quib: no command named 'send_http_request'; did you mean cmd_send_http_request?\n");

  // The same through a running copy; a well-spelled call warns of nothing.
  ASSERT_TRUE(start_app()) << read_file(dir_ / "app.out") << read_file(dir_ / "app.err");
  stored = run({"call", "models_upsert", typo});
  EXPECT_EQ(stored.code, 0);
  EXPECT_EQ(stored.err, methd + valeu);
  EXPECT_EQ(run({"call", "cmd_send_http_request", "{}"}).code, 2);
  EXPECT_EQ(run({"call", "models_upsert", wrong_type}).err, named);
  auto clean = run({"call", "models_upsert", R"({"model":{"model":"http_request","id":"rq_ok","workspaceId":"wk_t","method":"POST"}})"});
  EXPECT_EQ(clean.code, 0);
  EXPECT_EQ(clean.err, "");
  EXPECT_EQ(stop_app(), 0);
}

// A start on a terminal shows the warnings and the ready banner, not the start's log lines,
// which the log file keeps.
TEST_F(ProgramTest, AStartOnATerminalIsQuiet) {
  int terminal = -1;
  int program_side = -1;
  ASSERT_EQ(::openpty(&terminal, &program_side, nullptr, nullptr, nullptr), 0);
  Options options;
  options.output = program_side;
  running_ = spawn({}, "app", options);
  ::close(program_side);
  std::string shown;
  char buffer[4096];
  while (shown.find("Stop with Ctrl-C.") == std::string::npos) {
    const ssize_t n = ::read(terminal, buffer, sizeof buffer);
    if (n <= 0) break;
    shown.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(stop_app(), 0);
  ::close(terminal);
  EXPECT_NE(shown.find("Quib is ready. Data directory: " + data_dir().string()), std::string::npos) << shown;
  EXPECT_NE(shown.find("export QUIB_DATA_DIR="), std::string::npos) << shown;
  EXPECT_NE(shown.find("The log is " + (data_dir() / "logs" / "Quib.log").string()), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Applying migration"), std::string::npos) << shown;
  EXPECT_LT(std::ranges::count(shown, '\n'), 12) << shown;
  EXPECT_NE(read_file(data_dir() / "logs" / "Quib.log").find("Applying migration"), std::string::npos);
}

// On a terminal a reply is indented by two spaces, coloured as jq colours it unless NO_COLOR is
// set or the terminal is dumb; piped, it stays the compact text the command wrote.
TEST_F(ProgramTest, RepliesAreIndentedOnATerminalAndCompactWhenPiped) {
  const std::string request = R"({"id":"rq_t","model":"http_request","name":"T","headers":[],"body":{"a":[1,null,true]}})";
  const std::vector<std::string> format = {"call", "cmd_format_json", Json{{"text", request}}.dump()};
  auto piped = run(format);
  ASSERT_EQ(piped.code, 0) << piped.err;
  EXPECT_EQ(std::ranges::count(piped.out, '\n'), 1) << piped.out;

  auto settings = run({"call", "models_get_settings"});
  const std::string compact = settings.out.substr(0, settings.out.size() - 1);
  struct Case {
    std::vector<std::string> env;
    bool colour;
  };
  for (const auto& c : {Case{{"TERM=xterm-256color"}, true}, Case{{"TERM=xterm", "NO_COLOR=1"}, false},
                        Case{{"TERM=dumb"}, false}, Case{{"TERM=xterm", "NO_COLOR="}, true}}) {
    SCOPED_TRACE(c.env.back());
    auto shown = run_on_terminal({"call", "models_get_settings"}, c.env);
    EXPECT_EQ(shown.code, 0) << shown.err;
    EXPECT_EQ(shown.out.find("\x1b["), c.colour ? 0u : std::string::npos) << shown.out;
    // Without its colours, the reply is the compact one indented by two spaces.
    std::string plain = shown.out;
    for (auto at = plain.find("\x1b["); at != std::string::npos; at = plain.find("\x1b[", at)) {
      plain.erase(at, plain.find('m', at) - at + 1);
    }
    EXPECT_EQ(plain, nlohmann::ordered_json::parse(compact).dump(2) + "\n");
    if (c.colour) {
      EXPECT_NE(shown.out.find("\x1b[34;1m\"model\"\x1b[0m\x1b[1;39m:\x1b[0m \x1b[0;32m\"settings\"\x1b[0m"),
                std::string::npos) << shown.out;
    }
  }
  // Empty containers stay on one line; numbers and strings as the command wrote them.
  auto nested = run_on_terminal({"call", "cmd_format_json", Json{{"text", R"({"a":[],"b":{},"c":1.50,"d":"x\"y"})"}}.dump()},
                                {"NO_COLOR=1"});
  // The formatter's output is text to read: on a terminal it is printed as it is.
  EXPECT_EQ(nested.out, "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": 1.50,\n  \"d\": \"x\\\"y\"\n}\n");
  auto null_shown = run_on_terminal({"call", "models_get_settings"}, {"TERM=xterm"});
  EXPECT_EQ(null_shown.out.find("\x1b[1;30m"), std::string::npos) << "bold black is unreadable on a dark terminal";
  EXPECT_NE(null_shown.out.find("\x1b[0;90mnull"), std::string::npos) << null_shown.out;
}

// A call that decodes and is then refused by a lookup of its command writes nothing, not even
// the jar a front end's send would be given in a workspace nobody has listed; a send that reads
// still gets one.
TEST_F(ProgramTest, ARefusedCallLeavesEveryRowAsItWas) {
  http::test_support::Server server([](const http::test_support::Request&) { return http::test_support::reply("ok"); });
  ASSERT_TRUE(start_app()) << read_file(dir_ / "app.out") << read_file(dir_ / "app.err");
  ASSERT_EQ(run({"call", "models_upsert", R"({"model":{"model":"workspace","id":"wk_u","name":"U"}})"}).code, 0);
  const Json grpc = {{"model", "grpc_request"}, {"id", "gr_u"}, {"workspaceId", "wk_u"}, {"url", "127.0.0.1:9"},
                     {"service", "quib.test.Echo"}, {"method", "Say"}};
  ASSERT_EQ(run({"call", "models_upsert", Json{{"model", grpc}}.dump()}).code, 0);
  const Json http = {{"model", "http_request"}, {"id", "rq_u"}, {"workspaceId", "wk_u"}, {"url", server.url("/")}};
  ASSERT_EQ(run({"call", "models_upsert", Json{{"model", http}}.dump()}).code, 0);
  struct Case {
    std::string command;
    Json payload;
  };
  const std::vector<Case> cases = {
      {"cmd_send_http_request", {{"requestId", "gr_u"}}},  // a gRPC request's id
      {"cmd_send_http_request", {{"requestId", "rq_nope"}, {"workspaceId", "wk_u"}}},
      {"cmd_ws_connect", {{"requestId", "rq_u"}}},  // an HTTP request's id
      {"cmd_send_ephemeral_request", {{"request", http}, {"environmentId", "ev_nope"}}},
  };
  ASSERT_NO_FATAL_FAILURE(settle_start_up());
  const auto before = every_row(data_dir());
  for (const auto& row : cases) {
    SCOPED_TRACE(row.command + " " + row.payload.dump());
    auto refused = run({"call", row.command, row.payload.dump()});
    EXPECT_EQ(refused.code, 1) << refused.err;
    EXPECT_EQ(changed_rows(before, every_row(data_dir())), "");
  }
  auto sent = run({"call", "cmd_send_http_request", R"({"requestId":"rq_u"})"});
  EXPECT_EQ(sent.code, 0) << sent.err;
  const auto after = every_row(data_dir());
  EXPECT_NE(std::ranges::find_if(after, [](const std::string& row) { return row.find("name=Default|") != std::string::npos; }),
            after.end()) << "the send's jar was made";
  EXPECT_EQ(stop_app(), 0);
}

// A command that names only a connection calls in the connection's workspace: a message that
// renders a secure value is sent without --workspace.
TEST_F(ProgramTest, ACallNamingAConnectionActsInItsWorkspace) {
  http::test_support::Server server(echo);
  ASSERT_TRUE(start_app()) << read_file(dir_ / "app.out") << read_file(dir_ / "app.err");
  ASSERT_EQ(run({"call", "models_upsert", R"({"model":{"model":"workspace","id":"wk_c","name":"C"}})"}).code, 0);
  ASSERT_EQ(run({"call", "cmd_enable_encryption", R"({"workspaceId":"wk_c"})"}).code, 0);
  auto secured = run({"call", "--workspace", "wk_c", "cmd_secure_template", R"({"template":"pw"})"});
  ASSERT_EQ(secured.code, 0) << secured.err;
  const Json request = {{"model", "websocket_request"}, {"id", "wr_c"}, {"workspaceId", "wk_c"},
                        {"url", "ws://127.0.0.1:" + std::to_string(server.port()) + "/"},
                        {"message", Json::parse(secured.out).get<std::string>()}};
  ASSERT_EQ(run({"call", "models_upsert", Json{{"model", request}}.dump()}).code, 0);
  auto connected = run({"call", "cmd_ws_connect", R"({"requestId":"wr_c"})"});
  ASSERT_EQ(connected.code, 0) << connected.err;
  const Json connection = {{"connectionId", Json::parse(connected.out)["id"]}};
  auto sent = run({"call", "cmd_ws_send", connection.dump()});
  EXPECT_EQ(sent.code, 0) << sent.err;
  EXPECT_EQ(run({"call", "models_websocket_events", connection.dump()}).code, 0);
  EXPECT_EQ(run({"call", "cmd_ws_close", connection.dump()}).code, 0);
  EXPECT_EQ(stop_app(), 0);
}

// A late cancel warns only for a send that has ended: a stored send's by its response row, an
// unsaved one's once any has ended; an id that never was a send's is not warned of.
TEST_F(ProgramTest, ALateCancelWarnsOnlyForASendThatEnded) {
  http::test_support::Server server([](const http::test_support::Request&) { return http::test_support::reply("ok"); });
  ASSERT_TRUE(start_app()) << read_file(dir_ / "app.out") << read_file(dir_ / "app.err");
  auto emit = [&](const std::string& event) { EXPECT_EQ(run({"emit", event, "null"}).code, 0) << event; };
  emit("cancel_http_response_rs_nope");
  emit("cancel_http_response_");  // before any unsaved send
  ASSERT_EQ(run({"call", "models_upsert", R"({"model":{"model":"workspace","id":"wk_l","name":"L"}})"}).code, 0);
  const Json http = {{"model", "http_request"}, {"id", "rq_l"}, {"workspaceId", "wk_l"}, {"url", server.url("/")}};
  ASSERT_EQ(run({"call", "models_upsert", Json{{"model", http}}.dump()}).code, 0);
  auto sent = run({"call", "cmd_send_http_request", R"({"requestId":"rq_l"})"});
  ASSERT_EQ(sent.code, 0) << sent.err;
  ASSERT_EQ(run({"call", "cmd_send_ephemeral_request", Json{{"request", http}}.dump()}).code, 0);
  emit("cancel_http_response_" + Json::parse(sent.out)["id"].get<std::string>());
  emit("cancel_http_response_");
  emit("cancel_http_response_rs_nope");
  EXPECT_EQ(stop_app(), 0);
  std::string logged;
  for (const auto& entry : fs::recursive_directory_iterator(data_dir() / "logs")) {
    if (entry.is_regular_file()) logged += read_file(entry.path());
  }
  EXPECT_EQ(occurrences(logged, "Failed to send cancel event for request "), 1u) << logged;
  EXPECT_EQ(occurrences(logged, "Failed to send cancel event for ephemeral request "), 1u) << logged;
}

}  // namespace
}  // namespace quib::app_client::program_test
