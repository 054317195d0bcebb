// The store at scale: data directories seeded with 0, 10,000 and 100,000 requests in one large
// workspace (two responses each with their body files, a timeline of 17 events on every tenth
// response) beside a small workspace of 10 requests with 20 responses each. Against running
// copies of `quib`, one per directory, called in turn (interleaved), it reports for each size:
//   - a send: cmd_send_http_request of a small-workspace request to a local server (each prunes
//     one response, as a long-used request does);
//   - the small workspace's listing (models_workspace_models);
//   - start-up to the first answered call, next to a fresh directory: warm, and cold after
//     dropping the page cache when /proc/sys/vm/drop_caches can be written;
//   - the large workspace's listing: its time, its reply's size, the copy's peak memory growth
//     while answering it, and its memory afterwards;
// then the orphan sweep that now runs beside the program, timed on its own. Goals: send and
// small listing at 100k within 1.2x of empty; start-up within 1.5x of a fresh directory; the
// full listing's peak growth under 3x its reply.
//
//   ./build/bench/quib_scale_bench [--sizes 0,10000,100000] [--rounds 30] [--starts 5]
//                                  [--cold-starts 3] [--keep DIR]
//
// With --keep the seeded directories are kept in DIR and reused by the next run with --keep.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "bench_http_server.hpp"
#include "spawn_copy.hpp"
#include "quib/database/sqlite.hpp"
#include "quib/models/init.hpp"
#include "quib/models/queries/maintenance.hpp"
#include "quib/shell/ipc.hpp"

namespace {

namespace fs = std::filesystem;
namespace shell = quib::shell;
namespace models = quib::models;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kSmallRequests = 10;
constexpr int kSmallHistory = 20;
constexpr int kEventsEvery = 10;
constexpr const char* kSmall = "wk_small";
constexpr const char* kBig = "wk_big";

// The copies running now, ended when the benchmark gives up.
std::vector<pid_t> running;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "scale_bench: %s\n", what.c_str());
  for (const pid_t pid : running) ::kill(pid, SIGTERM);
  std::exit(1);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// ---- seeding: straight SQL in one transaction ----

std::string stamp(std::int64_t second) {
  const std::time_t t = 1'700'000'000 + second;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(text) + ".000000000";
}

class Seeder {
 public:
  Seeder(quib::database::Connection& db, fs::path responses)
      : db_(db), body_dir_(std::move(responses)) {
    request_ = prepare(
        "INSERT INTO http_requests (id, workspace_id, created_at, updated_at, name, url, method, "
        "headers) VALUES (?1, ?2, ?3, ?3, ?4, ?5, 'GET', '[]')");
    response_ = prepare(
        "INSERT INTO http_responses (id, request_id, workspace_id, created_at, updated_at, "
        "elapsed, elapsed_headers, status, status_reason, url, headers, request_headers, "
        "body_path, content_length, content_length_compressed, remote_addr, version, state) "
        "VALUES (?1, ?2, ?3, ?4, ?4, 12, 10, 200, 'OK', ?5, "
        "'[{\"name\":\"content-type\",\"value\":\"text/plain\"},{\"name\":\"content-length\","
        "\"value\":\"13\"}]', '[{\"name\":\"user-agent\",\"value\":\"quib\"}]', ?6, 13, 13, "
        "'127.0.0.1:80', 'HTTP/1.1', 'closed')");
    event_ = prepare(
        "INSERT INTO http_response_events (id, workspace_id, response_id, created_at, "
        "updated_at, event) VALUES (?1, ?2, ?3, ?4, ?4, ?5)");
  }

  void workspace(const std::string& id, const std::string& name) {
    run("INSERT INTO workspaces (id, name, description) VALUES ('" + id + "', '" + name +
        "', '')");
  }

  // One request with `history` responses, every tenth of all responses with a timeline.
  void request(const std::string& workspace, const std::string& url, int history) {
    const std::string id = fmt::format("rq_{:010}", ++requests_);
    bind_step(*request_, {id, workspace, stamp(++second_), fmt::format("Request {}", requests_),
                          url});
    for (int n = 0; n < history; ++n) {
      const std::string response = fmt::format("rs_{:010}", ++responses_);
      const fs::path body = body_dir_ / response;
      bind_step(*response_, {response, id, workspace, stamp(++second_), url, body.string()});
      write_body(body);
      if (responses_ % kEventsEvery == 0) timeline(workspace, response);
    }
  }

  void run(const std::string& sql) {
    if (auto done = db_.execute(sql); !done) die(sql + ": " + done.error().text);
  }

 private:
  std::optional<quib::database::Statement> prepare(const std::string& sql) {
    auto statement = db_.prepare(sql);
    if (!statement) die(sql + ": " + statement.error().text);
    return std::move(*statement);
  }

  static void bind_step(quib::database::Statement& statement,
                        std::initializer_list<std::string> values) {
    int index = 0;
    for (const std::string& value : values) {
      if (!statement.bind(++index, quib::database::Value(value))) die("bind");
    }
    if (auto step = statement.step(); !step) die(step.error().text);
    statement.reset();
  }

  void timeline(const std::string& workspace, const std::string& response) {
    static const std::vector<std::string> events = [] {
      std::vector<std::string> out;
      for (const char* name : {"validate_certificates", "redirects", "timeout", "send_cookies",
                               "store_cookies", "http_version"}) {
        out.push_back(fmt::format(R"({{"type":"setting","name":"{}","value":"true",)"
                                  R"("source_model":"workspace","source_id":"wk_big",)"
                                  R"("source_name":"Big"}})",
                                  name));
      }
      out.push_back(R"({"type":"send_url","method":"GET","scheme":"http","username":"",)"
                    R"("password":"","host":"127.0.0.1","port":80,"path":"/small","query":"",)"
                    R"("fragment":""})");
      out.push_back(R"({"type":"header_up","name":"user-agent","value":"quib"})");
      out.push_back(R"({"type":"header_up","name":"accept","value":"*/*"})");
      out.push_back(R"({"type":"info","message":"Sending request to server"})");
      out.push_back(R"({"type":"receive_url","version":"HTTP/1.1","status":"200 OK"})");
      out.push_back(R"({"type":"header_down","name":"content-type","value":"text/plain"})");
      out.push_back(R"({"type":"header_down","name":"content-length","value":"13"})");
      out.push_back(R"({"type":"header_down","name":"connection","value":"close"})");
      out.push_back(R"({"type":"header_down","name":"date","value":"Thu, 01 Jan 2026"})");
      out.push_back(R"({"type":"chunk_received","bytes":13})");
      out.push_back(R"({"type":"info","message":"Response complete"})");
      return out;
    }();
    for (const std::string& event : events) {
      bind_step(*event_, {fmt::format("re_{:012}", ++events_), workspace, response,
                          stamp(second_), event});
    }
  }

  static void write_body(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::write(fd, "Hello, world!", 13) != 13 || ::close(fd) != 0) {
      die("cannot write " + path.string());
    }
  }

  quib::database::Connection& db_;
  fs::path body_dir_;
  std::optional<quib::database::Statement> request_, response_, event_;
  std::int64_t second_ = 0;
  std::int64_t requests_ = 0;
  std::int64_t responses_ = 0;
  std::int64_t events_ = 0;
};

// `size` requests in the large workspace; the small one's requests point at `url`.
void seed(const fs::path& data, int size, const std::string& url) {
  const auto start = Clock::now();
  fs::create_directories(data / "responses");
  {
    auto databases = models::init(data / "db.sqlite", data / "blobs.sqlite");
    if (!databases) die(databases.error().message());
    auto connection = databases->query_manager.write_pool().get();
    if (!connection) die(connection.error().text);
    Seeder seeder(connection->get(), data / "responses");
    seeder.run("BEGIN IMMEDIATE");
    seeder.workspace(kSmall, "Small");
    seeder.workspace(kBig, "Big");
    for (int i = 0; i < size; ++i) seeder.request(kBig, "http://127.0.0.1:80/small", 2);
    for (int i = 0; i < kSmallRequests; ++i) seeder.request(kSmall, url, kSmallHistory);
    seeder.run("COMMIT");
  }
  std::printf("seeded %d requests in %.1f s\n", size, ms(Clock::now() - start) / 1000);
}

// The small workspace's request ids, read back (they follow the large workspace's).
std::vector<std::string> small_requests(int size) {
  std::vector<std::string> ids;
  for (int i = 1; i <= kSmallRequests; ++i) ids.push_back(fmt::format("rq_{:010}", size + i));
  return ids;
}

// ---- the program ----

pid_t spawn(const fs::path& dir) {
  const pid_t pid = quib::bench::spawn_copy(dir, QUIB_PROGRAM);
  if (pid == 0) die("cannot start " QUIB_PROGRAM);
  running.push_back(pid);
  return pid;
}

void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::erase(running, pid);
}

std::optional<shell::IpcClient> try_connect(const fs::path& dir) {
  auto info = shell::read_connection_file(dir / "data" / shell::kConnectionFileName);
  if (!info) return std::nullopt;
  auto client = shell::IpcClient::connect(info->port, {info->token, "", "", 10min});
  if (!client) return std::nullopt;
  return std::move(*client);
}

// Starts the program on `dir` and times it to its first answered call; the copy keeps running.
struct Started {
  pid_t pid;
  shell::IpcClient client;
  double ms;
};
Started start(const fs::path& dir) {
  fs::remove(dir / "data" / shell::kConnectionFileName);
  const auto begin = Clock::now();
  const pid_t pid = spawn(dir);
  while (Clock::now() - begin < 120s) {
    if (auto client = try_connect(dir)) {
      if (client->rpc("models_get_settings", "{}")) {
        return {pid, std::move(*client), ms(Clock::now() - begin)};
      }
    }
    std::this_thread::sleep_for(1ms);
  }
  die("the program did not answer on " + dir.string());
}

std::int64_t status_kb(pid_t pid, std::string_view key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key)) return std::stoll(line.substr(key.size() + 1));
  }
  return 0;
}

bool can_drop_caches() {
  std::ofstream probe("/proc/sys/vm/drop_caches");
  return probe.good();
}

void drop_caches() {
  ::sync();
  std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
}

double timed_rpc(shell::IpcClient& client, const std::string& command, const std::string& payload) {
  const auto begin = Clock::now();
  auto reply = client.rpc(command, payload);
  if (!reply) die(command + ": " + reply.error());
  return ms(Clock::now() - begin);
}

// The large listing: its reply read as the raw message, so that the client's own parsing of a
// long text does not count.
struct Listing {
  double ms;
  std::size_t reply_bytes;
  double peak_growth_mb;
  double rss_before_mb;
  double rss_after_mb;
};
Listing full_listing(pid_t pid, shell::IpcClient& client) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5\n";  // peak := current
  const double before = status_kb(pid, "VmRSS:") / 1024.0;
  const auto begin = Clock::now();
  const std::string message = fmt::format(
      R"({{"id":999,"cmd":"rpc","args":{{"cmd":"models_workspace_models","payload":{{"workspaceId":"{}"}}}}}})",
      kBig);
  if (!client.send_text(message)) die("send");
  std::string reply;
  while (true) {
    auto text = client.receive();
    if (!text) die(text.error().text);
    if (text->starts_with(R"({"id":999,)")) {
      reply = std::move(*text);
      break;
    }
  }
  const double elapsed = ms(Clock::now() - begin);
  if (reply.find(R"("ok":)") == std::string::npos) die("listing failed: " + reply.substr(0, 300));
  const double peak = status_kb(pid, "VmHWM:") / 1024.0;
  std::this_thread::sleep_for(2s);
  const double after = status_kb(pid, "VmRSS:") / 1024.0;
  return {elapsed, reply.size(), peak - before, before, after};
}

std::vector<int> parse_sizes(const std::string& text) {
  std::vector<int> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    out.push_back(std::stoi(text.substr(at, comma - at)));
    at = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::warn);
  std::vector<int> sizes{0, 10'000, 100'000};
  int rounds = 30;
  int starts = 5;
  int cold_starts = 3;
  std::optional<fs::path> keep;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--sizes") sizes = parse_sizes(argv[i + 1]);
    else if (flag == "--rounds") rounds = std::stoi(argv[i + 1]);
    else if (flag == "--starts") starts = std::stoi(argv[i + 1]);
    else if (flag == "--cold-starts") cold_starts = std::stoi(argv[i + 1]);
    else if (flag == "--keep") keep = argv[i + 1];
    else die("unknown flag " + flag);
  }

  quib::bench::BenchHttpServer server;
  const fs::path root = keep ? *keep : fs::temp_directory_path() /
                                           ("quib-scale-bench-" + std::to_string(std::random_device{}()));
  fs::create_directories(root);
  // A seeded directory names the port its small requests were seeded with; a kept one is
  // pointed at this run's server.
  std::map<int, fs::path> dirs;
  for (const int size : sizes) {
    const fs::path dir = root / std::to_string(size);
    dirs[size] = dir;
    if (!fs::exists(dir / "data" / "db.sqlite")) seed(dir / "data", size, server.url("/small"));
    auto databases = models::init(dir / "data" / "db.sqlite", dir / "data" / "blobs.sqlite");
    if (!databases) die(databases.error().message());
    auto connection = databases->query_manager.write_pool().get();
    if (!connection || !connection->get().execute(fmt::format(
                           "UPDATE http_requests SET url = '{}' WHERE workspace_id = '{}'",
                           server.url("/small"), kSmall))) {
      die("cannot point the small workspace at the server");
    }
  }

  // ---- sends and small listings, interleaved over running copies ----
  std::map<int, std::vector<double>> sends, small_lists;
  std::map<int, Listing> listings;
  {
    std::map<int, Started> copies;
    for (const int size : sizes) copies.emplace(size, start(dirs[size]));
    std::this_thread::sleep_for(3s);  // the start-up sweeps beside the program end meanwhile
    for (int round = 0; round < rounds; ++round) {
      for (const int size : sizes) {
        auto& client = copies.at(size).client;
        const auto requests = small_requests(size);
        sends[size].push_back(timed_rpc(
            client, "cmd_send_http_request",
            fmt::format(R"({{"requestId":"{}"}})", requests[round % requests.size()])));
        small_lists[size].push_back(timed_rpc(client, "models_workspace_models",
                                              fmt::format(R"({{"workspaceId":"{}"}})", kSmall)));
      }
    }
    for (const int size : sizes) {
      listings[size] = full_listing(copies.at(size).pid, copies.at(size).client);
    }
    for (auto& [size, copy] : copies) stop(copy.pid);
  }

  // ---- start-up to the first answer, interleaved with a fresh directory each time ----
  std::map<std::string, std::vector<double>> warm, cold;
  auto start_round = [&](std::map<std::string, std::vector<double>>& into, bool drop) {
    const fs::path fresh = root / "fresh";
    fs::remove_all(fresh);
    if (drop) drop_caches();
    Started first = start(fresh);
    into["fresh"].push_back(first.ms);
    stop(first.pid);
    for (const int size : sizes) {
      if (drop) drop_caches();
      Started copy = start(dirs[size]);
      into[std::to_string(size)].push_back(copy.ms);
      stop(copy.pid);
    }
    fs::remove_all(fresh);
  };
  for (int i = 0; i < starts; ++i) start_round(warm, false);
  const bool cold_possible = can_drop_caches();
  if (cold_possible) {
    for (int i = 0; i < cold_starts; ++i) start_round(cold, true);
  }

  // ---- the sweep that runs beside the program, on its own ----
  std::map<int, double> sweeps;
  for (const int size : sizes) {
    auto databases = models::init(dirs[size] / "data" / "db.sqlite",
                                  dirs[size] / "data" / "blobs.sqlite");
    if (!databases) die(databases.error().message());
    const auto begin = Clock::now();
    auto removed = sweep_orphan_bodies(databases->query_manager, databases->blob_manager,
                                       dirs[size] / "data" / "responses",
                                       std::chrono::system_clock::now());
    if (!removed) die(removed.error().message());
    sweeps[size] = ms(Clock::now() - begin);
  }

  // ---- report ----
  const int base = sizes.front();
  std::printf("\nmedians of %d interleaved rounds (ms); ratio against %d requests\n", rounds, base);
  std::printf("%-10s %10s %7s %12s %7s\n", "requests", "send", "ratio", "list (10)", "ratio");
  for (const int size : sizes) {
    std::printf("%-10d %10.2f %7.2f %12.2f %7.2f\n", size, median(sends[size]),
                median(sends[size]) / median(sends[base]), median(small_lists[size]),
                median(small_lists[size]) / median(small_lists[base]));
  }
  std::printf("\nstart-up to the first answered call (ms, median); ratio against a fresh directory\n");
  std::printf("%-10s %10s %7s %10s %7s\n", "directory", "warm", "ratio", "cold", "ratio");
  std::vector<std::string> names{"fresh"};
  for (const int size : sizes) names.push_back(std::to_string(size));
  for (const auto& name : names) {
    const double w = median(warm[name]);
    const double c = cold_possible ? median(cold[name]) : 0;
    std::printf("%-10s %10.1f %7.2f %10.1f %7.2f\n", name.c_str(), w, w / median(warm["fresh"]),
                c, cold_possible ? c / median(cold["fresh"]) : 0.0);
  }
  if (!cold_possible) std::printf("(cold cache not measured: /proc/sys/vm/drop_caches is not writable)\n");
  std::printf("\nfull listing of the large workspace\n");
  std::printf("%-10s %10s %12s %12s %7s %12s %12s\n", "requests", "ms", "reply MB", "peak +MB",
              "x reply", "RSS before", "RSS after");
  for (const int size : sizes) {
    const Listing& l = listings[size];
    const double reply_mb = static_cast<double>(l.reply_bytes) / (1024 * 1024);
    std::printf("%-10d %10.1f %12.1f %12.1f %7.2f %12.1f %12.1f\n", size, l.ms, reply_mb,
                l.peak_growth_mb, reply_mb > 0 ? l.peak_growth_mb / reply_mb : 0.0,
                l.rss_before_mb, l.rss_after_mb);
  }
  std::printf("\norphan sweep beside the program (nothing to remove; ms)\n");
  for (const int size : sizes) std::printf("%-10d %10.1f\n", size, sweeps[size]);

  if (!keep) fs::remove_all(root);
  return 0;
}
