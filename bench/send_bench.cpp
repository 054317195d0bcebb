// The send pipeline next to plain libcurl on a local server.
//
//   quib_send_bench [ROUNDS]   1,000 sequential sends of a small GET through the whole pipeline
//                              (response record, send context, render, send, timeline, body
//                              file) next to 1,000 plain libcurl requests with a new connection
//                              each and 1,000 unsaved pipeline sends, interleaved in blocks of
//                              50; prints each, the median ratio and where a stored send's time
//                              goes.
//   quib_send_bench tls [ROUNDS]   200 validated HTTPS GETs the same way, against a local
//                              `openssl s_server` whose CA is added to the system's roots; the
//                              floor is libcurl loading those roots for each transfer, as curl
//                              does (and, for the handshake alone, a file of that CA only).
//   quib_send_bench record [N] the three writes of a stored small send alone (the pruned insert,
//                              the record as it goes out, the closing write with 15 timeline
//                              entries), N times, 5 rounds.
//   quib_send_bench alone stored|unsaved|curl [N]   N (1,000) of one kind only, untimed: for
//                              `strace -c` or `perf` on one kind of send.
//   quib_send_bench held [N] [MS] [unsaved]   N (1,000) sends (stored, or unsaved) to a server
//                              that never answers, each
//                              with a timeout of MS (10,000) ms, beside 200 sequential small stored
//                              sends to a healthy server on the same context (before, while and
//                              after they are held); prints the healthy sends' medians, the
//                              threads, files and memory held, a cancel's time and the timeouts'.
//   quib_send_bench serve      runs the benchmark server until killed; prints its port.
//   quib_send_bench big URL    one pipeline send of URL into a fresh data directory; prints the
//                              throughput. Timed whole beside `curl -o` by send_big_bench.sh.
//   quib_send_bench big-unsaved URL   the same as an unsaved send (the body kept in memory).
#include <curl/curl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <openssl/x509.h>
#include <signal.h>
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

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
    workspace_id_ = stored->id;
    request_ = add_request(url);
  }

  // A further request of the workspace, to `url`.
  models::HttpRequest add_request(const std::string& url) {
    models::HttpRequest request;
    request.workspace_id = workspace_id_;
    request.url = url;
    request.name = "Bench";
    auto source = models::UpdateSource(models::UpdateSourceBackground{});
    auto stored = databases_->query_manager.with_tx(
        [&](models::ClientDb& db) { return db.upsert(request, source); });
    if (!stored) throw std::runtime_error(stored.error().message());
    return *stored;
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
    Phases parts;
    auto inputs = make_inputs(request_, stored, std::nullopt, parts);
    const auto t2 = Clock::now();
    auto done = boost::asio::co_spawn(io_, send::send_http_request(std::move(inputs)),
                                      boost::asio::use_future);
    io_.restart();
    io_.run();
    auto outcome = done.get();
    if (!outcome) throw std::runtime_error(outcome.error().error.message());
    if (stored) {
      phases.create += parts.create;
      phases.context += parts.context;
      phases.pipeline += Clock::now() - t2;
    }
    return outcome->response.content_length.value_or(-1);
  }

  // A stored send started on `io`, which runs elsewhere; `done` hears whether it succeeded, or
  // its error.
  void start_send(boost::asio::io_context& io, const models::HttpRequest& request,
                  std::optional<send::CancelReceiver> cancel, std::int32_t timeout_ms,
                  std::function<void(std::optional<std::string> error)> done, bool stored = true) {
    Phases parts;
    auto inputs = make_inputs(request, stored, std::move(cancel), parts);
    inputs.context.resolved_settings.request_timeout.value = timeout_ms;
    boost::asio::co_spawn(io, send::send_http_request(std::move(inputs)),
                          [done = std::move(done)](std::exception_ptr, auto outcome) {
                            if (outcome) {
                              done(std::nullopt);
                            } else {
                              done(outcome.error().error.message());
                            }
                          });
  }

  // The inputs of one send as the send command makes them; the command's write and the context
  // load are timed into `parts`.
  send::SendInputs make_inputs(const models::HttpRequest& request, bool stored,
                               std::optional<send::CancelReceiver> cancel, Phases& parts) {
    auto& queries = databases_->query_manager;
    const auto source = models::UpdateSource(models::UpdateSourceWindow{"main_0"});
    auto t0 = Clock::now();
    std::optional<models::HttpResponse> created;
    if (stored) {
      models::HttpResponse response;
      response.workspace_id = request.workspace_id;
      response.request_id = request.id;
      models::HttpResponseRecorder recorder(queries, source, databases_->blob_manager,
                                            dir_ / "responses");
      auto written = recorder.create(response);
      if (!written) throw std::runtime_error(written.error().message());
      created = std::move(*written);
    }
    auto t1 = Clock::now();
    auto context = send::load_send_context(queries, request, std::nullopt, std::nullopt);
    if (!context) throw std::runtime_error(context.error().message());
    auto t2 = Clock::now();

    send::SendInputs inputs;
    inputs.transport = std::make_shared<send::ConnectionManagerTransport>(
        send::make_send_hook(*context, "pctx_bench", manager_, cancel));
    inputs.context = std::move(*context);
    inputs.cancel = std::move(cancel);
    if (stored) {
      inputs.response = std::move(created);
      inputs.persistence = send::PersistenceContext{source, queries, databases_->blob_manager,
                                                    dir_ / "responses"};
    } else {
      inputs.context.request.id.clear();
    }
    inputs.template_callback = std::make_shared<NoFunctions>();
    inputs.blocking = blocking_.get_executor();
    parts.create += t1 - t0;
    parts.context += t2 - t1;
    return inputs;
  }

  struct RecordTimes {
    double create = 0, first = 0, close = 0;
  };

  // The recording of a small send alone, mean microseconds of each write: the command's pruned
  // insert, the pipeline's first write (URL and request headers), then the closing write with a
  // timeline like the small GET's (15 entries).
  RecordTimes record_only(int total) {
    auto& queries = databases_->query_manager;
    const auto source = models::UpdateSource(models::UpdateSourceWindow{"main_0"});
    models::HttpResponseRecorder recorder(queries, source, databases_->blob_manager, dir_ / "responses");
    Clock::duration create{}, first{}, close{};
    for (int i = 0; i < total; ++i) {
      models::HttpResponse response;
      response.workspace_id = request_.workspace_id;
      response.request_id = request_.id;
      auto t0 = Clock::now();
      auto created = recorder.create(response);
      if (!created) throw std::runtime_error(created.error().message());
      auto t1 = Clock::now();
      auto going = *created;
      going.url = "http://127.0.0.1:1/";
      going.request_headers = {{"accept", "*/*"}, {"user-agent", "quib"}};
      auto went = recorder.update(going);
      if (!went) throw std::runtime_error(went.error().message());
      first += Clock::now() - t1;
      std::vector<models::HttpResponseEventData> events;
      for (int s = 0; s < 6; ++s) events.push_back(models::HttpResponseEventSetting{"name", "value", "workspace", request_.workspace_id, "Bench"});
      events.push_back(models::HttpResponseEventInfo{"Sending request to server"});
      for (int h = 0; h < 4; ++h) events.push_back(models::HttpResponseEventHeaderUp{"accept", "*/*"});
      for (int h = 0; h < 3; ++h) events.push_back(models::HttpResponseEventHeaderDown{"content-length", "13"});
      events.push_back(models::HttpResponseEventChunkReceived{13});
      auto closed = *went;
      closed.state = models::HttpResponseState::Closed;
      closed.status = 200;
      auto t2 = Clock::now();
      auto updated = recorder.update(closed, std::move(events));
      if (!updated) throw std::runtime_error(updated.error().message());
      close += Clock::now() - t2;
      create += t1 - t0;
    }
    const auto mean = [&](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count() / total; };
    return {mean(create), mean(first), mean(close)};
  }

  Phases phases;
  const models::HttpRequest& request() const { return request_; }

  void print_phases(int sends) const {
    const auto per = [&](Clock::duration d) {
      return std::chrono::duration<double, std::micro>(d).count() / sends;
    };
    std::printf("  a stored send's parts:\n");
    std::printf("    the command's first write (pruned insert):         %8.1f us\n", per(phases.create));
    std::printf("    send context load:                                 %8.1f us\n", per(phases.context));
    std::printf("    pipeline (render, first write, transfer, close):   %8.1f us\n", per(phases.pipeline));
  }

 private:
  std::filesystem::path dir_;
  std::optional<models::Databases> databases_;
  std::string workspace_id_;
  models::HttpRequest request_;
  http::HttpConnectionManager manager_;
  boost::asio::io_context io_;
  boost::asio::thread_pool blocking_{2};
};

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// One plain libcurl request on a new connection; `ca_file` set: validated against that file,
// which libcurl loads for the connection as curl does.
void curl_once(const std::string& url, const std::string& ca_file = {}) {
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  if (!ca_file.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
  const CURLcode code = curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  if (code != CURLE_OK) throw std::runtime_error(curl_easy_strerror(code));
}

// Sides timed in turn, a block of each per round in an order shuffled each round, so that a
// change in the machine's load, or what one side leaves behind for the next (freed memory,
// cold caches), falls on all of them alike. Reports each side's mean and its median ratio over
// the rounds to each floor side.
class Interleaved {
 public:
  // Gives the side's index, to name it as a floor.
  std::size_t add(std::string name, std::function<void()> once) {
    sides_.push_back({std::move(name), std::move(once), {}});
    return sides_.size() - 1;
  }

  void run(int total, int block) {
    std::vector<std::size_t> order(sides_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::mt19937 shuffle(51);
    for (int done = 0; done < total; done += block) {
      std::ranges::shuffle(order, shuffle);
      for (const std::size_t i : order) {
        auto& side = sides_[i];
        const auto start = Clock::now();
        for (int n = 0; n < block; ++n) side.once();
        side.blocks.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / block);
      }
    }
  }

  void print(std::initializer_list<std::pair<std::size_t, std::string_view>> floors) const {
    for (const auto& side : sides_) {
      double sum = 0;
      for (double b : side.blocks) sum += b;
      std::printf("  %-52s %9.1f us", side.name.c_str(), sum / side.blocks.size());
      for (const auto& [floor, name] : floors) {
        if (&side == &sides_[floor]) continue;
        std::vector<double> ratios;
        for (std::size_t i = 0; i < side.blocks.size(); ++i) ratios.push_back(side.blocks[i] / sides_[floor].blocks[i]);
        std::ranges::sort(ratios);
        std::printf("  %5.2fx %.*s", ratios[ratios.size() / 2], static_cast<int>(name.size()), name.data());
      }
      std::printf("\n");
    }
  }

 private:
  struct Side {
    std::string name;
    std::function<void()> once;
    std::vector<double> blocks;  // mean microseconds of each round's block
  };
  std::vector<Side> sides_;
};

int small_sends(int total) {
  bench::BenchHttpServer server;
  const std::string url = server.url("/small");
  PipelineSide pipeline(url);
  const auto expect_small = [](std::int64_t size) {
    if (size != 13) throw std::runtime_error("unexpected body length");
  };
  Interleaved sides;
  const auto curl = sides.add("plain libcurl, new connection each", [&] { curl_once(url); });
  sides.add("stored send (record, render, send, timeline, file)", [&] { expect_small(pipeline.send_once()); });
  sides.add("unsaved send (nothing stored)", [&] { expect_small(pipeline.send_once(false)); });
  sides.run(total, 50);
  std::printf("%d sequential small GETs, per request (median ratio of interleaved rounds)\n", total);
  sides.print({{curl, "libcurl"}});
  pipeline.print_phases(total);
  return 0;
}

// A listening socket on 127.0.0.1 that never accepts: the kernel completes each connection and
// nobody answers.
class SilentServer {
 public:
  explicit SilentServer(int backlog) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, backlog) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("the silent server could not listen");
    port_ = ntohs(address.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

std::size_t entries(const char* dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir),
                                                std::filesystem::directory_iterator()));
}

// What the allocator has handed out and not had back, in MiB (arenas and mapped blocks).
long allocated_mib() {
  const auto info = ::mallinfo2();
  return static_cast<long>((info.uordblks + info.hblkhd) >> 20);
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// `total` stored sends to a silent server, each with a timeout of `timeout_ms`, asked at once on
// one execution context; beside them, small stored sends to a healthy server one after another
// on the same context, timed before, while and after they are held. One more held send, with no
// timeout, is cancelled.
int held_sends(int total, int timeout_ms, bool held_stored) {
  constexpr int kHealthy = 200;
  bench::BenchHttpServer healthy;
  SilentServer silent(total + 16);
  PipelineSide pipeline(healthy.url("/small"));
  const auto held_request = pipeline.add_request(silent.url());
  boost::asio::io_context io;
  auto keep_running = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });

  // The median time of kHealthy sequential healthy sends, in microseconds.
  const auto healthy_median = [&] {
    std::vector<double> times;
    for (int i = 0; i < kHealthy; ++i) {
      std::promise<std::optional<std::string>> ended;
      const auto start = Clock::now();
      pipeline.start_send(io, pipeline.request(), std::nullopt, 0,
                          [&](std::optional<std::string> error) { ended.set_value(std::move(error)); });
      if (auto error = ended.get_future().get()) throw std::runtime_error(*error);
      times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::ranges::sort(times);
    return times[times.size() / 2];
  };

  const double before = healthy_median();
  const std::size_t threads_before = entries("/proc/self/task");
  const std::size_t files_before = entries("/proc/self/fd");
  const long resident_before = resident_kib();
  const long allocated_before = allocated_mib();

  std::mutex mutex;
  std::condition_variable changed;
  int ended = 0, timed_out = 0;
  std::vector<double> late_ms;  // each past its timeout, from when it was asked
  const auto asked = Clock::now();
  for (int i = 0; i < total; ++i) {
    const auto at = Clock::now();
    pipeline.start_send(io, held_request, std::nullopt, timeout_ms, [&, at](std::optional<std::string> error) {
      const double late = std::chrono::duration<double, std::milli>(Clock::now() - at).count() - timeout_ms;
      const std::lock_guard lock(mutex);
      ++ended;
      if (error && error->find("Timeout") != std::string::npos) ++timed_out;
      late_ms.push_back(late);
      changed.notify_all();
    }, held_stored);
  }
  auto [canceller, receiver] = send::cancel_channel();
  std::promise<Clock::time_point> cancelled;
  pipeline.start_send(io, held_request, receiver, 0, [&](std::optional<std::string>) { cancelled.set_value(Clock::now()); });
  const double asking = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
  // The held sends' first writes done, so the healthy ones are timed beside waiting sends only.
  std::this_thread::sleep_for(std::chrono::seconds(1));

  const double during = healthy_median();
  const std::size_t threads_during = entries("/proc/self/task");
  const std::size_t files_during = entries("/proc/self/fd");
  const long resident_during = resident_kib();
  const long allocated_during = allocated_mib();
  int ended_during = 0;
  {
    const std::lock_guard lock(mutex);
    ended_during = ended;
  }
  const auto cancel_at = Clock::now();
  if (!canceller.cancel()) throw std::runtime_error("the cancelled send had ended");
  const double cancel_ms = std::chrono::duration<double, std::milli>(cancelled.get_future().get() - cancel_at).count();
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return ended == total; });
  }
  const double after = healthy_median();
  keep_running.reset();
  runner.join();

  std::printf("%d held %s sends (timeout %d ms) asked in %.0f ms; %d sequential small stored sends beside them\n",
              total, held_stored ? "stored" : "unsaved", timeout_ms, asking, kHealthy);
  std::printf("  healthy send, median: before %.0f us, while held %.0f us (%.2fx), after %.0f us\n", before,
              during, during / before, after);
  std::printf("  while held: %d ended, threads %zu -> %zu, open files %zu -> %zu, resident %ld -> %ld MiB"
              " (allocated %ld -> %ld MiB)\n",
              ended_during, threads_before, threads_during, files_before, files_during, resident_before / 1024,
              resident_during / 1024, allocated_before, allocated_during);
  std::printf("  the cancelled send ended %.1f ms after its cancel\n", cancel_ms);
  std::ranges::sort(late_ms);
  std::printf("  %d of %d ended by their timeout, past it (from when each was asked) by %.0f ms at least, "
              "%.0f median, %.0f at the 90th percentile, %.0f at most\n",
              timed_out, total, late_ms.front(), late_ms[late_ms.size() / 2], late_ms[late_ms.size() * 9 / 10],
              late_ms.back());
  return timed_out == total ? 0 : 1;
}

int sends_alone(const std::string& kind, int total) {
  bench::BenchHttpServer server;
  const std::string url = server.url("/small");
  PipelineSide pipeline(url);
  for (int i = 0; i < total; ++i) {
    if (kind == "curl") {
      curl_once(url);
    } else if (pipeline.send_once(kind == "stored") != 13) {
      throw std::runtime_error("unexpected body length");
    }
  }
  return 0;
}

// A local TLS server (`openssl s_server -WWW`, serving a directory's files over HTTP/1.0),
// stopped when this goes.
class TlsServer {
 public:
  TlsServer(const std::filesystem::path& dir, const std::filesystem::path& cert,
            const std::filesystem::path& key) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::close(out[0]);
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      ::execlp("openssl", "openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert.c_str(), "-key",
               key.c_str(), "-WWW", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    output_ = ::fdopen(out[0], "r");
    char line[256];
    while (output_ && std::fgets(line, sizeof line, output_)) {
      const std::string text(line);
      if (const auto at = text.find("ACCEPT 127.0.0.1:"); at != std::string::npos) {
        port_ = std::stoi(text.substr(at + 17));
        return;
      }
    }
    throw std::runtime_error("openssl s_server did not start");
  }
  ~TlsServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    if (output_) std::fclose(output_);
  }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  pid_t pid_ = -1;
  FILE* output_ = nullptr;
  int port_ = 0;
};

void run_or_throw(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Validated HTTPS against a local server whose CA is added to the system's roots: the pipeline
// trusts them through SSL_CERT_FILE; libcurl loads the same file for each transfer, as curl
// does, and, as the floor of the handshake alone, a file of the test CA only.
int tls_sends(int total) {
  std::random_device random;
  const auto dir = std::filesystem::temp_directory_path() / ("quib-send-bench-tls-" + std::to_string(random()));
  std::filesystem::create_directories(dir / "www");
  const std::string d = dir.string() + "/";
  run_or_throw("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench-ca -keyout " + d + "ca.key -out " + d + "ca.pem");
  run_or_throw("openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout " + d + "server.key -out " + d + "server.csr");
  std::ofstream(d + "server.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  run_or_throw("openssl x509 -req -days 2 -in " + d + "server.csr -CA " + d + "ca.pem -CAkey " + d +
               "ca.key -CAcreateserial -extfile " + d + "server.ext -out " + d + "server.pem");
  std::ofstream(d + "www/small") << "Hello, world!";
  {
    std::ofstream roots(d + "roots.pem");
    roots << std::ifstream(X509_get_default_cert_file()).rdbuf() << std::ifstream(d + "ca.pem").rdbuf();
  }
  ::setenv("SSL_CERT_FILE", (d + "roots.pem").c_str(), 1);
  {
    TlsServer server(dir / "www", dir / "server.pem", dir / "server.key");
    const std::string url = server.url("/small");
    PipelineSide pipeline(url);
    const auto expect_small = [](std::int64_t size) {
      if (size != 13) throw std::runtime_error("unexpected body length");
    };
    Interleaved sides;
    const auto curl = sides.add("libcurl, the roots loaded for the transfer (as curl)",
                                [&] { curl_once(url, d + "roots.pem"); });
    const auto handshake = sides.add("libcurl, the test CA alone (the handshake's floor)",
                                     [&] { curl_once(url, d + "ca.pem"); });
    sides.add("stored send", [&] { expect_small(pipeline.send_once()); });
    sides.add("unsaved send", [&] { expect_small(pipeline.send_once(false)); });
    sides.run(total, 10);
    std::printf("%d sequential validated HTTPS GETs, per request (median ratio of interleaved rounds)\n", total);
    sides.print({{curl, "curl"}, {handshake, "handshake"}});
    pipeline.print_phases(total);
  }
  std::filesystem::remove_all(dir);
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
    if (mode == "record") {
      PipelineSide side("http://127.0.0.1:1/");
      for (int round = 0; round < 5; ++round) {
        const auto times = side.record_only(argc > 2 ? std::stoi(argv[2]) : 1000);
        std::printf("recording a small send: the pruned insert %.1f us, the first write %.1f us, "
                    "the closing write %.1f us\n",
                    times.create, times.first, times.close);
      }
      return 0;
    }
    if (mode == "alone" && argc > 2) return sends_alone(argv[2], argc > 3 ? std::stoi(argv[3]) : 1000);
    if (mode == "held")
      return held_sends(argc > 2 ? std::stoi(argv[2]) : 1000, argc > 3 ? std::stoi(argv[3]) : 10000,
                        argc <= 4 || std::string_view(argv[4]) != "unsaved");
    if (mode == "tls") return tls_sends(argc > 2 ? std::stoi(argv[2]) : 200);
    if (mode == "big" && argc > 2) return big_send(argv[2], true);
    if (mode == "big-unsaved" && argc > 2) return big_send(argv[2], false);
    return small_sends(mode.empty() ? 1000 : std::stoi(mode));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quib_send_bench: %s\n", error.what());
    return 1;
  }
}
