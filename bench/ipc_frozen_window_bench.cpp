// Ten windows that read the record changes, beside one that takes no byte (a frozen page) and
// beside none, in turn each round: the time until every reader has heard the end mark. The
// changes go as the forwarder sends them, each once every window has queued the last.
//   quib_ipc_frozen_window_bench [ROUNDS] [CHANGES]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "quib/shell/app.hpp"
#include "quib/shell/ipc.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A window that handshakes and then reads nothing.
struct FrozenWindow {
  FrozenWindow(std::uint16_t port, const std::string& token) {
    socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    asio::write(socket, asio::buffer("GET /?token=" + token +
                                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                     "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
    asio::streambuf head;
    asio::read_until(socket, head, "\r\n\r\n");
  }
  asio::io_context io;
  tcp::socket socket{io};
};

struct Round {
  double seconds = 0;  // until every reader heard the end mark
  double silence = 0;  // the longest any reader went without a message
};

// Ten readers that hear `changes` changes of 1 MiB and the end mark.
Round run_round(quib::shell::App& app, std::uint16_t port, const std::string& token, bool frozen, int changes) {
  std::optional<FrozenWindow> stuck;
  if (frozen) stuck.emplace(port, token);
  std::vector<quib::shell::IpcClient> readers;
  for (int i = 0; i < 10; ++i) {
    auto client = quib::shell::IpcClient::connect(port, {token, "", "", std::chrono::seconds(120)});
    if (!client) std::abort();
    readers.push_back(std::move(*client));
  }
  const std::string payload = "\"" + std::string(1 << 20, 'c') + "\"";
  const auto started = Clock::now();
  std::vector<std::thread> threads;
  std::vector<double> silences(readers.size(), 0);
  for (std::size_t i = 0; i < readers.size(); ++i) {
    threads.emplace_back([&, i] {
      auto last = started;
      while (auto message = readers[i].receive()) {
        const auto now = Clock::now();
        silences[i] = std::max(silences[i], std::chrono::duration<double>(now - last).count());
        last = now;
        if (message->starts_with(R"({"event":"end")")) return;
      }
    });
  }
  for (int i = 0; i < changes; ++i) (void)app.emit_all_and_wait("change", payload, {});
  (void)app.emit_all_and_wait("end", "null", {});
  for (auto& thread : threads) thread.join();
  return {std::chrono::duration<double>(Clock::now() - started).count(), *std::ranges::max_element(silences)};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int changes = argc > 2 ? std::atoi(argv[2]) : 100;
  auto app = quib::shell::App::create({}, 2, 1);
  quib::shell::WindowConfig window;
  window.label = "main_0";
  if (!app.create_window(window)) return 1;
  const std::string token = quib::shell::random_token();
  auto server = quib::shell::IpcServer::start(app, token);
  if (!server) return 1;
  for (int round = 1; round <= rounds; ++round) {
    const Round alone = run_round(app, (*server)->port(), token, false, changes);
    const Round beside = run_round(app, (*server)->port(), token, true, changes);
    std::printf("round %d: %d changes of 1 MiB to ten readers, end mark heard after %.2f s alone, "
                "%.2f s beside a frozen window (%.2fx); a reader's longest silence %.2f s alone, %.2f s beside\n",
                round, changes, alone.seconds, beside.seconds, beside.seconds / alone.seconds, alone.silence,
                beside.silence);
  }
  (*server)->stop();
  app.shutdown();
}
