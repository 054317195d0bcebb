// `quib call` as it names where a call runs and hears a copy that will not take it: every id a
// workspace can have is named with --workspace (the mark for "the workspace of the record named"
// travels apart from ids), and a copy that says it is stopping is not asked again.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "program_fixture.hpp"
#include "quib/codec/json.hpp"
#include "quib/shell/ipc.hpp"

namespace quib::app_client {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

class FrontDoorCalls : public test_support::ProgramFixture {
 protected:
  Result call(std::vector<std::string> args) {
    args.insert(args.begin(), "call");
    return run(std::move(args));
  }
  // Secures a text in workspace `id` (named with --workspace) and reads it back there: only a
  // call that ran in that workspace has its key.
  void secure_and_read_back(const std::string& id) {
    auto secured = call({"--workspace", id, "cmd_secure_template", R"({"template":"pw"})"});
    ASSERT_EQ(secured.code, 0) << secured.err;
    auto read = call({"--workspace", id, "cmd_decrypt_template", Json{{"template", Json::parse(secured.out)}}.dump()});
    EXPECT_EQ(read.code, 0) << read.err;
    EXPECT_EQ(read.out, "\"pw\"\n");
  }
  void encrypted_workspace(const std::string& id) {
    auto stored = call({"models_upsert", Json{{"model", {{"model", "workspace"}, {"id", id}, {"name", "w"}}}}.dump()});
    ASSERT_EQ(stored.code, 0) << stored.err;
    auto enabled = call({"cmd_enable_encryption", Json{{"workspaceId", id}}.dump()});
    ASSERT_EQ(enabled.code, 0) << enabled.err;
  }
};

TEST_F(FrontDoorCalls, EveryIdAWorkspaceCanHaveIsNamedWithWorkspace) {
  const std::vector<std::string> ids = {"*", "wk", "wk ü/?&#\"%*"};
  // In-process first: no copy runs yet.
  encrypted_workspace("*");
  secure_and_read_back("*");
  ASSERT_TRUE(start_app()) << read_file(dir_ / "app.out") << read_file(dir_ / "app.err");
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    if (id != "*") encrypted_workspace(id);
    secure_and_read_back(id);
  }
  // Naming none still calls in the workspace of the record the payload names.
  auto of_record = call({"models_workspace_models", R"({"workspaceId":"wk"})"});
  EXPECT_EQ(of_record.code, 0) << of_record.err;
  EXPECT_EQ(stop_app(), 0);
}

// A stand-in for a copy that refuses every session: it answers the connections that `run` makes
// with `refusal(n)` for the n-th of them (a 503 written as the copy writes its own), and past
// the first n it has no answer for, none connects (no copy runs). The run's result, and how many
// were answered.
template <class Refusal>
std::pair<test_support::ProgramFixture::Result, std::size_t> refused_by_stand_in(
    const std::filesystem::path& data_dir, Refusal refusal, const std::function<test_support::ProgramFixture::Result()>& run) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  std::atomic<std::size_t> answered{0};
  std::atomic<bool> done{false};
  std::thread refuser([&] {
    boost::system::error_code ec;
    while (true) {
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      const std::optional<std::string> why = refusal(answered.load());
      if (ec || done || !why) break;
      std::string head;
      while (!head.ends_with("\r\n\r\n")) {
        char c;
        if (asio::read(socket, asio::buffer(&c, 1), ec) != 1) break;
        head += c;
      }
      asio::write(socket, asio::buffer("HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\n"
                                       "Content-Length: " + std::to_string(why->size()) +
                                       "\r\nConnection: close\r\n\r\n" + *why), ec);
      ++answered;
    }
    acceptor.close(ec);  // asked again, it would find no copy
  });
  std::filesystem::create_directories(data_dir);
  EXPECT_TRUE(shell::write_connection_file(data_dir / shell::kConnectionFileName,
                                           {acceptor.local_endpoint().port(), "t", 1}));
  auto result = run();
  done = true;
  {
    // Wakes the accept, should the run have stopped asking.
    tcp::socket last(io);
    boost::system::error_code ignored;
    last.connect(acceptor.local_endpoint(), ignored);
  }
  refuser.join();
  return {std::move(result), answered.load()};
}

// A copy that refuses a session because it is busy is asked again, the front door saying what
// holds the places; one that says it is stopping is not.
TEST_F(FrontDoorCalls, ABusyCopyIsAskedAgainAndAStoppingOneIsNot) {
  const std::string busy = "too many IPC sessions: all 64 are busy";
  const std::vector<std::string> refusals = {busy, busy, std::string(shell::kCopyStopping)};
  auto [refused, answered] = refused_by_stand_in(
      data_dir(), [&](std::size_t n) { return n < refusals.size() ? std::optional(refusals[n]) : std::nullopt; },
      [&] { return call({"models_get_settings", "{}"}); });
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err,
            "quib: the running copy has no session free: all 64 are busy; waiting for a place (Ctrl-C stops)\n"
            "quib: the running copy is stopping\n");
  EXPECT_EQ(answered, refusals.size());
}

// `quib listen --timeout` bounds the wait for a place too: with every window's place held, it
// gives up within its time-out (1 s: some six tries, where the client's own 30 s took some 35).
TEST_F(FrontDoorCalls, AListensTimeOutBoundsItsWaitForAPlace) {
  const std::string held =
      "too many IPC sessions: the 56 places windows may take are all held by windows; 8 kept for calls";
  auto [refused, answered] = refused_by_stand_in(
      data_dir(), [&](std::size_t) { return std::optional(held); },
      [&] { return run({"listen", "--timeout", "1", "--until", "never", "tick"}); });
  EXPECT_EQ(refused.code, 1);
  const std::string why = "the running copy has no session free: the 56 places windows may take are all held by "
                          "windows; 8 kept for calls";
  EXPECT_EQ(refused.err, "quib: " + why + "; waiting for a place (Ctrl-C stops)\n" +
                             "quib: cannot reach the copy running on " + data_dir().string() + ": " + why + "\n");
  EXPECT_LT(answered, 20u);
}

}  // namespace
}  // namespace quib::app_client
