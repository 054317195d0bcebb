// A long run of stored sends through a running copy of quib: one small GET to a local server,
// sent SENDS times in a row (default 20,000) with `cmd_send_http_request` over the IPC, by a
// client attached to the main window that takes the window's events as a front end would.
// Prints the median send time of each thousand and the copy's resident memory at its end, then
// the last thousand's median as a ratio to the first's (goal: within 1.2x).
//
//   ./build/bench/quib_ipc_sends_bench [SENDS]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_http_server.hpp"
#include "spawn_copy.hpp"
#include "quib/shell/ipc.hpp"

namespace {

namespace fs = std::filesystem;
namespace shell = quib::shell;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using namespace std::chrono_literals;

pid_t copy_pid = 0;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "ipc_sends_bench: %s\n", what.c_str());
  if (copy_pid > 0) ::kill(copy_pid, SIGTERM);
  std::exit(1);
}

shell::IpcClient connect(const fs::path& dir) {
  const auto begin = Clock::now();
  while (Clock::now() - begin < 60s) {
    if (auto info = shell::read_connection_file(dir / "data" / shell::kConnectionFileName)) {
      if (auto client = shell::IpcClient::connect(info->port, {info->token, "main_0", "", 10min})) {
        if (client->rpc("models_get_settings", "{}")) return std::move(*client);
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  die("the copy did not answer");
}

std::string rpc(shell::IpcClient& client, const std::string& command, const Json& payload) {
  auto reply = client.rpc(command, payload.dump());
  if (!reply) die(command + ": " + reply.error());
  return *reply;
}

long rss_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int sends = argc > 1 ? std::atoi(argv[1]) : 20'000;
  constexpr int kPerRow = 1'000;
  std::random_device random;
  const fs::path dir = fs::temp_directory_path() / ("quib-ipc-sends-" + std::to_string(random()));
  fs::create_directories(dir);
  quib::bench::BenchHttpServer server;
  copy_pid = quib::bench::spawn_copy(dir, QUIB_PROGRAM);
  if (copy_pid == 0) die("cannot start " QUIB_PROGRAM);
  auto client = connect(dir);
  std::fprintf(stderr, "copy %d on %s\n", static_cast<int>(copy_pid), dir.c_str());

  const auto workspace = Json::parse(rpc(client, "models_upsert",
                                         {{"model", {{"model", "workspace"}, {"name", "Bench"}}}}));
  const auto request = Json::parse(rpc(client, "models_upsert",
                                       {{"model", {{"model", "http_request"}, {"workspaceId", workspace},
                                                   {"name", "Small"}, {"url", server.url("/small")}}}}));
  const Json send = {{"requestId", request}};

  std::vector<double> row;
  std::vector<double> medians;
  std::printf("%8s %10s %10s\n", "sends", "median ms", "copy RSS");
  for (int i = 1; i <= sends; ++i) {
    const auto begin = Clock::now();
    rpc(client, "cmd_send_http_request", send);
    row.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    client.take_events();
    if (i % kPerRow == 0) {
      medians.push_back(median(row));
      row.clear();
      std::printf("%8d %10.3f %7ld MB\n", i, medians.back(), rss_kb(copy_pid) / 1024);
      std::fflush(stdout);
    }
  }
  if (medians.size() >= 2) std::printf("last thousand / first: %.2fx\n", medians.back() / medians.front());
  client.close();
  ::kill(copy_pid, SIGTERM);
  ::waitpid(copy_pid, nullptr, 0);
  fs::remove_all(dir);
  return 0;
}
