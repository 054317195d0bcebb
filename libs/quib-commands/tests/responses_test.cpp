// Reading a stored response back, over a real db.sqlite and blobs.sqlite in a temp dir, and the
// file steps over real files.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "quib/commands/responses.hpp"
#include "quib/models/init.hpp"

namespace quib::commands {
namespace {

namespace fs = std::filesystem;
using models::HttpResponse;

// Each test gets its own database pair in a fresh directory, seeds rows through the fixture's
// helpers and then calls the response functions on a reader or blob connection opened after the
// writes.
class ResponsesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps concurrent runs apart. Nothing here creates the directory, so init
    // has to, and the file test relies on it too.
    dir_ = fs::temp_directory_path() / ("quib_responses_" + std::to_string(std::random_device{}()));
    auto databases = models::init(dir_ / "db.sqlite", dir_ / "blobs.sqlite");
    ASSERT_TRUE(databases) << databases.error().message();
    databases_.emplace(std::move(*databases));
  }
  void TearDown() override {
    // The databases are closed before their files are deleted. If SetUp stopped early the optional
    // is empty and reset does nothing.
    databases_.reset();
    fs::remove_all(dir_);
  }

  // Returns the row as the upsert handed it back, so callers must keep the result to get its id.
  // ASSERT macros need a void function, so a failure is only recorded and the input comes back
  // instead.
  template <class T>
  T seed(T record) {
    auto stored = databases_->query_manager.with_tx(
        [&](models::ClientDb& db) { return db.upsert(record, models::UpdateSourceImport{}); });
    EXPECT_TRUE(stored) << stored.error().message();
    return stored ? std::move(*stored) : record;
  }

  // Seeds parents first, because each id goes into the next record: workspace, then request, then
  // response. Every call makes a new set, and without an argument the response has no body path.
  HttpResponse response(std::optional<std::string> body_path = {}) {
    models::Workspace workspace;
    workspace.name = "W";
    workspace = seed(workspace);
    models::HttpRequest request;
    request.workspace_id = workspace.id;
    request = seed(request);
    HttpResponse response;
    response.workspace_id = workspace.id;
    response.request_id = request.id;
    response.body_path = std::move(body_path);
    return seed(response);
  }

  models::ClientDbReader db() { return databases_->query_manager.connect().value(); }

  fs::path dir_;
  std::optional<models::Databases> databases_;
};

// Reads without read_whole_file, so checks on copied files don't depend on the code under test. A
// file that cannot be opened reads as empty.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

constexpr std::string_view kMissing =
    R"(Model not found: table "http_responses" id == "rs_missing")";

// A response without a body is a successful nullopt for http_response_body_path but an error for
// body_path_to_save; an unknown id is the same error in both.
TEST_F(ResponsesTest, BodyPathIsTheStoredTextAndSaveNeedsOne) {
  const auto with = response("/nowhere/rs_1");
  const auto without = response();
  auto reader = db();
  EXPECT_EQ(http_response_body_path(reader, with.id).value(), "/nowhere/rs_1");
  EXPECT_EQ(http_response_body_path(reader, without.id).value(), std::nullopt);
  EXPECT_EQ(http_response_body_path(reader, "rs_missing").error().message(),
            kMissing);
  EXPECT_EQ(body_path_to_save(reader, with.id), "/nowhere/rs_1");
  EXPECT_EQ(body_path_to_save(reader, without.id).error().message(),
            "Response does not have a body");
  EXPECT_EQ(body_path_to_save(reader, "rs_missing").error().message(),
            kMissing);
}

TEST_F(ResponsesTest, EventsComeOldestFirstAndAnUnknownIdHasNone) {
  const auto stored = response();
  // Written newest first, so only the listing's order can put them right.
  for (int second : {30, 10, 20}) {
    auto event = models::HttpResponseEvent::create(
        stored.id, stored.workspace_id,
        models::HttpResponseEventInfo{"at " + std::to_string(second)});
    // Replaces the timestamps set by create, giving 30, 10 and 20 seconds past midnight. The test
    // holds only if the upsert keeps them.
    event.created_at = event.updated_at = {2024, 1, 1, 0, 0, static_cast<std::uint8_t>(second), 0};
    seed(event);
  }
  auto reader = db();
  auto events = http_response_events(reader, stored.id);
  ASSERT_TRUE(events) << events.error().message();
  std::vector<std::string> messages;
  for (const auto& e : *events) {
    messages.push_back(std::get<models::HttpResponseEventInfo>(e.event).message);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"at 10", "at 20", "at 30"}));
  EXPECT_EQ(http_response_events(reader, "rs_missing")->size(), 0u);
}

TEST_F(ResponsesTest, RequestBodyJoinsChunksInOrderOrIsNone) {
  // Two and a half chunks, so the join must handle both full chunks and a shorter last one.
  std::vector<std::uint8_t> body(models::kBodyChunkSize * 5 / 2);
  // The values run 0, 2, 4, 7, 9 and repeat only after 768 bytes, which helps reveal misplaced
  // data.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7 / 3);
  auto stored = databases_->blob_manager.with_tx([&](models::BlobWriteContext& blobs) {
    return blobs.insert_body(models::request_body_id("rs_1"), body);
  });
  ASSERT_TRUE(stored) << stored.error().message();
  auto blobs = databases_->blob_manager.connect().value();
  auto read_back = http_request_body(blobs, "rs_1");
  // The outer check is for an error, the inner one for an absent body, hence the double
  // dereference below.
  ASSERT_TRUE(read_back && *read_back);
  EXPECT_EQ(**read_back, body);
  EXPECT_EQ(http_request_body(blobs, "rs_2").value(), std::nullopt);
  // The id is taken as a response id: "rs_1.request" names "rs_1.request.request".
  EXPECT_EQ(http_request_body(blobs, "rs_1.request").value(), std::nullopt);
}

TEST_F(ResponsesTest, FilesAreReadWholeCopiedAndWrittenReplacingWhatWasThere) {
  const auto from = dir_ / "from";
  const auto to = dir_ / "to";
  std::string big(200000, 'x');
  // A trailing NUL would be lost by any step that treated the content as a C string.
  big[199999] = '\0';
  ASSERT_TRUE(write_file_replacing(from, big));
  EXPECT_EQ(read_whole_file(from), big);
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // copy.
  std::ofstream(to) << "an older and longer content";
  ASSERT_TRUE(copy_file_replacing(from, to));
  EXPECT_EQ(read(to), big);
  // Going from 200000 bytes to 0 shows that old content is cut off and that an empty write still
  // leaves a file.
  ASSERT_TRUE(write_file_replacing(to, ""));
  EXPECT_TRUE(fs::exists(to));
  EXPECT_EQ(fs::file_size(to), 0u);

  EXPECT_EQ(read_whole_file(dir_ / "missing").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_whole_file(dir_).error(), std::errc::is_a_directory);
  // The system's words stay first and whole; the file follows, and a folder that is not there.
  const fs::path nowhere = dir_ / "no" / "file";
  const std::string missing_folder = "No such file or directory. Could not write " + nowhere.string() +
                                     ": the folder " + (dir_ / "no").string() + " does not exist";
  EXPECT_EQ(copy_file_replacing(from, nowhere).error().message(), missing_folder);
  EXPECT_EQ(write_file_replacing(nowhere, "x").error().message(), missing_folder);
  // Here the parent folder exists, so the message ends at the path with no folder clause.
  EXPECT_EQ(write_file_replacing(dir_, "x").error().message(), "Is a directory. Could not write " + dir_.string());
  EXPECT_EQ(copy_file_replacing(dir_ / "missing", to).error().message(),
            "No such file or directory. Could not read " + (dir_ / "missing").string());
}

}  // namespace
}  // namespace quib::commands
