#include "quib/send/pipeline.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <sys/mount.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <latch>
#include <mutex>
#include <sstream>
#include <thread>

#include "databases_fixture.hpp"
#include "quib/models/blob_store.hpp"
#include "quib/models/recording.hpp"
#include "quib/models/queries/lookups.hpp"
#include "quib/models/queries/record_writes.hpp"
#include "quib/http/text.hpp"
#include "quib/models/resolved_settings.hpp"
#include "quib/send/workers.hpp"
#include "support/held_lookups.hpp"
#include "support/http_testing.hpp"
#include "support/test_server.hpp"

namespace quib::send {
namespace {

namespace asio = boost::asio;
namespace ht = http::test_support;
using namespace std::chrono_literals;
using SendResult = std::expected<SendOutcome, SendFailure>;

// No template functions are called by these requests; any call is a test fault.
class NoFunctions final : public templates::TemplateCallback {
 public:
  templates::RenderResult<std::string> run(std::string fn_name, templates::FunctionArgs) override {
    co_return std::unexpected(templates::TemplateError::render_error("unexpected call " + fn_name));
  }
  std::expected<std::string, templates::TemplateError> transform_arg(std::string_view,
                                                                     std::string_view,
                                                                     std::string_view value) override {
    return std::string(value);
  }
};

// Adds its headers to the sendable request, as an authentication plugin does.
class HeaderAuth final : public AuthHook {
 public:
  explicit HeaderAuth(http::Headers headers) : headers_(std::move(headers)) {}
  boost::asio::awaitable<std::expected<void, std::string>> apply(
      const models::HttpRequest&, const std::string&, http::SendableHttpRequest& request) override {
    for (const auto& [name, value] : headers_) request.insert_header(name, value);
    co_return std::expected<void, std::string>{};
  }

 private:
  http::Headers headers_;
};

class FailingAuth final : public AuthHook {
 public:
  boost::asio::awaitable<std::expected<void, std::string>> apply(
      const models::HttpRequest&, const std::string&, http::SendableHttpRequest&) override {
    co_return std::unexpected(std::string("Auth plugin returned empty"));
  }
};

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class PipelineTest : public test_support::DatabasesTest {
 protected:
  void SetUp() override {
    DatabasesTest::SetUp();
    models::Workspace ws;
    ws.name = "Home";
    ws_ = seed(ws);
  }

  models::HttpRequest request(std::string url) {
    models::HttpRequest r;
    r.workspace_id = ws_.id;
    r.url = std::move(url);
    return seed(r);
  }

  // A record as the send command creates it: stored, `initialized`.
  models::HttpResponse created_response(const models::HttpRequest& r) {
    models::HttpResponse response;
    response.request_id = r.id;
    response.workspace_id = r.workspace_id;
    return seed(response);
  }

  std::filesystem::path responses() const { return dir_ / "responses"; }

  PersistenceContext persistence() {
    return {models::UpdateSourceWindow{"main"}, query_manager(), blobs(), responses()};
  }

  SendInputs inputs(const models::HttpRequest& r, bool persisted = true) {
    SendInputs in;
    in.context.request = r;
    in.context.resolved_settings = models::resolve_from_workspace(ws_);
    if (persisted) {
      in.response = created_response(r);
      in.persistence = persistence();
    }
    in.template_callback = std::make_shared<NoFunctions>();
    return in;
  }

  // The send's own time-out as its bound, for a send that pauses (test_support::bounded).
  static SendInputs bounded(SendInputs in) {
    in.context.resolved_settings.request_timeout.value =
        static_cast<std::int32_t>(std::chrono::milliseconds(ht::kSendBound).count());
    return in;
  }

  // The manager caches clients by connection id: a test that changes client settings passes
  // its own.
  SendResult send(SendInputs in, std::string connection_id = "pctx_test") {
    asio::io_context io;
    return send_on(io, std::move(in), std::move(connection_id));
  }

  SendResult send_on(asio::io_context& io, SendInputs in, std::string connection_id = "pctx_test") {
    in.transport = std::make_shared<ConnectionManagerTransport>(
        make_send_hook(in.context, std::move(connection_id), manager_, in.cancel));
    in.blocking = pool_.get_executor();
    std::optional<SendResult> out;
    asio::co_spawn(io, send_http_request(std::move(in)), [&](std::exception_ptr e, SendResult r) {
      if (e) std::rethrow_exception(e);
      out = std::move(r);
    });
    io.run();
    return std::move(*out);
  }

  models::HttpResponse stored(const std::string& id) {
    auto db = query_manager().connect().value();
    auto found = get_http_response(db, id);
    EXPECT_TRUE(found) << found.error().message();
    return found ? *found : models::HttpResponse{};
  }

  // The stored versions of one response, in write order.
  std::vector<models::HttpResponse> writes_of(const std::string& id) {
    std::vector<models::HttpResponse> out;
    for (auto& payload : changes().drain()) {
      if (const auto* r = std::get_if<models::HttpResponse>(&payload.model); r && r->id == id) {
        out.push_back(*r);
      }
    }
    return out;
  }

  std::vector<std::size_t> chunk_sizes(const std::string& body_id) {
    std::vector<std::size_t> sizes;
    auto chunks = blobs().connect().value().get_chunks(body_id);
    EXPECT_TRUE(chunks);
    if (chunks) {
      for (const auto& c : *chunks) sizes.push_back(c.data.size());
    }
    return sizes;
  }

  models::Workspace ws_;
  http::HttpConnectionManager manager_;
  asio::thread_pool pool_{2};
};

std::vector<models::HttpResponseState> states(const std::vector<models::HttpResponse>& writes) {
  std::vector<models::HttpResponseState> out;
  for (const auto& w : writes) out.push_back(w.state);
  return out;
}

TEST_F(PipelineTest, PersistedSendRecordsHeadBodyFileAndTimeline) {
  ht::Server server([](const ht::Request&) { return ht::reply("hello", 200, {{"X-Test", "yes"}}); });
  auto r = request(server.url("/hi"));
  r.headers = {{true, "X-Up", "1", std::nullopt}};
  auto in = inputs(r);
  const std::string id = in.response->id;

  auto result = send(std::move(in));
  ASSERT_TRUE(result) << result.error().error.message();
  const auto& response = result->response;
  EXPECT_EQ(response.id, id);
  EXPECT_EQ(response.state, models::HttpResponseState::Closed);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.url, server.url("/hi"));
  EXPECT_EQ(response.content_length, 5);
  EXPECT_EQ(response.content_length_compressed, 5);
  EXPECT_FALSE(response.request_content_length);
  EXPECT_FALSE(response.error);
  EXPECT_TRUE(std::ranges::any_of(response.headers, [](const auto& h) {
    return h.name == "x-test" && h.value == "yes";
  }));
  EXPECT_EQ(response.body_path, (responses() / id).string());
  EXPECT_EQ(file_text(responses() / id), "hello");
  EXPECT_TRUE(std::holds_alternative<BodyNotKept>(result->body));
  EXPECT_EQ(stored(id), response);

  // Each stage is its own write: the record as it goes out (URL and request headers), the
  // head, the close; a body that came with its head closes the record in the head's write.
  const auto writes = writes_of(id);
  ASSERT_GE(writes.size(), 2u);
  ASSERT_LE(writes.size(), 3u);
  EXPECT_EQ(writes.front().state, models::HttpResponseState::Initialized);
  EXPECT_EQ(writes[0].url, server.url("/hi"));
  EXPECT_EQ(writes[0].request_headers, (std::vector<models::HttpResponseHeader>{{"X-Up", "1"}}));
  EXPECT_EQ(writes[1].status, 200);
  EXPECT_EQ(writes.back().state, models::HttpResponseState::Closed);
  if (writes.size() == 3) {
    EXPECT_EQ(writes[1].state, models::HttpResponseState::Connected);
  }

  auto db = query_manager().connect().value();
  auto events = list_http_response_events(db, id);
  ASSERT_TRUE(events);
  std::ranges::sort(*events, {}, [](const auto& e) { return e.created_at; });
  std::vector<std::string> settings;
  for (const auto& e : *events) {
    if (const auto* s = std::get_if<models::HttpResponseEventSetting>(&e.event)) {
      settings.push_back(s->name);
    }
  }
  EXPECT_EQ(settings, (std::vector<std::string>{"validate_certificates", "redirects", "timeout",
                                                "send_cookies", "store_cookies", "http_version"}));
  EXPECT_GT(events->size(), 6u);  // the transport's own entries follow
}

// What the record keeps of the responses that used to be lost: a 3xx without Location as the
// final response, and a streamed upload behind a 307 (sent again whole; its stored copy is the
// first hop's, once). Header values beyond visible ASCII are left out whole.
TEST_F(PipelineTest, LeavesOutNonAsciiHeadersKeepsFinal3xxAndRedirectedUploads) {
  ht::Server server([](const ht::Request& req) {
    if (req.target == "/moved") return ht::reply("moved body", 301, {{"X-Caf", "caf\xc3\xa9"}, {"X-Old", "\xe9t\xe9"}});
    if (req.target == "/upload") return ht::reply("", 307, {{"Location", "/landing/\xc3\xa9"}});
    return ht::reply(std::to_string(req.body.size()) + " bytes at " + req.target);
  });
  auto moved = send(inputs(request(server.url("/moved"))));
  ASSERT_TRUE(moved) << moved.error().error.message();
  const auto record = stored(moved->response.id);
  EXPECT_EQ(record.state, models::HttpResponseState::Closed);
  EXPECT_EQ(record.status, 301);
  EXPECT_FALSE(record.error);
  EXPECT_EQ(file_text(responses() / record.id), "moved body");
  const auto value_of = [&](std::string_view name) {
    const auto found = std::ranges::find_if(record.headers, [&](const auto& h) { return h.name == name; });
    return found == record.headers.end() ? std::string("<none>") : found->value;
  };
  // Values beyond visible ASCII are left out whole, never stored as other bytes.
  EXPECT_EQ(value_of("x-caf"), "<none>");
  EXPECT_EQ(value_of("x-old"), "<none>");

  const auto upload = dir_ / "upload.txt";
  std::ofstream(upload, std::ios::binary) << std::string(100000, 'u');
  auto r = request(server.url("/upload"));
  r.method = "POST";
  r.body_type = "multipart/form-data";
  r.body = {{"form", models::Json::array({{{"name", "f"}, {"file", upload.string()}}})}};
  auto in = bounded(inputs(r));
  in.context.resolved_settings.follow_redirects.value = true;
  auto sent = send(std::move(in));
  ASSERT_TRUE(sent) << sent.error().error.message();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].body, requests[1].body);
  EXPECT_EQ(file_text(responses() / sent->response.id),
            std::to_string(requests[1].body.size()) + " bytes at /landing/%C3%A9");
  auto captured = blobs().connect().value().read_body(models::request_body_id(sent->response.id));
  ASSERT_TRUE(captured);
  EXPECT_EQ(std::string(captured->begin(), captured->end()), requests[1].body);
}

TEST_F(PipelineTest, DecodedLengthAndCompressedLengthAreKeptApart) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += "line " + std::to_string(i % 7) + "\n";
  text.resize(3000, '.');
  const std::string compressed = ht::gzip(text);
  ht::Server server([&](const ht::Request&) {
    return ht::reply(compressed, 200, {{"Content-Encoding", "gzip"}});
  });
  auto result = send(inputs(request(server.url())));
  ASSERT_TRUE(result) << result.error().error.message();
  EXPECT_EQ(result->response.content_length, 3000);
  EXPECT_EQ(result->response.content_length_compressed, static_cast<std::int32_t>(compressed.size()));
  EXPECT_EQ(file_text(responses() / result->response.id), text);
}

// A body of two gzip members is stored whole; one that does not decode closes the record with
// an error naming the coding, never as a shorter body with no error.
TEST_F(PipelineTest, EveryGzipMemberIsStoredAndABrokenBodyNamesItsCoding) {
  struct Case {
    std::string coding, body, stored, error;
  };
  const Case cases[] = {
      {"gzip", ht::gzip("Hello, ") + ht::gzip("World!\n"), "Hello, World!\n", ""},
      {"gzip", ht::gzip("Hello, ") + "garbage", "Hello, ",
       "Failed to read response body: gzip data is invalid: incorrect header check"},
      {"br", "\x25\x5d\x05\x17\x58\xe9\x5e\xd4", "",
       "Failed to read response body: Brotli data is invalid: CL_SPACE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored + c.error);
    ht::Server server([&](const ht::Request&) {
      return ht::reply(c.body, 200, {{"Content-Encoding", c.coding}});
    });
    auto in = inputs(request(server.url()));
    const std::string id = in.response->id;
    auto result = send(std::move(in));
    EXPECT_EQ(result ? "" : result.error().error.message(), c.error);
    const auto record = stored(id);
    EXPECT_EQ(record.state, models::HttpResponseState::Closed);
    EXPECT_EQ(record.error.value_or(""), c.error);
    EXPECT_EQ(file_text(responses() / id), c.stored);
  }
}

TEST_F(PipelineTest, SlowBodyGivesProgressWritesAtMostEveryHundredMilliseconds) {
  // 36 pieces 10 ms apart: about 350 ms of body.
  ht::Server server([](const ht::Request&) { return ht::streamed(36, std::string(100, 'p'), 10ms); });
  auto in = inputs(request(server.url()));
  const std::string id = in.response->id;
  auto result = send(std::move(in));
  ASSERT_TRUE(result) << result.error().error.message();
  EXPECT_EQ(result->response.content_length, 3600);

  // The first write, the head's, then progress, then the close.
  const auto writes = writes_of(id);
  ASSERT_GE(writes.size(), 5u);
  EXPECT_EQ(writes.front().state, models::HttpResponseState::Initialized);
  EXPECT_EQ(writes[1].state, models::HttpResponseState::Connected);
  EXPECT_EQ(writes[1].elapsed, 0);  // the head's own: no body counted yet
  EXPECT_EQ(writes.back().state, models::HttpResponseState::Closed);
  const auto progress = std::ranges::count(states(writes), models::HttpResponseState::Connected) - 1;
  // About three; never more than one per 100 ms of the whole send.
  EXPECT_GE(progress, 2);
  EXPECT_LE(progress, result->response.elapsed / 100);
  for (std::size_t i = 2; i + 1 < writes.size(); ++i) {
    EXPECT_EQ(writes[i].state, models::HttpResponseState::Connected);
    EXPECT_GT(writes[i].content_length.value_or(0), 0);
    EXPECT_GE(writes[i].elapsed, 100);
  }
}

TEST_F(PipelineTest, CancelWhileTheBodyStreamsClosesWithTheBytesReceived) {
  ht::Server server([](const ht::Request&) { return ht::streamed(100, std::string(1000, 'c'), 20ms); });
  auto in = inputs(request(server.url()));
  auto channel = cancel_channel();
  const CancelSender canceller = channel.first;
  in.cancel = std::move(channel.second);
  std::atomic<std::uint64_t> seen = 0;
  in.body_sink = [&](std::string_view chunk) {
    seen += chunk.size();
    return true;
  };
  // Cancels from outside, as the front end's event does, once some of the body is in.
  std::jthread cancel_later([&] {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (seen < 5000 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(canceller.cancel());
  });
  auto result = send(std::move(in));
  ASSERT_TRUE(result) << result.error().error.message();
  const auto& response = result->response;
  EXPECT_EQ(response.state, models::HttpResponseState::Closed);
  EXPECT_FALSE(response.error);
  EXPECT_TRUE(std::holds_alternative<BodyStreamed>(result->body));
  EXPECT_LT(response.content_length.value_or(0), 100000);
  EXPECT_EQ(static_cast<std::uint64_t>(response.content_length.value_or(-1)), seen.load());
  EXPECT_EQ(std::filesystem::file_size(responses() / response.id), seen.load());
  EXPECT_EQ(stored(response.id), response);

  // The send has ended: its reader is gone, so a late cancel fails.
  cancel_later.join();
  EXPECT_EQ(canceller.cancel().error(), "SendError { .. }");
}

TEST_F(PipelineTest, AResponseDeletedDuringTheSendStaysDeleted) {
  ht::Server server([](const ht::Request&) { return ht::streamed(60, std::string(1000, 'd'), 10ms); });
  auto in = inputs(request(server.url()));
  const models::HttpResponse created = *in.response;
  std::atomic<std::uint64_t> seen = 0;
  in.body_sink = [&](std::string_view chunk) {
    seen += chunk.size();
    return true;
  };
  // The user deletes the response from the history once some of the body is in.
  std::jthread delete_later([&] {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (seen < 3000 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
    auto deleted = query_manager().with_tx([&](models::ClientDb& db) {
      return delete_http_response(db, created, models::UpdateSourceWindow{"main"});
    });
    EXPECT_TRUE(deleted) << deleted.error().message();
  });
  auto result = send(std::move(in));
  delete_later.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error.kind(), SendErrorKind::PersistResponse);
  EXPECT_FALSE(result.error().recorded);
  ASSERT_TRUE(result.error().unrecorded);
  EXPECT_EQ(result.error().unrecorded->kind(), models::ModelErrorKind::ModelNotFound);
  auto db = query_manager().connect().value();
  EXPECT_FALSE(get_http_response(db, created.id));
  EXPECT_EQ(count("http_response_events"), 0);
}

TEST_F(PipelineTest, StoppingTheRuntimeCancelsTheSendAndWaitsForItsThread) {
  ht::Server server([](const ht::Request&) { return ht::streamed(200, std::string(1000, 's'), 20ms); });
  auto in = inputs(request(server.url()));
  const std::string id = in.response->id;
  auto channel = cancel_channel();
  in.cancel = std::move(channel.second);
  in.transport = std::make_shared<ConnectionManagerTransport>(
      make_send_hook(in.context, "pctx_test", manager_, in.cancel));
  in.blocking = pool_.get_executor();
  bool completed = false;
  {
    asio::io_context io;
    asio::co_spawn(io, send_http_request(std::move(in)), [&](std::exception_ptr, SendResult) {
      completed = true;
    });
    std::jthread runner([&] { io.run(); });
    // Stop once the body streams (the head is stored before the first body byte, so the body
    // file must hold some); destroying the context then joins the send's thread.
    const auto streaming = [&] {
      std::error_code error;
      return stored(id).state == models::HttpResponseState::Connected &&
             std::filesystem::file_size(responses() / id, error) > 0 && !error;
    };
    for (int i = 0; i < 2000 && !streaming(); ++i) {
      std::this_thread::sleep_for(5ms);
    }
    io.stop();
  }
  EXPECT_FALSE(completed);
  const auto record = stored(id);
  EXPECT_EQ(record.state, models::HttpResponseState::Closed);
  EXPECT_EQ(record.error,
            "The send was stopped because the program shut down; the response body may be incomplete");
  EXPECT_GT(record.content_length.value_or(0), 0);
  EXPECT_LT(record.content_length.value_or(0), 200000);
  EXPECT_EQ(std::filesystem::file_size(responses() / id),
            static_cast<std::uintmax_t>(record.content_length.value_or(-1)));
}

// One send of a request is held at its server while 25 later sends of it complete, each pruning
// the history as it starts: the held one is never pruned from under itself, so it ends well,
// and its close prunes it, past the 20 newest, leaving 20.
TEST_F(PipelineTest, ASendInFlightIsPrunedOnlyOnceItHasEnded) {
  std::latch arrived(1);
  std::latch release(1);
  ht::Server server([&](const ht::Request& req) {
    if (req.target == "/held") {
      arrived.count_down();
      release.wait();
    }
    return ht::reply("done");
  });
  const auto held_request = request(server.url("/held"));
  auto later_request = held_request;
  later_request.url = server.url("/later");
  auto held_inputs = inputs(held_request);
  const std::string held_id = held_inputs.response->id;
  std::optional<SendResult> held;
  asio::io_context held_io;
  held_inputs.transport = std::make_shared<ConnectionManagerTransport>(
      make_send_hook(held_inputs.context, "pctx_test", manager_, held_inputs.cancel));
  held_inputs.blocking = pool_.get_executor();
  asio::co_spawn(held_io, send_http_request(std::move(held_inputs)), [&](std::exception_ptr e, SendResult r) {
    if (e) std::rethrow_exception(e);
    held = std::move(r);
  });
  std::jthread runner([&] { held_io.run(); });
  // Let go of the held send however the test leaves, before the runner is joined.
  struct Release {
    std::latch& latch;
    ~Release() { latch.count_down(); }
  };
  auto releasing = std::make_optional<Release>(release);
  arrived.wait();

  for (int n = 0; n < 25; ++n) {
    SCOPED_TRACE(n);
    // No stored record: the pipeline's first write creates it, and that store prunes.
    auto in = inputs(later_request, false);
    in.response = models::HttpResponse{};
    in.persistence = persistence();
    auto later = send(std::move(in));
    ASSERT_TRUE(later) << later.error().error.message();
  }
  const std::string of_request = "http_responses WHERE request_id = '" + held_request.id + "'";
  EXPECT_EQ(count(of_request), 21);

  releasing.reset();
  runner.join();
  ASSERT_TRUE(held);
  ASSERT_TRUE(*held) << held->error().error.message();
  EXPECT_EQ((*held)->response.state, models::HttpResponseState::Closed);
  EXPECT_EQ(count(of_request), 20);
  EXPECT_EQ(count("http_responses WHERE id = '" + held_id + "'"), 0);
  EXPECT_FALSE(std::filesystem::exists(responses() / held_id));
}

// Each send blocks a thread of its own, not the runtime's one worker nor the two pool threads.
TEST_F(PipelineTest, TwentySlowSendsAtOnceAllComplete) {
  ht::Server server([](const ht::Request&) {
    auto r = ht::streamed(3, "slow", 100ms);
    r.delay = 200ms;
    return r;
  });
  const auto r = request(server.url());
  asio::io_context io;
  std::vector<std::string> ids;
  int completed = 0;
  for (int i = 0; i < 20; ++i) {
    auto in = inputs(r);
    ids.push_back(in.response->id);
    in.transport = std::make_shared<ConnectionManagerTransport>(
        make_send_hook(in.context, "pctx_test", manager_, in.cancel));
    in.blocking = pool_.get_executor();
    asio::co_spawn(io, send_http_request(std::move(in)), [&](std::exception_ptr e, SendResult result) {
      if (e) std::rethrow_exception(e);
      EXPECT_TRUE(result) << result.error().error.message();
      ++completed;
    });
  }
  io.run();
  EXPECT_EQ(completed, 20);
  for (const auto& id : ids) {
    const auto record = stored(id);
    EXPECT_EQ(record.state, models::HttpResponseState::Closed);
    EXPECT_EQ(file_text(responses() / id), "slowslowslow");
  }
}

// The timeline writer is held back, so the send's queue fills: ten hops' entries before the head
// and a thousand 100-byte reads after it. Nothing is lost: every redirect is there, and the
// chunk entries (added up past the queue's capacity) account for every byte.
TEST_F(PipelineTest, AFullTimelineQueueKeepsEveryRedirectAndEveryByte) {
  ht::Server server([](const ht::Request& req) {
    const int left = std::stoi(req.target.substr(3));
    if (left > 0) return ht::reply("", 302, {{"Location", "/r/" + std::to_string(left - 1)}});
    return ht::streamed(1000, std::string(100, 'b'), 1ms);
  });
  auto in = inputs(request(server.url("/r/10")));
  const std::string id = in.response->id;
  asio::io_context io;
  std::optional<SendResult> result;
  {
    const auto held = hold_timeline_writer(io);
    result = send_on(io, std::move(in));
  }
  ASSERT_TRUE(*result) << result->error().error.message();
  EXPECT_EQ((*result)->response.content_length, 100000);
  EXPECT_EQ(std::filesystem::file_size(responses() / id), 100000u);

  auto db = query_manager().connect().value();
  auto events = list_http_response_events(db, id);
  ASSERT_TRUE(events) << events.error().message();
  std::vector<std::string> redirects;
  std::size_t received_urls = 0;
  std::uint64_t bytes = 0;
  for (const auto& e : *events) {
    if (const auto* r = std::get_if<models::HttpResponseEventRedirect>(&e.event)) redirects.push_back(r->url);
    if (std::holds_alternative<models::HttpResponseEventReceiveUrl>(e.event)) ++received_urls;
    if (const auto* c = std::get_if<models::HttpResponseEventChunkReceived>(&e.event)) bytes += c->bytes;
  }
  std::vector<std::string> expected;
  for (int left = 9; left >= 0; --left) expected.push_back(server.url("/r/" + std::to_string(left)));
  EXPECT_EQ(redirects, expected);
  EXPECT_EQ(received_urls, 11u);
  EXPECT_EQ(bytes, 100000u);
}

// Two hundred sends at once to a slow server: they wait in line for the pool's threads, and all
// end with their records closed.
TEST_F(PipelineTest, TwoHundredConcurrentSendsUseABoundedNumberOfThreads) {
  ht::Server server([](const ht::Request&) {
    auto r = ht::reply("slow");
    r.delay = 200ms;
    return r;
  });
  const auto r = request(server.url());
  asio::io_context io;
  int completed = 0;
  for (int i = 0; i < 200; ++i) {
    auto in = inputs(r);
    in.transport = std::make_shared<ConnectionManagerTransport>(
        make_send_hook(in.context, "pctx_test", manager_, in.cancel));
    in.blocking = pool_.get_executor();
    asio::co_spawn(io, send_http_request(std::move(in)), [&](std::exception_ptr e, SendResult result) {
      if (e) std::rethrow_exception(e);
      EXPECT_TRUE(result) << result.error().error.message();
      ++completed;
    });
  }
  std::atomic<bool> done = false;
  std::size_t most_send_threads = 0;
  std::jthread watcher([&] {
    while (!done) {
      most_send_threads = std::max(most_send_threads, send_thread_count(io));
      std::this_thread::sleep_for(5ms);
    }
  });
  io.run();
  done = true;
  watcher.join();
  EXPECT_EQ(completed, 200);
  EXPECT_LE(most_send_threads, kMaxSendThreads + 1);  // the transfers and the timeline writer
  std::cout << "[ info ] at most " << most_send_threads << " send threads for 200 sends\n";
  // Each send's close pruned the request's history to the 20 newest; none is left running.
  EXPECT_EQ(count("http_responses WHERE request_id = '" + r.id + "' AND state = 'closed'"), 20);
  EXPECT_EQ(count("http_responses"), 20);
}

// A disk that fills while the body is written: the record is closed with the error and the
// bytes that reached the file.
std::size_t process_thread_count() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                std::filesystem::directory_iterator()));
}

// Sends that run on a context of their own thread, each one's end noted with when it came. The
// context stops first whatever the test does, so its thread can be joined.
class BackgroundSends {
 public:
  struct Ended {
    std::optional<SendResult> result;
    Clock::time_point at;
  };

  explicit BackgroundSends(asio::thread_pool& blocking) : blocking_(blocking) {}
  ~BackgroundSends() { io_.stop(); }

  void spawn(SendInputs in, http::HttpConnectionManager& manager, std::string connection_id, Ended& ended,
             std::latch& done) {
    in.transport = std::make_shared<ConnectionManagerTransport>(
        make_send_hook(in.context, std::move(connection_id), manager, in.cancel));
    in.blocking = blocking_.get_executor();
    asio::co_spawn(io_, send_http_request(std::move(in)), [&](std::exception_ptr e, SendResult r) {
      if (e) std::rethrow_exception(e);
      ended.at = Clock::now();
      ended.result = std::move(r);
      done.count_down();
    });
  }

  // Runs the send and waits for its end, which a send to a healthy server reaches at once.
  Ended answered(SendInputs in, http::HttpConnectionManager& manager, std::string connection_id) {
    Ended ended;
    std::latch done(1);
    const auto asked = Clock::now();
    spawn(std::move(in), manager, std::move(connection_id), ended, done);
    done.wait();
    EXPECT_TRUE(*ended.result) << ended.result->error().error.message();
    if (*ended.result) {
      EXPECT_EQ((*ended.result)->response.status, 200);
    }
    EXPECT_LT(ended.at - asked, 500ms);
    return ended;
  }

  // A send its user cancels.
  struct Cancellable {
    CancelSender canceller;
    Ended ended;
    std::latch done{1};
  };
  std::unique_ptr<Cancellable> cancellable(SendInputs in, http::HttpConnectionManager& manager,
                                           std::string connection_id) {
    auto [canceller, receiver] = cancel_channel();
    in.cancel = receiver;
    auto send = std::unique_ptr<Cancellable>(new Cancellable{std::move(canceller), {}});
    spawn(std::move(in), manager, std::move(connection_id), send->ended, send->done);
    return send;
  }

  // The cancel ends it at once, its record closed.
  static void expect_cancel_ends_at_once(Cancellable& send) {
    const auto asked = Clock::now();
    ASSERT_TRUE(send.canceller.cancel());
    send.done.wait();
    const auto& cancelled = send.ended;
    EXPECT_LT(cancelled.at - asked, 500ms);
    ASSERT_FALSE(*cancelled.result);
    EXPECT_EQ(cancelled.result->error().error.message(), "Failed to send request: Request canceled");
    ASSERT_TRUE(cancelled.result->error().recorded);
    EXPECT_EQ(cancelled.result->error().recorded->state, models::HttpResponseState::Closed);
  }

 private:
  asio::thread_pool& blocking_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_ = asio::make_work_guard(io_);
  std::jthread runner_{[this] { io_.run(); }};
};

// Sends whose server accepts and never answers wait on no thread: with far more of them held
// than the pool has threads, a send to a healthy server answers at once, each held send ends at
// its own timeout counted from when it was asked (its record closed with it), and a cancel ends
// one at once.
TEST_F(PipelineTest, HeldSendsHoldNoThreadAndEachEndsAtItsOwnTimeout) {
  constexpr int kHeld = 100;
  ht::SilentListener silent(kHeld + 8);
  ht::Server healthy([](const ht::Request&) { return ht::reply("fine"); });
  const auto held_request = request("http://127.0.0.1:" + std::to_string(silent.port()) + "/");
  BackgroundSends sends(pool_);
  const std::size_t threads_before = process_thread_count();
  using Ended = BackgroundSends::Ended;
  const auto spawn = [&](SendInputs in, Ended& ended, std::latch& done) {
    sends.spawn(std::move(in), manager_, "pctx_test", ended, done);
  };

  struct Held {
    std::chrono::milliseconds timeout;
    Clock::time_point asked;
    Ended ended;
  };
  std::vector<Held> held(kHeld);
  std::latch all_held_ended(kHeld);
  for (int i = 0; i < kHeld; ++i) {
    auto in = inputs(held_request);
    held[i].timeout = 1000ms + 250ms * (i % 4);
    in.context.resolved_settings.request_timeout.value = static_cast<std::int32_t>(held[i].timeout.count());
    held[i].asked = Clock::now();
    spawn(std::move(in), held[i].ended, all_held_ended);
  }
  // One more held send, with no timeout of its own, that its user cancels.
  const auto cancelled = sends.cancellable(inputs(held_request), manager_, "pctx_test");
  ASSERT_TRUE(silent.wait_for_connection());

  (void)sends.answered(inputs(request(healthy.url())), manager_, "pctx_test");
  EXPECT_FALSE(all_held_ended.try_wait());
  // The pool's threads, its timeline writer, the transfer loop and the healthy server's
  // connection: not a thread for each held send.
  EXPECT_LE(process_thread_count(), threads_before + kMaxSendThreads + 4);

  BackgroundSends::expect_cancel_ends_at_once(*cancelled);

  all_held_ended.wait();
  for (int i = 0; i < kHeld; ++i) {
    SCOPED_TRACE(i);
    const auto& [timeout, asked, ended] = held[i];
    ASSERT_FALSE(*ended.result);
    const auto& failure = ended.result->error();
    ASSERT_EQ(failure.error.kind(), SendErrorKind::SendRequest);
    EXPECT_EQ(std::get<http::Error>(failure.error.cause()).kind(), http::ErrorKind::RequestTimeout);
    ASSERT_TRUE(failure.recorded);
    EXPECT_EQ(failure.recorded->state, models::HttpResponseState::Closed);
    EXPECT_EQ(failure.recorded->error, failure.error.message());
    // libcurl's timer is set in whole milliseconds.
    EXPECT_GE(ended.at - asked, timeout - 2ms);
    EXPECT_LT(ended.at - asked, timeout + 1s);
  }
}

// Sends whose host's lookup the name server does not answer wait on no thread: with more of them
// than the pool has threads, a send to an address answers at once and a cancel ends one at once;
// once the name server answers, the others go on to their responses, the answer on each timeline.
TEST_F(PipelineTest, SendsWaitingOnTheNameServerHoldNoThread) {
  constexpr std::size_t kHeld = kMaxSendThreads + 8;
  ht::Server server([](const ht::Request&) { return ht::reply("fine"); });
  ht::HeldLookups lookups;
  http::HttpConnectionManager manager(&std::chrono::steady_clock::now, lookups.runner());
  const auto by_name = request("http://localhost:" + std::to_string(server.port()) + "/");
  BackgroundSends sends(pool_);
  using Ended = BackgroundSends::Ended;
  int count = 0;
  // Each with a connection of its own, as a window's sends are: its resolver reports to it alone.
  const auto spawn = [&](SendInputs in, Ended& ended, std::latch& done) {
    sends.spawn(std::move(in), manager, "pctx_" + std::to_string(++count), ended, done);
  };
  std::vector<Ended> held(kHeld);
  std::latch held_ended(static_cast<std::ptrdiff_t>(kHeld));
  for (auto& ended : held) spawn(inputs(by_name), ended, held_ended);
  const auto cancelled = sends.cancellable(inputs(by_name), manager, "pctx_cancelled");
  lookups.wait_for_held(kHeld + 1);

  (void)sends.answered(inputs(request(server.url())), manager, "pctx_address");

  BackgroundSends::expect_cancel_ends_at_once(*cancelled);
  EXPECT_FALSE(held_ended.try_wait());

  lookups.release();
  held_ended.wait();
  for (const auto& ended : held) {
    ASSERT_TRUE(*ended.result) << ended.result->error().error.message();
    EXPECT_EQ((*ended.result)->response.status, 200);
  }
  // The request keeps its 20 newest records, the cancelled send's among them or not.
  auto db = query_manager().connect().value();
  std::size_t timelines = 0;
  for (const auto& ended : held) {
    auto events = list_http_response_events(db, (*ended.result)->response.id);
    if (!events || events->empty()) continue;
    ++timelines;
    std::vector<std::string> resolved;
    for (const auto& e : *events)
      if (const auto* dns = std::get_if<models::HttpResponseEventDnsResolved>(&e.event)) resolved.push_back(dns->hostname);
    EXPECT_EQ(resolved, std::vector<std::string>{"localhost"});
  }
  EXPECT_GE(timelines, 19u);
}

TEST_F(PipelineTest, ABodyWriteOnAFullDiskIsRecordedWithItsError) {
  std::filesystem::create_directories(responses());
  if (::mount("tmpfs", responses().c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{responses()};
  ht::Server server([](const ht::Request&) { return ht::streamed(40, std::string(65536, 'f'), 0ms); });
  auto in = inputs(request(server.url()));
  const std::string id = in.response->id;
  auto result = send(std::move(in));
  ASSERT_FALSE(result);
  const std::string text = "Failed to write response body to " + (responses() / id).string() +
                           ": No space left on device";
  EXPECT_EQ(result.error().error.message(), text);
  const auto record = stored(id);
  EXPECT_EQ(record.state, models::HttpResponseState::Closed);
  EXPECT_EQ(record.error, text);
  EXPECT_EQ(result.error().recorded, record);
  EXPECT_EQ(static_cast<std::uintmax_t>(record.content_length.value_or(-1)),
            std::filesystem::file_size(responses() / id));
}

// The server announces 1000 bytes and closes after 500: the record keeps what arrived, and the
// error says its phase once.
TEST_F(PipelineTest, ABodyCutShortRecordsTheBytesReceived) {
  ht::Server server([](const ht::Request&) {
    return ht::reply(std::string(500, 'h'), 200, {{"Content-Length", "1000"}});
  });
  auto in = inputs(request(server.url()));
  const std::string id = in.response->id;
  auto result = send(std::move(in));
  ASSERT_FALSE(result);
  const std::string text = result.error().error.message();
  EXPECT_TRUE(text.starts_with("Failed to read response body: ")) << text;
  EXPECT_EQ(text.find("Failed to read response body: ", 1), std::string::npos) << text;
  const auto record = stored(id);
  EXPECT_EQ(record.state, models::HttpResponseState::Closed);
  EXPECT_EQ(record.error, text);
  EXPECT_EQ(record.content_length, 500);
  EXPECT_EQ(std::filesystem::file_size(responses() / id), 500u);
}

TEST_F(PipelineTest, CancelBeforeTheHopFailsTheTransport) {
  ht::Server server([](const ht::Request&) { return ht::delayed(5s); });
  auto in = inputs(request(server.url()));
  auto [canceller, receiver] = cancel_channel();
  in.cancel = receiver;
  ASSERT_TRUE(canceller.cancel());
  auto result = send(std::move(in));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error.message(), "Failed to send request: Request canceled");
}

TEST_F(PipelineTest, TransportFailuresCloseThePersistedRecord) {
  const ht::RefusingPort nothing;
  const std::string refused_url = "http://127.0.0.1:" + std::to_string(nothing.port()) + "/";
  ht::Server slow([](const ht::Request&) { return ht::delayed(10s); });

  models::ClientCertificate missing;
  missing.host = "127.0.0.1";
  missing.port = slow.port();
  missing.pfx_file = (dir_ / "missing.p12").string();

  struct Case {
    std::string name;
    std::string url;
    std::int32_t timeout;
    std::vector<models::ClientCertificate> certificates;
    http::ErrorKind kind;
  };
  const Case cases[] = {
      {"refused", refused_url, 0, {}, http::ErrorKind::Client},
      {"timeout", slow.url(), 1500, {}, http::ErrorKind::RequestTimeout},
      {"client cannot be built", "https://127.0.0.1:" + std::to_string(slow.port()) + "/", 0,
       {missing}, http::ErrorKind::TlsError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = inputs(request(c.url));
    in.context.resolved_settings.request_timeout.value = c.timeout;
    in.context.client_certificates = c.certificates;
    const std::string id = in.response->id;
    auto result = send(std::move(in), "pctx_" + c.name);
    ASSERT_FALSE(result);
    ASSERT_EQ(result.error().error.kind(), SendErrorKind::SendRequest);
    const auto& cause = std::get<http::Error>(result.error().error.cause());
    EXPECT_EQ(cause.kind(), c.kind) << cause.message();
    const auto record = stored(id);
    EXPECT_EQ(record.state, models::HttpResponseState::Closed);
    EXPECT_EQ(record.error, "Failed to send request: " + cause.message());
    EXPECT_EQ(result.error().recorded, record);
    EXPECT_EQ(record.elapsed_headers, record.elapsed);
    // The record as it went out, then closed once, with the send's error.
    const auto writes = writes_of(id);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].state, models::HttpResponseState::Initialized);
    EXPECT_EQ(writes[0].url, c.url);
    EXPECT_EQ(writes[1], record);
    if (c.timeout) {
      EXPECT_EQ(cause.message(), "Timeout of 1.5s reached");
      EXPECT_GE(record.elapsed, 1400);  // libcurl counts from its own start, in whole ms
    }
  }
}

// Sends of one request to a port where nothing listens, many at once: each prunes the history
// as it starts, and none takes a failed send's record before that send has closed it. Every
// failure is recorded, and once all have ended the request keeps 20.
TEST_F(PipelineTest, ManyConcurrentFailingSendsEachKeepTheirRecord) {
  const ht::RefusingPort nothing;
  const std::string refused_url = "http://127.0.0.1:" + std::to_string(nothing.port()) + "/";
  const auto r = request(refused_url);
  constexpr int kSends = 2000;
  constexpr int kAtOnce = 32;
  asio::io_context io;
  std::latch ended(kSends);
  std::atomic<int> recorded = 0;
  std::mutex mutex;
  std::vector<std::string> unrecorded;
  // Each lane sends one after another, so kAtOnce run at any time.
  models::HttpResponseRecorder recorder(query_manager(), models::UpdateSourceWindow{"main"}, blobs(), responses());
  std::function<void(int)> next = [&](int left) {
    if (left == 0) return;
    // Created as the send command creates it, pruning the history as it goes.
    models::HttpResponse created;
    created.request_id = r.id;
    created.workspace_id = r.workspace_id;
    auto in = inputs(r, false);
    in.response = recorder.create(created).value();
    in.persistence = persistence();
    in.transport = std::make_shared<ConnectionManagerTransport>(
        make_send_hook(in.context, "pctx_test", manager_, in.cancel));
    in.blocking = pool_.get_executor();
    asio::co_spawn(io, send_http_request(std::move(in)), [&, left](std::exception_ptr e, SendResult result) {
      if (e) std::rethrow_exception(e);
      if (!result && result.error().recorded) {
        ++recorded;
      } else {
        std::lock_guard lock(mutex);
        unrecorded.push_back(result ? "sent" : result.error().unrecorded ? result.error().unrecorded->message()
                                                                         : result.error().error.message());
      }
      ended.count_down();
      next(left - 1);
    });
  };
  for (int lane = 0; lane < kAtOnce; ++lane) next(kSends / kAtOnce + (lane < kSends % kAtOnce ? 1 : 0));
  io.run();
  ended.wait();
  EXPECT_EQ(recorded.load(), kSends);
  EXPECT_TRUE(unrecorded.empty()) << unrecorded.size() << " unrecorded, the first: " << unrecorded.front();
  EXPECT_EQ(count("http_responses WHERE request_id = '" + r.id + "'"), 20);
}

TEST_F(PipelineTest, UnsavedSendKeepsTheBodyAndLeavesNothingBehind) {
  ht::Server server([](const ht::Request&) { return ht::reply("unsaved"); });
  models::HttpRequest r;
  r.workspace_id = ws_.id;
  r.url = server.url();
  r.method = "POST";
  r.body_type = "text/plain";
  r.body = {{"text", "not kept"}};
  auto in = inputs(r, false);
  in.persistence = persistence();
  drain();

  auto result = send(std::move(in));
  ASSERT_TRUE(result) << result.error().error.message();
  const auto& response = result->response;
  EXPECT_TRUE(response.id.starts_with("rs_"));
  EXPECT_EQ(response.id.size(), 13u);
  EXPECT_EQ(response.state, models::HttpResponseState::Closed);
  EXPECT_EQ(std::get<BodyInMemory>(result->body).bytes, "unsaved");
  // The body went through its file, which no record owns afterwards.
  EXPECT_FALSE(response.body_path);
  EXPECT_FALSE(std::filesystem::exists(responses() / response.id));
  EXPECT_EQ(count("http_responses"), 0);
  EXPECT_EQ(count("http_response_events"), 0);
  EXPECT_TRUE(blobs().connect().value().list_body_ids()->empty());  // no request body left behind
  EXPECT_TRUE(changes().drain().empty());
}

TEST_F(PipelineTest, AnUnsavedBodyPastItsBoundInMemoryFailsTheSend) {
  // A server that would send a terabyte: the send keeps the bound's worth and gives up there,
  // and a body of exactly the bound is kept whole.
  constexpr std::uint64_t kBound = std::uint64_t{1} << 20;
  ht::Server server([](const ht::Request& request) {
    ht::Response r;
    r.generated_size = request.target == "/endless" ? std::uint64_t{1} << 40 : kBound;
    return r;
  });
  models::HttpRequest r;
  r.workspace_id = ws_.id;
  auto unsaved = [&](std::string path) {
    r.url = server.url(path);
    auto in = inputs(r, false);
    in.persistence = persistence();
    in.max_body_in_memory = kBound;
    return send(std::move(in));
  };

  auto endless = unsaved("/endless");
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().error.message(),
            "Failed to read response body: the body is longer than the 1 MiB an unsaved send keeps in memory (a "
            "stored send keeps any size, in its file)");
  auto whole = unsaved("/whole");
  ASSERT_TRUE(whole) << whole.error().error.message();
  EXPECT_EQ(std::get<BodyInMemory>(whole->body).bytes.size(), kBound);
  EXPECT_EQ(count("http_responses"), 0);
  EXPECT_TRUE(std::filesystem::is_empty(responses()));
}

TEST_F(PipelineTest, WithoutPersistenceNothingIsWrittenAndAnIdIsGiven) {
  ht::Server server([](const ht::Request&) { return ht::reply("memory"); });
  const auto r = request(server.url());
  auto in = inputs(r, false);
  auto events = std::make_shared<http::EventChannel>(100);
  in.event_forwarder = events;

  auto result = send(std::move(in));
  ASSERT_TRUE(result) << result.error().error.message();
  EXPECT_TRUE(result->response.id.starts_with("rs_"));
  EXPECT_EQ(result->response.request_id, r.id);
  EXPECT_FALSE(result->response.body_path);
  EXPECT_EQ(std::get<BodyInMemory>(result->body).bytes, "memory");
  EXPECT_FALSE(std::filesystem::exists(responses()));
  EXPECT_EQ(count("http_responses"), 0);
  EXPECT_EQ(count("http_response_events"), 0);
  // The timeline still runs: the forwarder heard the settings first.
  const auto heard = events->drain();
  ASSERT_GE(heard.size(), 6u);
  EXPECT_TRUE(std::holds_alternative<models::HttpResponseEventSetting>(heard[0]));
}

// Sends that store nothing end on the thread that hears their response, when what is left is
// in memory: many at once, of every kind (a small body, one to decode, one too large for that, a
// redirect, a refused connection), each gets its own outcome.
TEST_F(PipelineTest, UnsavedSendsAtOnceEachGetTheirOwnOutcome) {
  const std::string large(200 * 1024, 'x');
  ht::Server server([&](const ht::Request& q) {
    const std::string n = q.target.substr(q.target.rfind('/') + 1);
    if (q.target.starts_with("/gzip/")) return ht::reply(ht::gzip("gzip " + n), 200, {{"Content-Encoding", "gzip"}});
    if (q.target.starts_with("/moved/")) return ht::reply("", 302, {{"Location", "/plain/" + n}});
    if (q.target.starts_with("/large/")) return ht::reply(large + n);
    return ht::reply("plain " + n);
  });
  const ht::RefusingPort nothing;
  struct Case {
    std::string path;
    std::function<std::string(const std::string&)> body;  // none: the send fails
  };
  const Case cases[] = {
      {"/plain/", [](const std::string& n) { return "plain " + n; }},
      {"/gzip/", [](const std::string& n) { return "gzip " + n; }},
      {"/moved/", [](const std::string& n) { return "plain " + n; }},
      {"/large/", [&](const std::string& n) { return large + n; }},
      {"", nullptr},
  };
  asio::io_context io;
  int ended = 0;
  constexpr int kEach = 12;
  for (int i = 0; i < kEach; ++i) {
    for (const auto& c : cases) {
      const std::string n = std::to_string(i);
      auto r = request(c.body ? server.url(c.path + n) : "http://127.0.0.1:" + std::to_string(nothing.port()) + "/");
      auto in = inputs(r, false);
      in.transport = std::make_shared<ConnectionManagerTransport>(
          make_send_hook(in.context, "pctx_test", manager_, in.cancel));
      in.blocking = pool_.get_executor();
      asio::co_spawn(io, send_http_request(std::move(in)), [&, c, n](std::exception_ptr e, SendResult result) {
        if (e) std::rethrow_exception(e);
        ++ended;
        if (!c.body) {
          EXPECT_FALSE(result) << "a refused connection succeeded";
          return;
        }
        ASSERT_TRUE(result) << c.path << n << ": " << result.error().error.message();
        EXPECT_EQ(std::get<BodyInMemory>(result->body).bytes, c.body(n)) << c.path << n;
      });
    }
  }
  io.run();
  EXPECT_EQ(ended, kEach * static_cast<int>(std::size(cases)));
  EXPECT_EQ(count("http_responses"), 0);
}

TEST_F(PipelineTest, FailingAuthenticationClosesTheRecordBeforeAnythingIsSent) {
  ht::Server server([](const ht::Request&) { return ht::reply("never"); });
  auto in = inputs(request(server.url()));
  in.auth = std::make_shared<FailingAuth>();
  const std::string id = in.response->id;
  auto result = send(std::move(in));
  ASSERT_FALSE(result);
  const std::string text = "Failed to prepare request before send: Auth plugin returned empty";
  EXPECT_EQ(result.error().error.message(), text);
  const auto record = stored(id);
  EXPECT_EQ(record.state, models::HttpResponseState::Closed);
  EXPECT_EQ(record.error, text);
  EXPECT_EQ(result.error().recorded, record);
  EXPECT_EQ(writes_of(id).size(), 1u);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(PipelineTest, BodyFileFailuresAreWriteErrorsNamingTheFile) {
  ht::Server server([](const ht::Request&) { return ht::reply("body"); });
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> prepare;
    std::string cause;
  };
  const Case cases[] = {
      {"cannot be created", [](const auto& file) { std::filesystem::create_directories(file); },
       "Is a directory"},
      {"disk full", [](const auto& file) { std::filesystem::create_symlink("/dev/full", file); },
       "No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = inputs(request(server.url()));
    const std::string id = in.response->id;
    std::filesystem::create_directories(responses());
    c.prepare(responses() / id);
    auto result = send(std::move(in));
    ASSERT_FALSE(result);
    const std::string text =
        "Failed to write response body to " + (responses() / id).string() + ": " + c.cause;
    EXPECT_EQ(result.error().error.message(), text);
    // The record says what happened, with the head that came.
    const auto record = stored(id);
    EXPECT_EQ(record.state, models::HttpResponseState::Closed);
    EXPECT_EQ(record.error, text);
    EXPECT_EQ(record.status, 200);
  }
}

TEST_F(PipelineTest, ResponseWithoutBodyClosesWithAnEmptyFile) {
  ht::Server server([](const ht::Request&) { return ht::reply("", 204); });
  auto result = send(inputs(request(server.url())));
  ASSERT_TRUE(result) << result.error().error.message();
  EXPECT_EQ(result->response.status, 204);
  EXPECT_EQ(result->response.content_length, 0);
  EXPECT_EQ(result->response.content_length_compressed, 0);
  EXPECT_EQ(std::filesystem::file_size(responses() / result->response.id), 0u);
}

TEST_F(PipelineTest, RequestBodiesAreStoredBesideTheResponse) {
  ht::Server server([](const ht::Request& req) { return ht::reply(std::to_string(req.body.size())); });

  // A binary file body streams, and the capture stores it in 1 MiB chunks as it goes.
  const auto upload = dir_ / "upload.bin";
  {
    std::ofstream out(upload, std::ios::binary);
    const std::string block(1024, 'u');
    for (int i = 0; i < 2560; ++i) out << block;
  }
  auto streamed = request(server.url());
  streamed.method = "POST";
  streamed.body_type = "binary";
  streamed.body = {{"filePath", upload.string()}};
  auto result = send(bounded(inputs(streamed)));
  ASSERT_TRUE(result) << result.error().error.message();
  EXPECT_EQ(file_text(responses() / result->response.id), "2621440");
  EXPECT_EQ(result->response.request_content_length, 2621440);
  EXPECT_EQ(stored(result->response.id).request_content_length, 2621440);
  EXPECT_EQ(chunk_sizes(models::request_body_id(result->response.id)),
            (std::vector<std::size_t>{1048576, 1048576, 524288}));

  // A text body is stored at once, its length known before the send.
  auto text = request(server.url());
  text.method = "POST";
  text.body_type = "text/plain";
  text.body = {{"text", "hello body"}};
  result = send(inputs(text));
  ASSERT_TRUE(result) << result.error().error.message();
  EXPECT_EQ(result->response.request_content_length, 10);
  EXPECT_EQ(chunk_sizes(models::request_body_id(result->response.id)),
            (std::vector<std::size_t>{10}));
  auto body = blobs().connect().value().read_body(models::request_body_id(result->response.id));
  ASSERT_TRUE(body);
  EXPECT_EQ(std::string(body->begin(), body->end()), "hello body");
}

// A request that declares a chunked body ends it with the last chunk, even when the body is
// empty, so the server is not left waiting for it (curl sends the same bytes).
TEST_F(PipelineTest, AChunkedRequestBodyIsSentWholeEvenWhenEmpty) {
  ht::RawServer server([](ht::RawServer::Connection& connection) {
    if (!connection.read_until("\r\n\r\n")) return;
    // A body that never ends would leave this read to the client's time-out.
    auto body = connection.read_until("0\r\n\r\n");
    if (!body) return;
    connection.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body->size()) +
                     "\r\nConnection: close\r\n\r\n" + *body);
  });
  struct Case {
    std::string method;
    std::string text;
    std::string received;
  };
  const Case cases[] = {
      {"POST", "", "0\r\n\r\n"},
      {"GET", "", "0\r\n\r\n"},
      {"POST", "abc", "3\r\nabc\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " \"" + c.text + "\"");
    auto r = request(server.url("/chunked"));
    r.method = c.method;
    r.headers = {{true, "Transfer-Encoding", "chunked", std::nullopt}};
    r.body_type = "text/plain";
    r.body = {{"text", c.text}};
    auto in = inputs(r);
    in.context.resolved_settings.request_timeout.value = 20000;
    auto result = send(std::move(in));
    ASSERT_TRUE(result) << result.error().error.message();
    EXPECT_EQ(result->response.status, 200);
    EXPECT_EQ(file_text(responses() / result->response.id), c.received);
  }
}

// What a raw server reads is what the record says went: a blank header value (stored or added by
// the authentication) goes empty, a NUL in the query goes as "%00".
TEST_F(PipelineTest, TheRecordListsTheHeadAsItWent) {
  ht::RecordingServer server;
  auto r = request(server.url(std::string("/n?q=a\0b&end=1", 14)));
  r.headers = {{true, "X-Blank", " ", std::nullopt}, {true, "X-Tab", "\t", std::nullopt}, {true, "X-Kept", "a\tb", std::nullopt}};
  auto in = inputs(r);
  in.auth = std::make_shared<HeaderAuth>(http::Headers{{"X-Auth", "  "}});
  const std::string id = in.response->id;
  auto result = send(std::move(in));
  ASSERT_TRUE(result) << result.error().error.message();
  const auto heads = server.heads();
  ASSERT_EQ(heads.size(), 1u);
  const std::string& head = heads[0];
  EXPECT_TRUE(head.starts_with("GET /n?q=a%00b&end=1 HTTP/1.1\r\n")) << head;
  for (const std::string line : {"\r\nX-Blank:\r\n", "\r\nX-Tab:\r\n", "\r\nX-Kept: a\tb\r\n", "\r\nX-Auth:\r\n"})
    EXPECT_NE(head.find(line), std::string::npos) << line << " not in " << head;
  const std::vector<models::HttpResponseHeader> sent = {
      {"x-blank", ""}, {"x-tab", ""}, {"x-kept", "a\tb"}, {"x-auth", ""}};
  const auto writes = writes_of(id);
  ASSERT_FALSE(writes.empty());
  for (const auto& write : writes) {
    EXPECT_EQ(write.url, server.url("/n?q=a%00b&end=1"));
    std::vector<models::HttpResponseHeader> listed;
    for (const auto& h : write.request_headers)
      if (http::text::lower(h.name).starts_with("x-")) listed.push_back({http::text::lower(h.name), h.value});
    EXPECT_EQ(listed, sent);
  }
}

// Text a C API would cut short fails the send, closed with its reason, before anything goes.
TEST_F(PipelineTest, TextACApiWouldCutShortFailsTheSendBeforeAnythingGoes) {
  ht::Server server([](const ht::Request&) { return ht::reply("never"); });
  const std::string origin = server.url("");
  struct Case {
    std::string name;
    std::string url;
    std::vector<models::HttpRequestHeader> headers;
    http::Headers auth;
    std::optional<std::string> file;
    std::string error;
  };
  const Case cases[] = {
      {"control byte in a stored header", server.url(), {{true, "X-N", "a\x01", std::nullopt}}, {}, {},
       "Client error: Invalid value for header \"X-N\""},
      {"DEL added by the authentication", server.url(), {}, {{"X-Auth", "a\x7f"}}, {},
       "Client error: Invalid value for header \"X-Auth\""},
      {"NUL in the host", origin + std::string("\0.invalid/h", 11), {}, {}, {},
       "Client error: builder error: invalid URL " + origin + "%00.invalid/h: its scheme, host or port holds a NUL byte"},
      {"NUL in the body's file path", server.url(), {}, {}, std::string("a\0b", 3),
       "Request failed with Failed to open file: the file path holds a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request(c.url);
    r.headers = c.headers;
    if (c.file) {
      r.method = "POST";
      r.body_type = "binary";
      r.body = {{"filePath", *c.file}};
    }
    auto in = inputs(r);
    if (!c.auth.empty()) in.auth = std::make_shared<HeaderAuth>(c.auth);
    const std::string id = in.response->id;
    auto result = send(std::move(in));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().error.message().find(c.error), std::string::npos) << result.error().error.message();
    const auto record = stored(id);
    EXPECT_EQ(record.state, models::HttpResponseState::Closed);
    EXPECT_NE(record.error.value_or("").find(c.error), std::string::npos) << record.error.value_or("");
  }
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace quib::send
