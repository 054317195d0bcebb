// The core's answers to plugins over a real database and real body files: key values per
// plugin, the workspace rule on every read and write, chunked body reads, and the record writes
// a plugin may and may not make.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "quib/codec/codec.hpp"
#include "quib/models/init.hpp"
#include "quib/models/queries/lookups.hpp"
#include "quib/models/queries/model_changes.hpp"
#include "quib/models/queries/record_writes.hpp"
#include "quib/plugin_host/shared_requests.hpp"

namespace quib::plugin_events {
namespace {

namespace fs = std::filesystem;
namespace payload = p::payload;
using p::InternalEventPayload;

// Records with the members these tests set (g++ 12 warns about every member a designated
// initializer leaves out).
models::Workspace workspace(std::string id, std::string name) {
  models::Workspace w;
  w.id = std::move(id);
  w.name = std::move(name);
  return w;
}
// An empty id marks a record not stored yet; upserting it gives it one, so callers take the id
// from what store() returns. A parent of nullopt leaves the folder directly under its workspace.
models::Folder folder(std::string id, std::string workspace_id, std::optional<std::string> parent, std::string name) {
  models::Folder f;
  f.id = std::move(id);
  f.workspace_id = std::move(workspace_id);
  f.folder_id = std::move(parent);
  f.name = std::move(name);
  return f;
}
// Takes no id, so every request built here is stored as a new record.
models::HttpRequest request(std::string workspace_id, std::optional<std::string> folder_id, std::string name) {
  models::HttpRequest r;
  r.workspace_id = std::move(workspace_id);
  r.folder_id = std::move(folder_id);
  r.name = std::move(name);
  return r;
}

class SharedRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique suffix over the X's in place, so the pattern has to be a writable
    // array, and dir_ may copy it only after the call.
    char pattern[] = "/tmp/quib-plugin-host-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Bodies count as inside only under this subdirectory. The database files sit beside it, which
    // leaves dir_ itself as a handy place for a body that is outside.
    fs::create_directories(dir_ / "responses");
    auto databases = models::init(dir_ / "db.sqlite", dir_ / "blobs.sqlite");
    ASSERT_TRUE(databases) << databases.error().message();
    // Held by pointer because the databases exist only once init has succeeded. bodies_ is built
    // on their query manager, so it has to come after them.
    databases_ = std::make_unique<models::Databases>(std::move(*databases));
    bodies_ = std::make_unique<StoredResponseBodies>(queries(), dir_ / "responses");

    // Each record needs the ids of the ones before it, hence the order. The result is W1 holding
    // F1, F1 holding F1b, and F1b holding R1, while W2 holds F2 and, outside any folder, R2.
    w1_ = store(workspace("", "W1")).id;
    w2_ = store(workspace("", "W2")).id;
    f1_ = store(folder("", w1_, std::nullopt, "F1")).id;
    f1b_ = store(folder("", w1_, f1_, "F1b")).id;
    f2_ = store(folder("", w2_, std::nullopt, "F2")).id;
    r1_ = store(request(w1_, f1b_, "R1")).id;
    r2_ = store(request(w2_, std::nullopt, "R2")).id;
  }
  void TearDown() override {
    // The reverse of SetUp: the body reader goes before the query manager it was given, and the
    // files are removed only after the databases using them are gone.
    bodies_.reset();
    databases_.reset();
    fs::remove_all(dir_);
  }

  models::QueryManager& queries() { return databases_->query_manager; }

  template <class T>
  T store(T record) {
    // Fixture records are written with the background source, so a change marked as a plugin's can
    // only come from a handled request.
    auto stored = queries().with_tx([&](models::ClientDb& db) { return db.upsert(record, models::UpdateSourceBackground{}); });
    // ASSERT_TRUE cannot be used in a function that returns a value. A failed store is recorded
    // here and the record comes back as passed in, with its id still empty if it was new.
    EXPECT_TRUE(stored) << stored.error().message();
    return stored ? *stored : record;
  }

  // A response of `request` in `workspace` whose body file holds `bytes`.
  std::string response_with_body(const std::string& workspace, const std::string& request, std::string_view bytes,
                                 std::optional<fs::path> path = std::nullopt) {
    models::HttpResponse response;
    response.workspace_id = workspace;
    response.request_id = request;
    response.state = models::HttpResponseState::Closed;
    // Two content types whose names differ only in letter case, behind an unrelated header: a
    // lookup has to ignore case and keep the first match to give the JSON one.
    response.headers = {{"X-Other", "1"}, {"Content-Type", "application/json; charset=utf-8"}, {"content-type", "text/plain"}};
    // The counter keeps file names apart within a test. The argument of value_or is evaluated even
    // when a path is given, so numbers can be skipped: stores with no path, with a path, then with
    // none use body-1, the given path and body-3.
    const fs::path file = path.value_or(dir_ / "responses" / ("body-" + std::to_string(++bodies_made_)));
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the record naming it is stored.
    std::ofstream(file, std::ios::binary) << bytes;
    response.body_path = file.string();
    return store(response).id;
  }

  InternalEventPayload ask(InternalEventPayload request, const std::optional<std::string>& workspace,
                           std::string_view plugin = "plugin-a") {
    // Calls the handler directly with the plugin's name and the context's workspace. Any outcome
    // other than a reply fails the test but still returns an empty payload, so the remaining cases
    // can run.
    auto outcome = handle_shared_request(queries(), *bodies_, request, plugin, workspace);
    EXPECT_TRUE(std::holds_alternative<InternalEventPayload>(outcome)) << p::type_name(request);
    return std::holds_alternative<InternalEventPayload>(outcome) ? std::get<InternalEventPayload>(outcome)
                                                                 : InternalEventPayload();
  }

  // The reply as JSON text, for compact comparisons.
  std::string ask_json(InternalEventPayload request, const std::optional<std::string>& workspace,
                       std::string_view plugin = "plugin-a") {
    return p::serialize_internal_event_payload_to_json(ask(std::move(request), workspace, plugin));
  }

  static std::string error_json(std::string_view text) {
    // The expected text goes through the same serializer as the real reply, so field order and
    // escaping cannot make them differ.
    return p::serialize_internal_event_payload_to_json(make_payload(payload::ErrorResponse{{std::string(text)}}));
  }

  fs::path dir_;
  std::unique_ptr<models::Databases> databases_;
  std::unique_ptr<StoredResponseBodies> bodies_;
  std::string w1_, w2_, f1_, f1b_, f2_, r1_, r2_;
  int bodies_made_ = 0;
};

TEST_F(SharedRequests, KeyValuesBelongToEachPlugin) {
  // Both plugins use the key "k", so only the plugin name can keep the values apart. The workspace
  // varies from call to call, even to none, to show that it plays no part: plugin-a writes under
  // W1 and reads its value back under W2.
  EXPECT_EQ(ask_json(make_payload(payload::SetKeyValueRequest{{"k", "a's"}}), w1_, "plugin-a"),
            R"({"type":"set_key_value_response"})");
  EXPECT_EQ(ask_json(make_payload(payload::SetKeyValueRequest{{"k", "b's"}}), std::nullopt, "plugin-b"),
            R"({"type":"set_key_value_response"})");
  EXPECT_EQ(ask_json(make_payload(payload::GetKeyValueRequest{{"k"}}), w2_, "plugin-a"),
            R"({"type":"get_key_value_response","value":"a's"})");
  EXPECT_EQ(ask_json(make_payload(payload::GetKeyValueRequest{{"k"}}), w1_, "plugin-b"),
            R"({"type":"get_key_value_response","value":"b's"})");
  EXPECT_EQ(ask_json(make_payload(payload::GetKeyValueRequest{{"never"}}), w1_),
            R"({"type":"get_key_value_response","value":null})");
  EXPECT_EQ(ask_json(make_payload(payload::DeleteKeyValueRequest{{"k"}}), w1_, "plugin-a"),
            R"({"type":"delete_key_value_response","deleted":true})");
  // Deleting a key that is already gone is a normal reply with false, not an error.
  EXPECT_EQ(ask_json(make_payload(payload::DeleteKeyValueRequest{{"k"}}), w1_, "plugin-a"),
            R"({"type":"delete_key_value_response","deleted":false})");
  // plugin-b's value has to survive plugin-a's delete of the same key.
  EXPECT_EQ(ask_json(make_payload(payload::GetKeyValueRequest{{"k"}}), w1_, "plugin-b"),
            R"({"type":"get_key_value_response","value":"b's"})");
}

TEST_F(SharedRequests, KeyValueFailuresAreReportedAsFailures) {
  // A database that no longer has the table: the write fails and the plugin hears of it.
  auto dropped = queries().with_tx([](models::ClientDb& db) -> std::expected<void, models::ModelError> {
    auto done = db.connection().execute("DROP TABLE plugin_key_values");
    if (!done) return std::unexpected(models::ModelError::sql_error(done.error().text));
    return {};
  });
  ASSERT_TRUE(dropped) << dropped.error().message();
  const std::string set = ask_json(make_payload(payload::SetKeyValueRequest{{"k", "v"}}), w1_);
  // Only the start is fixed; the rest of the message is the database's own text.
  EXPECT_NE(set.find(R"({"type":"error_response","error":"Failed to set plugin key value: )"), std::string::npos) << set;
  // A failed read must not look like an absent key, which is answered with a null value.
  const std::string get = ask_json(make_payload(payload::GetKeyValueRequest{{"k"}}), w1_);
  EXPECT_NE(get.find(R"({"type":"error_response","error":"Failed to get plugin key value: )"), std::string::npos) << get;
}

TEST_F(SharedRequests, ReadsStayInsideTheContextsWorkspace) {
  struct Case {
    std::string name;
    InternalEventPayload request;
    std::optional<std::string> workspace;
    std::string reply;  // the whole JSON text, or a prefix ending in "..."
  };
  // A record that exists elsewhere is refused by name, while one that does not exist gives null or
  // an empty list. A context without a workspace matches no record, so even R1 is refused there.
  const std::vector<Case> cases = {
      {"folders without a workspace", make_payload(payload::ListFoldersRequest{}), std::nullopt,
       error_json("workspace_id is required for list_folders_request")},
      {"requests without a workspace or folder", make_payload(payload::ListHttpRequestsRequest{}), std::nullopt,
       error_json("workspace_id is required for list_http_requests_request without folder_id")},
      {"a request of another workspace", make_payload(payload::GetHttpRequestByIdRequest{{r2_}}), w1_,
       error_json("HTTP request " + r2_ + " is not in the workspace of the plugin's context")},
      {"a request with no workspace in the context", make_payload(payload::GetHttpRequestByIdRequest{{r1_}}),
       std::nullopt, error_json("HTTP request " + r1_ + " is not in the workspace of the plugin's context")},
      {"a request that does not exist", make_payload(payload::GetHttpRequestByIdRequest{{"rq_none"}}), w1_,
       R"({"type":"get_http_request_by_id_response","httpRequest":null})"},
      {"a folder of another workspace", make_payload(payload::ListHttpRequestsRequest{{f2_}}), w1_,
       error_json("Folder " + f2_ + " is not in the workspace of the plugin's context")},
      {"responses of another workspace's request",
       make_payload(payload::FindHttpResponsesRequest{{r2_, std::nullopt}}), w1_,
       error_json("HTTP request " + r2_ + " is not in the workspace of the plugin's context")},
      {"responses of no request", make_payload(payload::FindHttpResponsesRequest{{"rq_none", 2}}), w1_,
       R"({"type":"find_http_responses_response","httpResponses":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ask_json(c.request, c.workspace), c.reply);
  }

  // In its workspace: the folder's requests include those of its sub-folders.
  auto listed = ask(make_payload(payload::ListHttpRequestsRequest{{f1_}}), w1_);
  const auto& requests = std::get<payload::ListHttpRequestsResponse>(listed).value.http_requests;
  // R1 lies in F1b, one level below the folder asked for, so finding it shows that the listing
  // descends.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].id, r1_);
  auto folders = ask(make_payload(payload::ListFoldersRequest{}), w1_);
  // F1 and the nested F1b; F2 belongs to W2 and is left out.
  EXPECT_EQ(std::get<payload::ListFoldersResponse>(folders).value.folders.size(), 2u);
}

TEST_F(SharedRequests, ReadsBodiesInBoundedChunks) {
  // More than two full chunks of 8,388,608 bytes, so one read cannot return it all.
  std::string big(20'000'000, 'x');
  // A letter every 4096 bytes makes positions distinguishable: index 0 holds 'a', 4096 holds 'b',
  // and the pattern repeats only after 26 * 4096 = 106,496 bytes. A chunk taken from a slightly
  // wrong offset therefore differs.
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  const std::string id = response_with_body(w1_, r1_, big);

  auto info = ask(make_payload(payload::GetHttpResponseBodyInfoRequest{{id}}), w1_);
  const auto& facts = std::get<payload::GetHttpResponseBodyInfoResponse>(info).value;
  EXPECT_EQ(facts.content_length, big.size());
  EXPECT_TRUE(facts.complete);
  EXPECT_EQ(facts.content_type, "application/json; charset=utf-8");  // the first of two, as stored

  auto chunk = ask(make_payload(payload::ReadHttpResponseBodyChunkRequest{{id, 100, 20'000'000}}), w1_);
  const auto& read = std::get<payload::ReadHttpResponseBodyChunkResponse>(chunk).value;
  // From offset 100 there are 19,999,900 bytes left and 20,000,000 were asked for, yet the reply
  // stops at 8 MiB. The length counts raw bytes, so a caller would go on at 100 + 8,388,608 =
  // 8,388,708.
  EXPECT_EQ(read.length, 8'388'608u);
  EXPECT_EQ(read.data, p::ReadHttpResponseBodyChunkResponse::from_bytes(std::string_view(big).substr(100, 8'388'608)).data);

  struct Case {
    std::uint64_t offset, length;
    std::string data;
  };
  // Around the end of the body: 10 bytes asked for at 19,999,998 give the last 2, and a read
  // starting at the end gives none. With the largest offset, offset + length would wrap round to
  // 9, so this case catches a bounds check done by plain addition.
  const Case cases[] = {
      {big.size() - 2, 10, p::ReadHttpResponseBodyChunkResponse::from_bytes(big.substr(big.size() - 2)).data},
      {big.size(), 10, ""},
      {std::numeric_limits<std::uint64_t>::max(), 10, ""},
      {0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    auto part = ask(make_payload(payload::ReadHttpResponseBodyChunkRequest{{id, c.offset, c.length}}), w1_);
    // std::get throws if the reply is an error, so reading past the end has to be an ordinary,
    // empty chunk.
    EXPECT_EQ(std::get<payload::ReadHttpResponseBodyChunkResponse>(part).value.data, c.data);
  }
}

TEST_F(SharedRequests, BodyReadsRefuseWhatIsNotTheirs) {
  const std::string other = response_with_body(w2_, r2_, "secret");
  const fs::path outside = dir_ / "outside.txt";
  // The record itself belongs to W1 and R1 and passes the workspace rule; only the location of its
  // file can get it refused.
  const std::string escaped = response_with_body(w1_, r1_, "private", outside);
  const std::string gone = response_with_body(w1_, r1_, "soon gone");
  {
    auto db = queries().connect();
    // Removes the file but keeps the record, which still names it.
    fs::remove(*models::get_http_response(*db, gone)->body_path);
  }
  // A response of the right workspace that never had a body file.
  models::HttpResponse empty;
  empty.workspace_id = w1_;
  empty.request_id = r1_;
  const std::string without = store(empty).id;

  auto text = [&](std::string_view response, std::uint64_t length) {
    return ask_json(make_payload(payload::ReadHttpResponseBodyChunkRequest{{std::string(response), 0, length}}), w1_);
  };
  EXPECT_EQ(text(other, 10), error_json("Failed to read body of response " + other + ": HTTP response " + other +
                                        " is not in the workspace of the plugin's context"));
  EXPECT_EQ(text(escaped, 10), error_json("Failed to read body of response " + escaped +
                                          ": I/O error: Response body is outside the responses directory"));
  EXPECT_EQ(text(gone, 10), error_json("Failed to read body of response " + gone + ": I/O error: No such file or directory"));
  // The same missing file as above, but a read of zero bytes succeeds, so the file's absence must
  // not matter when nothing is asked for.
  EXPECT_EQ(text(gone, 0), R"({"type":"read_http_response_body_chunk_response","data":"","length":0})");
  EXPECT_EQ(text(without, 10), R"({"type":"read_http_response_body_chunk_response","data":"","length":0})");
  // rfind from position 0 is a starts-with test. The first 60 characters are 34 of JSON opening
  // and 26 of message, so the comparison ends within "Failed to read body of res".
  EXPECT_EQ(text("rs_none", 10).rfind(error_json("Failed to read body of response rs_none: Model not found: ").substr(0, 60), 0), 0u);
  EXPECT_EQ(ask_json(make_payload(payload::GetHttpResponseBodyInfoRequest{{without}}), w1_),
            R"({"type":"get_http_response_body_info_response","contentLength":0,"complete":false,"contentType":null})");
}

TEST_F(SharedRequests, WritesRecordsOfItsOwnWorkspaceAsThePlugin) {
  // This local hides the folder() helper for the rest of the test. Its id stays empty, which makes
  // the upsert a create.
  models::Folder folder;
  folder.workspace_id = w1_;
  folder.folder_id = f1_;
  folder.name = "From a plugin";
  auto upserted = ask(make_payload(payload::UpsertModelRequest{{models::AnyModel(folder)}}), w1_);
  const auto& stored = std::get<models::Folder>(std::get<payload::UpsertModelResponse>(upserted).value.model);
  EXPECT_TRUE(stored.id.starts_with("fl_")) << stored.id;
  EXPECT_EQ(stored.name, "From a plugin");
  auto reader = queries().connect();
  ASSERT_TRUE(reader);
  // Reads the change log from its beginning. This has to happen before the delete below, since the
  // last entry is taken to be the upsert's.
  auto changes = models::list_model_changes_since(*reader, 0, 1000);
  ASSERT_TRUE(changes);
  ASSERT_FALSE(changes->empty());
  ASSERT_TRUE(changes->back().payload);
  EXPECT_EQ(changes->back().payload->update_source, models::UpdateSource(models::UpdateSourcePlugin{}));

  auto deleted = ask(make_payload(payload::DeleteModelRequest{{"folder", stored.id}}), w1_);
  // The reply to a delete carries the record that was removed.
  EXPECT_EQ(std::get<models::Folder>(std::get<payload::DeleteModelResponse>(deleted).value.model).id, stored.id);
}

TEST_F(SharedRequests, RefusesWritesOutsideItsWorkspaceAndOfOtherKinds) {
  auto upsert = [](auto record) { return make_payload(payload::UpsertModelRequest{{models::AnyModel(record)}}); };
  const std::string outside = " is not in the workspace of the plugin's context";
  // The response and the metadata are placed in the plugin's own workspace, so their refusal can
  // only be due to their kind.
  models::HttpResponse response;
  response.workspace_id = w1_;
  response.body_path = "/etc/passwd";
  models::Plugin plugin;
  plugin.directory = "/tmp/evil";
  models::WorkspaceMeta meta;
  meta.workspace_id = w1_;
  struct Case {
    std::string name;
    InternalEventPayload request;
    std::string reply;
  };
  // The reply shows which check refused. The moved folder claims W1 but its stored row is in W2,
  // so the stored row decides. The request is in W1 itself, but its parent F2 is not. A new record
  // has no id to name and appears as "(new)". W1 may not be deleted even from its own context, and
  // kind names are matched with exact letter case.
  const std::vector<Case> cases = {
      {"a new folder in another workspace", upsert(folder("", w2_, std::nullopt, "x")),
       error_json("folder (new)" + outside)},
      {"another workspace's folder moved here", upsert(folder(f2_, w1_, std::nullopt, "x")),
       error_json("folder " + f2_ + outside)},
      {"a request put into another workspace's folder",
       upsert(request(w1_, f2_, "x")), error_json("Folder " + f2_ + outside)},
      {"another workspace renamed", upsert(workspace(w2_, "mine")), error_json("workspace " + w2_ + outside)},
      {"settings", upsert(models::Settings{}), error_json("Upsert not supported for this model type")},
      {"a plugin record", upsert(plugin), error_json("Upsert not supported for this model type")},
      {"workspace metadata", upsert(meta), error_json("Upsert not supported for this model type")},
      {"a response's body path", upsert(response), error_json("Upsert not supported for this model type")},
      {"a delete in another workspace", make_payload(payload::DeleteModelRequest{{"http_request", r2_}}),
       error_json("HTTP request " + r2_ + outside)},
      {"a workspace delete", make_payload(payload::DeleteModelRequest{{"workspace", w1_}}),
       error_json("Delete not supported for this model type")},
      {"a kind in other letter case", make_payload(payload::DeleteModelRequest{{"Folder", f1_}}),
       error_json("Delete not supported for this model type")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ask_json(c.request, w1_), c.reply);
  }
  const std::string missing = ask_json(make_payload(payload::DeleteModelRequest{{"folder", "fl_none"}}), w1_);
  // A well-formed delete of an unknown id gets past the kind check and is reported as a failed
  // delete, unlike the null that a read of an unknown id gives.
  EXPECT_EQ(missing.rfind(R"({"type":"error_response","error":"Failed to delete folder: Model not found: )", 0), 0u) << missing;
  // Nothing of the refused writes reached the database.
  auto db = queries().connect();
  // Had the refused move gone through, F2 would now be in W1.
  EXPECT_EQ(models::get_folder(*db, f2_)->workspace_id, w2_);
  EXPECT_EQ(models::get_workspace(*db, w2_)->name, "W2");
  EXPECT_TRUE(models::get_http_request(*db, r2_));
  // Only F2 from SetUp; the refused new folder would make it two.
  EXPECT_EQ(models::list_folders(*db, w2_)->size(), 1u);
}

TEST_F(SharedRequests, HandsOtherKindsBack) {
  const InternalEventPayload toast = make_payload(payload::ShowToastRequest{});
  // Called without ask(), which counts any outcome but a reply as a failure. A toast request comes
  // back for the host to handle, and a plugin's reply to a boot request is ignored.
  auto outcome = handle_shared_request(queries(), *bodies_, toast, "plugin-a", w1_);
  ASSERT_TRUE(std::holds_alternative<HostRequest>(outcome));
  const InternalEventPayload reply = make_payload(payload::BootResponse{});
  EXPECT_TRUE(std::holds_alternative<Ignored>(handle_shared_request(queries(), *bodies_, reply, "plugin-a", w1_)));
}

}  // namespace
}  // namespace quib::plugin_events
