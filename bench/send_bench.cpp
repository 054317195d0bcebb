// The send pipeline next to plain libcurl on a local server.
//
//   quib_send_bench [ROUNDS]   1,000 sequential sends of a small GET through the whole pipeline
//                              (response record, send context, render, send, timeline, body
//                              file) next to 1,000 plain libcurl requests with a new connection
//                              each and 1,000 unsaved pipeline sends, interleaved in blocks of
//                              100; prints each, the ratio and where a stored send's time goes.
//   quib_send_bench serve      runs the benchmark server until killed; prints its port.
//   quib_send_bench big URL    one pipeline send of URL into a fresh data directory; prints the
//                              throughput. Timed whole beside `curl -o` by send_big_bench.sh.
//   quib_send_bench big-unsaved URL   the same as an unsaved send (the body kept in memory).
#include <curl/curl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include "bench_http_server.hpp"
#include "quib/http/manager.hpp"
#include "quib/models/client_db.hpp"
#include "quib/models/init.hpp"
#include "quib/models/queries/record_writes.hpp"
#include "quib/models/recording.hpp"
#include "quib/send/context.hpp"
#include "quib/send/pipeline.hpp"

namespace {

using namespace quib;
using Clock = std::chrono::steady_clock;

// Template functions are not used by the benchmark's request.
class NoFunctions final : public templates::TemplateCallback {
 public:
  templates::RenderResult<std::string> run(std::string name, templates::FunctionArgs) override {
    co_return std::unexpected(templates::TemplateError::render_error("no function " + name));
  }
  std::expected<std::string, templates::TemplateError> transform_arg(
      std::string_view, std::string_view, std::string_view value) override {
    return std::string(value);
  }
};

class PipelineSide {
 public:
  explicit PipelineSide(const std::string& url) {
    std::random_device random;
    dir_ = std::filesystem::temp_directory_path() / ("quib-send-bench-" + std::to_string(random()));
    std::filesystem::create_directories(dir_);
    auto databases = models::init(dir_ / "db.sqlite", dir_ / "blobs.sqlite");
    if (!databases) throw std::runtime_error(databases.error().message());
    databases_.emplace(std::move(*databases));
    models::Workspace workspace;
    workspace.name = "Bench";
    auto source = models::UpdateSource(models::UpdateSourceBackground{});
    auto stored = databases_->query_manager.with_tx(
        [&](models::ClientDb& db) { return upsert_workspace(db, workspace, source); });
    if (!stored) throw std::runtime_error(stored.error().message());
    request_.workspace_id = stored->id;
    request_.url = url;
    request_.name = "Bench";
    auto request = databases_->query_manager.with_tx(
        [&](models::ClientDb& db) { return db.upsert(request_, source); });
    if (!request) throw std::runtime_error(request.error().message());
    request_ = *request;
  }
  ~PipelineSide() {
    databases_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Where a stored send's time goes, summed over the sends.
  struct Phases {
    Clock::duration create{}, context{}, pipeline{};
  };

  // One send as the send command runs it (`stored`), or as an unsaved send runs (no record, no
  // timeline stored, the body in memory); the body size on success.
  std::int64_t send_once(bool stored = true) {
    auto& queries = databases_->query_manager;
    const auto source = models::UpdateSource(models::UpdateSourceWindow{"main_0"});
    auto t0 = Clock::now();
    std::optional<models::HttpResponse> created;
    if (stored) {
      models::HttpResponse response;
      response.workspace_id = request_.workspace_id;
      response.request_id = request_.id;
      models::HttpResponseRecorder recorder(queries, source, databases_->blob_manager,
                                            dir_ / "responses");
      auto written = recorder.create(response);
      if (!written) throw std::runtime_error(written.error().message());
      created = std::move(*written);
    }
    auto t1 = Clock::now();
    auto context = send::load_send_context(queries, request_, std::nullopt, std::nullopt);
    if (!context) throw std::runtime_error(context.error().message());
    auto t2 = Clock::now();

    send::SendInputs inputs;
    inputs.transport = std::make_shared<send::ConnectionManagerTransport>(
        send::make_send_hook(*context, "pctx_bench", manager_, std::nullopt));
    inputs.context = std::move(*context);
    if (stored) {
      inputs.response = std::move(created);
      inputs.persistence = send::PersistenceContext{source, queries, databases_->blob_manager,
                                                    dir_ / "responses"};
    } else {
      inputs.context.request.id.clear();
    }
    inputs.template_callback = std::make_shared<NoFunctions>();
    inputs.blocking = blocking_.get_executor();
    auto done = boost::asio::co_spawn(io_, send::send_http_request(std::move(inputs)),
                                      boost::asio::use_future);
    io_.restart();
    io_.run();
    auto outcome = done.get();
    if (!outcome) throw std::runtime_error(outcome.error().error.message());
    if (stored) {
      phases.create += t1 - t0;
      phases.context += t2 - t1;
      phases.pipeline += Clock::now() - t2;
    }
    return outcome->response.content_length.value_or(-1);
  }

  Phases phases;

 private:
  std::filesystem::path dir_;
  std::optional<models::Databases> databases_;
  models::HttpRequest request_;
  http::HttpConnectionManager manager_;
  boost::asio::io_context io_;
  boost::asio::thread_pool blocking_{2};
};

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// One plain libcurl request on a new connection.
void curl_once(const std::string& url) {
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  const CURLcode code = curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  if (code != CURLE_OK) throw std::runtime_error(curl_easy_strerror(code));
}

int small_sends(int total) {
  bench::BenchHttpServer server;
  const std::string url = server.url("/small");
  PipelineSide pipeline(url);
  constexpr int kBlock = 100;
  Clock::duration pipeline_time{}, curl_time{}, unsaved_time{};
  for (int done = 0; done < total; done += kBlock) {
    auto start = Clock::now();
    for (int i = 0; i < kBlock; ++i) {
      if (pipeline.send_once() != 13) throw std::runtime_error("unexpected body length");
    }
    pipeline_time += Clock::now() - start;
    start = Clock::now();
    for (int i = 0; i < kBlock; ++i) curl_once(url);
    curl_time += Clock::now() - start;
    start = Clock::now();
    for (int i = 0; i < kBlock; ++i) {
      if (pipeline.send_once(false) != 13) throw std::runtime_error("unexpected body length");
    }
    unsaved_time += Clock::now() - start;
  }
  const auto per = [&](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() / total;
  };
  std::printf("%d sequential small GETs\n", total);
  std::printf("  pipeline (record, render, send, timeline, body file): %8.1f us/send\n",
              per(pipeline_time));
  std::printf("    the command's first write (pruned insert):         %8.1f us\n",
              per(pipeline.phases.create));
  std::printf("    send context load:                                 %8.1f us\n",
              per(pipeline.phases.context));
  std::printf("    pipeline (render, transfer, the one closing write): %7.1f us\n",
              per(pipeline.phases.pipeline));
  std::printf("  unsaved pipeline send (nothing stored):               %8.1f us/send\n",
              per(unsaved_time));
  std::printf("  plain libcurl, new connection each:                   %8.1f us/request\n",
              per(curl_time));
  std::printf("  ratio pipeline / libcurl: %.2f\n", per(pipeline_time) / per(curl_time));
  std::printf("  ratio unsaved / libcurl:  %.2f\n", per(unsaved_time) / per(curl_time));
  return 0;
}

int big_send(const std::string& url, bool stored) {
  PipelineSide pipeline(url);
  const auto start = Clock::now();
  const auto size = pipeline.send_once(stored);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%lld bytes in %.3f s: %.1f MB/s\n", static_cast<long long>(size), seconds,
              static_cast<double>(size) / seconds / 1e6);
  return size > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "serve") {
      bench::BenchHttpServer server;
      std::printf("%u\n", server.port());
      std::fflush(stdout);
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    if (mode == "big" && argc > 2) return big_send(argv[2], true);
    if (mode == "big-unsaved" && argc > 2) return big_send(argv[2], false);
    return small_sends(mode.empty() ? 1000 : std::stoi(mode));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quib_send_bench: %s\n", error.what());
    return 1;
  }
}
