// The cancel and stop listeners over the shell's events, and the small command utilities.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <random>
#include <sstream>

#include "quib/app_client/listeners.hpp"
#include "quib/app_client/logging.hpp"
#include "quib/app_client/util.hpp"
#include "quib/app_client/watch_forwarder.hpp"

#include <boost/asio/io_context.hpp>
#include "quib/models/init.hpp"

namespace quib::app_client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every line written through the default logger's clones made from now on.
class DefaultLogCapture {
 public:
  // Members are initialised before this body runs, so previous_ already holds the logger to
  // restore and stream_ already refers to a live stream when the sink is built on it.
  DefaultLogCapture() : previous_(spdlog::default_logger()) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    // Level, logger name and message, with no time in the line, so that a test can compare the
    // whole text exactly.
    sink->set_pattern("%l [%n] %v");
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
    // The application's logger may have been made before, with the sinks of that time.
    auto& sinks = app_log().sinks();
    // Without the search the sink could stand twice on one logger, and each line would then appear
    // twice in text().
    if (std::find(sinks.begin(), sinks.end(), sink) == sinks.end()) sinks.push_back(sink);
    sink_ = sink;
  }
  // Loggers cloned meanwhile keep the stream, so it lives as long as the process.
  ~DefaultLogCapture() {
    auto& sinks = app_log().sinks();
    // Shared pointers compare by address, so this takes off the capture's own sink and leaves the
    // logger's other sinks in place.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    spdlog::set_default_logger(previous_);
  }
  // The stream is not emptied between reads: a later expectation has to list the earlier lines
  // too.
  std::string text() const { return stream_.str(); }

 private:
  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<spdlog::sinks::sink> sink_;
  // emplace_back returns the new unique_ptr. The reference is to the stream on the heap, so it
  // stays valid when the vector grows and moves its pointers.
  std::ostringstream& stream_ = *streams().emplace_back(std::make_unique<std::ostringstream>());
  static std::vector<std::unique_ptr<std::ostringstream>>& streams() {
    static std::vector<std::unique_ptr<std::ostringstream>> kept;
    return kept;
  }
};

TEST(Listeners, SendCancelSignalsARunningSendAndLogsOnceItEnded) {
  DefaultLogCapture log;
  auto app = shell::App::create({}, 1, 1);
  {
    auto [sender, receiver] = LatestValue<bool>::make();
    // The last argument selects the wording of the failure: false gives "for request", true gives
    // "for ephemeral request" in the lines expected below.
    listen_send_cancel(app, "rs_1", sender, false);
    app.trigger("cancel_http_response_rs_1", "null");
    EXPECT_TRUE(receiver.wait_changed(1s));
    EXPECT_TRUE(receiver.get());
    // A cancel that reaches its receiver writes nothing.
    EXPECT_EQ(log.text(), "");
  }
  // The sends have ended: their receivers are gone.
  app.trigger("cancel_http_response_rs_1", "null");
  // A second trigger with the same outcome: the two equal lines expected below show that this
  // listener stays registered after it has acted, unlike the one for a watch.
  app.trigger("cancel_http_response_rs_1", "null");
  {
    auto [sender, receiver] = LatestValue<bool>::make();
    // The receiver of this pair goes at the end of the block, so the trigger after it finds no one
    // to signal.
    listen_send_cancel(app, "rs_2", sender, true);
  }
  app.trigger("cancel_http_response_rs_2", "null");
  EXPECT_EQ(log.text(),
            "warning [quib_app_client] Failed to send cancel event for request SendError { .. }\n"
            "warning [quib_app_client] Failed to send cancel event for request SendError { .. }\n"
            "warning [quib_app_client] Failed to send cancel event for ephemeral request SendError { .. }\n");
  app.shutdown();
}

TEST(Listeners, WatchStopActsOnceAndLogsWhenTheWatcherEnded) {
  DefaultLogCapture log;
  auto app = shell::App::create({}, 1, 1);
  {
    auto [stop, watcher] = LatestValue<bool>::make();
    listen_watch_stop(app, "git-watch-unlisten-1700000000000", stop, WatchKind::Git);
    app.trigger("git-watch-unlisten-1700000000000", "null");
    // Read without waiting: the test relies on the listener having run by the time trigger
    // returns.
    EXPECT_TRUE(watcher.get());
    app.trigger("git-watch-unlisten-1700000000000", "null");  // no listener any more
  }
  {
    auto [stop, watcher] = LatestValue<bool>::make();
    listen_watch_stop(app, "watch-unlisten-dir-1", stop, WatchKind::Sync);
  }
  app.trigger("watch-unlisten-dir-1", "null");
  // Two triggers and a single expected line: the listener leaves after its first event even when
  // the send in it failed.
  app.trigger("watch-unlisten-dir-1", "null");
  EXPECT_EQ(log.text(),
            "warning [quib_app_client::sync_ext] Failed to send cancel signal to watcher SendError { .. }\n");
  app.shutdown();
}

TEST(Util, UrlWithDefaultScheme) {
  const std::pair<const char*, const char*> cases[] = {
      {"localhost:50051", "http://localhost:50051"},
      {"https://a.example", "https://a.example"},
      {"http://a.example", "http://a.example"},
      {"HTTP://a.example", "http://HTTP://a.example"},
      {"", "http://"},
      {" http://x", "http:// http://x"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(url_with_default_scheme(in), out);
  }
}

// The parameter's name is matched in either case, quotes round the value are dropped and the value
// keeps its own case. Text that is no media type, or a parameter without a value, gives nullopt
// and not an error.
TEST(Util, ContentTypeCharset) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"text/html; charset=utf-8", "utf-8"},
      {"text/html;CHARSET=\"ISO-8859-1\"", "ISO-8859-1"},
      {"application/json", std::nullopt},
      {"application/json; boundary=x", std::nullopt},
      {"not a media type", std::nullopt},
      {"text/", std::nullopt},
      {"text/html; charset", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(content_type_charset(in), out);
  }
}

// The path's beginning decides, without regard to case. "PROGRAM FILES (x86)" matches because it
// starts with the same words, while "c:\program file" is one letter short and falls to "nsis".
TEST(Util, InstallKind) {
  EXPECT_EQ(install_kind_for("C:\\Program Files\\Quib\\quib.exe"), "nsis-machine");
  EXPECT_EQ(install_kind_for("c:\\PROGRAM FILES (x86)\\Quib\\quib.exe"), "nsis-machine");
  EXPECT_EQ(install_kind_for("C:\\Users\\a\\AppData\\Local\\Quib\\quib.exe"), "nsis");
  EXPECT_EQ(install_kind_for("c:\\program file"), "nsis");
  EXPECT_EQ(install_kind(), "nsis");
}

TEST(Util, RunHidden) {
  auto ok = run_hidden("true", "--version");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->program, "true");
  // The argument serves for the trial run: the command handed back carries the program without it.
  EXPECT_TRUE(ok->args.empty());
  // This program exists but exits with a failure. It gets the same message and code as one that
  // cannot be found, so a caller cannot tell the two apart by the error.
  auto failed = run_hidden("false", "--version");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "'false' is not available on PATH or failed to execute");
  EXPECT_EQ(failed.error().code, std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_FALSE(run_hidden("quib-no-such-program", "--version"));
}

TEST(Util, HttpResponseWithContentType) {
  std::random_device random;
  auto dir = fs::temp_directory_path() / ("quib-util-test-" + std::to_string(random()));
  auto databases = models::init(dir / "db.sqlite", dir / "blobs.sqlite");
  ASSERT_TRUE(databases) << databases.error().message();
  auto& qm = databases->query_manager;
  // The result type is written out because the lambda returns both std::unexpected and a plain
  // vector, from which one type cannot be deduced. The writes go from workspace to request to
  // response, as each needs the id stored before it.
  auto stored = qm.with_tx([](models::ClientDb& db) -> std::expected<std::vector<std::string>, models::ModelError> {
    models::UpdateSource source = models::UpdateSourceBackground{};
    auto workspace = db.upsert(models::Workspace{}, source);
    if (!workspace) return std::unexpected(workspace.error());
    models::HttpRequest request;
    request.workspace_id = workspace->id;
    auto stored_request = db.upsert(request, source);
    if (!stored_request) return std::unexpected(stored_request.error());
    std::vector<std::string> ids;
    // The order fixes the ids: the first belongs to the response with the header, the second to
    // the one without.
    for (bool with_header : {true, false}) {
      models::HttpResponse response;
      response.workspace_id = workspace->id;
      response.request_id = stored_request->id;
      response.body_path = "/r/body";
      response.headers = {{"X-Other", "1"}};
      // The odd case of the name shows that the lookup ignores case, and it stands after another
      // header, so looking at the first alone would not find it.
      if (with_header) response.headers.push_back({"Content-TYPE", "text/plain; charset=utf-8"});
      auto saved = db.upsert(response, source);
      if (!saved) return std::unexpected(saved.error());
      ids.push_back(saved->id);
    }
    return ids;
  });
  ASSERT_TRUE(stored) << stored.error().message();
  auto db = qm.connect().value();
  auto with = http_response_with_content_type(db, (*stored)[0]);
  ASSERT_TRUE(with);
  EXPECT_EQ(with->content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(with->body_path, "/r/body");
  // A response without the header is still found, with an empty content type; a missing response
  // is the error.
  EXPECT_EQ(http_response_with_content_type(db, (*stored)[1])->content_type, "");
  auto missing = http_response_with_content_type(db, "rs_missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), models::ModelErrorKind::ModelNotFound);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quib::app_client

namespace quib::app_client {
namespace {

TEST(WatchForwarder, DeliversInOrderAndEndsWithEitherSide) {
  // The channel completes sends and receives on its executor, so the context runs throughout,
  // as the runtime does: a send whose completion waited for a stopped context would never end.
  boost::asio::io_context context;
  // The guard keeps run() from returning while no operation is pending, as is the case before the
  // first receive.
  auto work = boost::asio::make_work_guard(context);
  std::thread runner([&] { context.run(); });
  // The watcher's queue closes: everything queued is delivered, then the end of file.
  {
    auto queue = std::make_shared<BlockingQueue<int>>();
    // Room for two while five are queued: the forwarder has to wait for the reader between sends.
    auto channel = std::make_shared<WatchChannel<int>>(context, 2);
    for (int i = 1; i <= 5; ++i) queue->send(i);
    queue->close();
    std::thread forwarder = forward_watch_results(queue, channel);
    std::vector<int> got;
    bool ended = false;
    while (!ended) {
      // With use_future an operation that ends in an error makes get() throw system_error, which
      // is how the end of the channel shows here.
      auto future = channel->async_receive(boost::asio::use_future);
      try {
        got.push_back(future.get());
      } catch (const boost::system::system_error&) {
        ended = true;
      }
    }
    forwarder.join();
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
  }
  // The watching task drops its receiver: the next send fails and the thread ends.
  {
    auto queue = std::make_shared<BlockingQueue<int>>();
    auto channel = std::make_shared<WatchChannel<int>>(context, 1);
    std::thread forwarder = forward_watch_results(queue, channel);
    // The channel is closed before the value is queued. In the other order the value could fit
    // into the buffer, and the thread would go back to waiting on a queue that nobody closes, so
    // join would hang.
    channel->close();
    queue->send(1);
    forwarder.join();
    EXPECT_FALSE(channel->is_open());
  }
  // Dropping the guard lets run() return once its work is done; without this the join below would
  // wait for ever.
  work.reset();
  runner.join();
}

}  // namespace
}  // namespace quib::app_client
