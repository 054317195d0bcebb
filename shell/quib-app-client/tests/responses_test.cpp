// The response read-back commands through `rpc`, over a real IPC client and real databases; the
// records, body files and request-body chunks are written directly through the models API.
#include <gtest/gtest.h>

#include <fstream>

#include "app_fixture.hpp"
#include "quib/app_client/services.hpp"
#include "quib/codec/codec.hpp"
#include "quib/models/http_response.hpp"
#include "quib/shell/ipc.hpp"

namespace quib::app_client {
namespace {

namespace fs = std::filesystem;
using codec::Json;

// The source given for the records that seed() stores.
const models::UpdateSource kImport = models::UpdateSourceImport{};

// Runs the application with a workspace and a request, a responses directory and a folder beside
// it, and one IPC client. Tests store responses with response() or response_with_body(), then send
// commands through call(), or through ok() and error(), which also check that the command
// succeeded or failed.
class ResponsesApp : public AppFixture {
 public:
  ResponsesApp() {
    start();
    auto workspace = seed(models::Workspace{});
    models::HttpRequest request;
    request.workspace_id = workspace.id;
    request_ = seed(request);
    fs::create_directories(responses());  // the first send makes it
    // A sibling of the responses directory, so that a stored path can reach it through "..".
    outside_ = dir() / "outside";
    fs::create_directories(outside_);
    // Made here and not as a plain member, because the application has to be started first.
    client_.emplace(client("main_0"));
  }

  // Returns the record as stored, with its generated id, so callers must go on with the result and
  // not with what they passed in. If storing fails the test fails and the record comes back
  // unchanged.
  template <class T>
  T seed(T record) {
    auto stored = query_manager_state(app()).with_tx(
        [&](models::ClientDb& db) { return db.upsert(record, kImport); });
    EXPECT_TRUE(stored) << stored.error().message();
    return stored ? std::move(*stored) : record;
  }

  // A stored response whose bodyPath is `body_path`.
  std::string response(std::optional<std::string> body_path) {
    models::HttpResponse response;
    response.workspace_id = request_.workspace_id;
    response.request_id = request_.id;
    response.body_path = std::move(body_path);
    return seed(response).id;
  }
  // A stored response with a body file in the responses directory holding `body`.
  std::string response_with_body(std::string_view body) {
    models::HttpResponse response;
    response.workspace_id = request_.workspace_id;
    response.request_id = request_.id;
    // Stored first for its id, which names the body file, and again below once the path is known.
    response = seed(response);
    const auto file = responses() / response.id;
    std::ofstream(file, std::ios::binary) << body;
    response.body_path = file.string();
    return seed(response).id;
  }

  const std::string& workspace_id() const { return request_.workspace_id; }
  fs::path responses() { return app().state<ResponsesDir>().path; }
  fs::path dir() { return responses().parent_path(); }
  const fs::path& outside() const { return outside_; }

  // Gives the reply's JSON text, or the command's error text, without judging either.
  std::expected<std::string, std::string> call(std::string_view command, const Json& payload) {
    return client_->rpc(command, payload.dump());
  }
  Json ok(std::string_view command, const Json& payload) {
    auto reply = call(command, payload);
    EXPECT_TRUE(reply) << command << ": " << reply.error();
    // After a failure this is null, which may equal what the caller expects; the EXPECT above has
    // failed the test all the same.
    return reply ? Json::parse(*reply) : Json();
  }
  std::string error(std::string_view command, const Json& payload) {
    auto reply = call(command, payload);
    EXPECT_FALSE(reply) << command << " answered " << *reply;
    return reply ? std::string() : reply.error();
  }

 private:
  models::HttpRequest request_;
  fs::path outside_;
  // A derived class's members are destroyed before its base, so the client goes before the fixture
  // that runs the application.
  std::optional<shell::IpcClient> client_;
};

// Reads bytes unchanged. A file that cannot be opened reads as an empty string, so tests that
// expect an empty or absent file check for its existence separately.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

Json id(const std::string& response_id) { return Json{{"responseId", response_id}}; }

// The lookup's own message, which the commands tested with this id pass on unchanged.
constexpr std::string_view kMissing =
    R"(Model not found: table "http_responses" id == "rs_missing")";
// cmd_save_response answers this text as it is; cmd_get_sse_events puts "I/O error: " before it.
constexpr std::string_view kOutside = "Response body is outside the responses directory";

TEST(ResponseCommands, BodyPathIsTheStoredTextAndOpensNothing) {
  ResponsesApp app;
  // A response without a body path answers null, not an error.
  EXPECT_EQ(app.ok("cmd_http_response_body_path", id(app.response(std::nullopt))), Json());
  // The path is only reported, so one outside the responses directory is no error here, while the
  // commands that read the file refuse it.
  EXPECT_EQ(app.ok("cmd_http_response_body_path", id(app.response("/etc/passwd"))), "/etc/passwd");
  EXPECT_EQ(app.error("cmd_http_response_body_path", id("rs_missing")), kMissing);
  EXPECT_EQ(app.error("cmd_http_response_body_path", Json::object()), "missing field `responseId`");
}

TEST(ResponseCommands, SaveResponseCopiesOnlyBodiesInsideTheResponsesDirectory) {
  ResponsesApp app;
  const auto target = app.outside() / "saved.bin";
  // 24 bytes against the body's 7: a copy that did not truncate the target would leave the old
  // tail behind.
  std::ofstream(target) << "an older and longer file";
  // The length is given because the body holds a NUL, where a plain C string would end.
  const std::string body("bytes\0\xFF", 7);
  const auto good = app.response_with_body(body);
  EXPECT_EQ(app.ok("cmd_save_response", {{"responseId", good}, {"filepath", target.string()}}),
            Json());
  EXPECT_EQ(read(target), body);

  const auto secret = app.outside() / "secret";
  std::ofstream(secret) << "not a body";
  const auto link = app.responses() / "rs_link";
  fs::create_symlink(secret, link);
  // Does not exist beforehand, so its absence after each refusal shows that the target was not
  // even created.
  const auto fresh = app.outside() / "fresh.bin";
  struct Case {
    std::string name;
    std::optional<std::string> body_path;
    std::string fault;
  };
  // The outside cases differ in how they get there: directly, through "..", through a link, or by
  // naming the directory itself. A path that stays inside but has no file gives a read error with
  // the path instead.
  const Case cases[] = {
      {"no body", std::nullopt, "Response does not have a body"},
      {"a file elsewhere", "/etc/passwd", std::string(kOutside)},
      {"up and out", (app.responses() / ".." / "outside" / "secret").string(),
       std::string(kOutside)},
      {"a link out of the directory", link.string(), std::string(kOutside)},
      {"the directory itself", app.responses().string(), std::string(kOutside)},
      {"a deleted body file", (app.responses() / "rs_gone").string(),
       "No such file or directory. Could not read " + (app.responses() / "rs_gone").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = app.response(c.body_path);
    EXPECT_EQ(
        app.error("cmd_save_response", {{"responseId", response}, {"filepath", fresh.string()}}),
        c.fault);
    EXPECT_FALSE(fs::exists(fresh));
  }
  EXPECT_EQ(
      app.error("cmd_save_response", {{"responseId", "rs_missing"}, {"filepath", fresh.string()}}),
      kMissing);
  EXPECT_EQ(app.error("cmd_save_response", Json::object()), "missing field `responseId`");
}

TEST(ResponseCommands, Base64IsDecodedStrictlyAndAFailedDecodeWritesNothing) {
  ResponsesApp app;
  const auto file = app.outside() / "data.bin";
  const auto save = [&](std::string data) {
    return Json{{"filepath", file.string()}, {"data", std::move(data)}};
  };
  // AP9o decodes to 00 FF 68 and aQ== to 69: a NUL, a byte that is not UTF-8, then "hi".
  EXPECT_EQ(app.ok("cmd_save_base64_to_binary", save("AP9oaQ==")), Json());
  EXPECT_EQ(read(file), std::string("\x00\xFFhi", 4));

  // Seven characters are not a multiple of four. R (82) ends in bits that belong to no byte and
  // must be zero, where Q's are. 32 is the space, which is not skipped. The last row has padding
  // before the end.
  for (auto [data, fault] : std::initializer_list<std::pair<std::string, std::string>>{
           {"AP9oaQ=", "Invalid input length."},
           {"AP9oaR==", "Invalid last symbol 82, offset 5."},
           {"AP9o aQ=", "Invalid symbol 32, offset 4."},
           {"AP9=aQ==", "Invalid padding."}}) {
    SCOPED_TRACE(data);
    EXPECT_EQ(app.error("cmd_save_base64_to_binary", save(data)),
              "Data is not valid base64: " + fault);
    // The file keeps the four bytes saved above: data that does not decode leaves the target as it
    // was.
    EXPECT_EQ(read(file), std::string("\x00\xFFhi", 4));
  }

  // Empty data is valid and replaces the earlier four bytes with an empty file.
  EXPECT_EQ(app.ok("cmd_save_base64_to_binary", save("")), Json());
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::file_size(file), 0u);
  // A missing parent folder is not created; the error names both the file and the folder.
  EXPECT_EQ(app.error("cmd_save_base64_to_binary",
                      {{"filepath", (app.outside() / "no" / "dir").string()}, {"data", ""}}),
            "No such file or directory. Could not write " + (app.outside() / "no" / "dir").string() +
                ": the folder " + (app.outside() / "no").string() + " does not exist");
  EXPECT_EQ(app.error("cmd_save_base64_to_binary", Json::object()), "missing field `filepath`");
}

TEST(ResponseCommands, RequestBodyIsAnArrayOfByteValuesOrNull) {
  ResponsesApp app;
  // The values around 127 and 128 and at 255 show that bytes are answered as unsigned numbers.
  const std::vector<std::uint8_t> body{0, 1, 127, 128, 255};
  // The body is stored under an id derived from the response's. No response record is made, so the
  // command answers from the blobs alone.
  auto stored = blob_manager_state(app.app()).with_tx([&](models::BlobWriteContext& blobs) {
    return blobs.insert_body(models::request_body_id("rs_sent"), body);
  });
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(app.call("cmd_http_request_body", id("rs_sent")), "[0,1,127,128,255]");
  // No stored body answers null, even for an id no response has.
  EXPECT_EQ(app.call("cmd_http_request_body", id("rs_never_sent")), "null");

  // A body whose numbers no reply could carry is refused by its size, before it is read.
  const std::vector<std::uint8_t> large(shell::kMaxMessageBytes / 2 + 1, 7);
  ASSERT_TRUE(blob_manager_state(app.app()).with_tx([&](models::BlobWriteContext& blobs) {
    return blobs.insert_body(models::request_body_id("rs_large"), large);
  }));
  EXPECT_EQ(app.error("cmd_http_request_body", id("rs_large")),
            "The request body is " + std::to_string(large.size()) +
                " bytes, more than its bytes as numbers could be in the 256 MiB one reply may hold");
}

TEST(ResponseCommands, EventsAreTheStoredRecordsOldestFirst) {
  ResponsesApp app;
  const auto response = app.response(std::nullopt);
  std::vector<models::HttpResponseEvent> stored;
  // Stored newest first, while each is put at the front of the expected list, so the list ends as
  // 10, 20. A reply in order of insertion would be 20, 10 and fail.
  for (int second : {20, 10}) {
    auto event = models::HttpResponseEvent::create(
        response, app.workspace_id(),
        models::HttpResponseEventInfo{"at " + std::to_string(second)});
    event.created_at = event.updated_at = {2024, 1, 1, 0, 0, static_cast<std::uint8_t>(second), 0};
    stored.insert(stored.begin(), app.seed(event));
  }
  EXPECT_EQ(app.ok("cmd_get_http_response_events", id(response)), codec::to_json_value(stored));
  // An unknown response has no events and gives an empty array, unlike the commands that look the
  // response up.
  EXPECT_EQ(app.ok("cmd_get_http_response_events", id("rs_missing")), Json::array());
}

TEST(ResponseCommands, SseEventsAreReadFromTheBodyFile) {
  ResponsesApp app;
  // The stream mixes CRLF and bare CR line ends. The comment gives nothing; the second event joins
  // its data lines with a line feed and inherits id 7, while type and retry start afresh. The last
  // data line has no blank line after it and is dropped.
  const auto stream = app.response_with_body(
      ": hello\r\nevent: ping\r\ndata: x\r\nid: 7\r\nretry: 3000\r\n\r\n"
      "data: a\rdata: b\r\rdata: cut");
  EXPECT_EQ(app.call("cmd_get_sse_events", id(stream)),
            R"([{"eventType":"ping","data":"x","id":"7","retry":3000},)"
            R"({"eventType":"message","data":"a\nb","id":"7","retry":null}])");
  EXPECT_EQ(app.ok("cmd_get_sse_events", id(app.response(std::nullopt))), Json::array());
  // Text without a colon is an unknown field, so there are no events and no error.
  EXPECT_EQ(app.ok("cmd_get_sse_events", id(app.response_with_body("not a stream"))),
            Json::array());
  // A stray byte in a keep-alive comment fails nothing; one in a field fails the stream.
  EXPECT_EQ(app.call("cmd_get_sse_events", id(app.response_with_body(":\xFF\ndata:a\n\n"))),
            R"([{"eventType":"message","data":"a","id":null,"retry":null}])");
  // 0xC3 needs a continuation byte and gets a line feed. The first event takes 10 bytes and "data:
  // " 6 more, which puts it at byte 16. The valid event before it is not answered: the whole call
  // fails.
  const auto invalid = app.response_with_body("data: ok\n\ndata: \xC3\n\n");
  EXPECT_EQ(app.error("cmd_get_sse_events", id(invalid)),
            "Event source error: invalid UTF-8 at byte 16 of the stream");
  EXPECT_EQ(app.error("cmd_get_sse_events", id("rs_missing")), kMissing);

  const auto secret = app.outside() / "secret";
  std::ofstream(secret) << "data: secret\n\n";
  const auto link = app.responses() / "rs_link";
  fs::create_symlink(secret, link);
  // The stored path and the resolved one both count: the link lies inside the directory but leads
  // out.
  for (const auto& path : {std::string("/etc/passwd"), secret.string(), link.string()}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(app.error("cmd_get_sse_events", id(app.response(path))),
              "I/O error: " + std::string(kOutside));
  }
  // Inside the directory but absent: the system's error, not the refusal above.
  const auto gone = app.response((app.responses() / "rs_gone").string());
  EXPECT_EQ(app.error("cmd_get_sse_events", id(gone)), "I/O error: No such file or directory");
}

// The body file is read a mebibyte at a time: an event split there reads as in one piece, and
// what no reply could carry (here a data line past 256 MiB) fails without being held whole.
TEST(ResponseCommands, SseEventsOfALargeBodyAreReadInPieces) {
  ResponsesApp app;
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  const std::string event = "data: x\r";  // its CR the first piece's last byte, its LF the next's first
  // The colon, the padding, the line feed and the 8 bytes of the event add up to exactly one
  // piece; the assertion below guards that sum.
  std::string body = ":" + std::string(kPiece - 2 - event.size(), 'p') + "\n" + event;
  ASSERT_EQ(body.size(), kPiece);
  // The leading line feed completes the CR before it. Taken as a second line end it would be a
  // blank line, and x and y would come out as two events.
  body += "\ndata: y\n\n";
  EXPECT_EQ(app.call("cmd_get_sse_events", id(app.response_with_body(body))),
            R"([{"eventType":"message","data":"x\ny","id":null,"retry":null}])");

  const auto open_line = app.response_with_body("data: ");
  {
    // The block closes the file before the command reads it.
    std::ofstream file(app.responses() / open_line, std::ios::binary | std::ios::app);
    const std::string mebibyte(kPiece, 'x');
    // 257 pieces make the data line one mebibyte longer than the bound, while the test holds a
    // single piece in memory.
    for (int i = 0; i < 257; ++i) file << mebibyte;
    // Ends the line, so it counts as data; an unfinished last line would be skipped.
    file << "\n";
  }
  EXPECT_EQ(app.error("cmd_get_sse_events", id(open_line)),
            "Event source error: the events of the body pass the 256 MiB one reply may hold; cmd_save_response "
            "copies the body anywhere, at any size");
}

// Only events count against the reply's bound: a comment and the unfinished line after the last
// line end give none, so at any size they are skipped (the long stretch is a hole in the file).
TEST(ResponseCommands, SseCommentsAndAnUnfinishedLastLineAreNotCounted) {
  ResponsesApp app;
  constexpr std::uintmax_t kMebibyte = std::uintmax_t{1} << 20;
  const std::string one = R"({"eventType":"message","data":"one","id":null,"retry":null})";
  const std::string two = R"({"eventType":"message","data":"two","id":null,"retry":null})";
  struct Case {
    std::string_view head;
    std::uintmax_t hole;
    std::string_view tail;
    std::string events;
  };
  // In the first row the hole lies in a comment, and the event after it must still be found. In
  // the second it lies in a data line that never ends, so only the event before it is answered,
  // although the same line with an end would pass the bound.
  const Case cases[] = {
      {"data: one\n\n:", 300 * kMebibyte, "\ndata: two\n\n", "[" + one + "," + two + "]"},
      {"data: one\n\ndata: ", 257 * kMebibyte, "", "[" + one + "]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    const auto response = app.response_with_body(c.head);
    const auto file = app.responses() / response;
    // Grows the file past the head by the hole's size; the tail is then appended after it, so the
    // order of these two steps matters.
    fs::resize_file(file, c.head.size() + c.hole);
    std::ofstream(file, std::ios::binary | std::ios::app) << c.tail;
    EXPECT_EQ(app.call("cmd_get_sse_events", id(response)), c.events);
  }
}

}  // namespace
}  // namespace quib::app_client
