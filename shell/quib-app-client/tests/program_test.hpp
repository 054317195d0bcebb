// The `quib` program as a process, for the tests of its commands (program_*_test.cpp): the
// fixture that starts a copy and runs `quib` beside it, and what several of the tests read (the
// database's every row, the records `quib listen` prints, a WebSocket echo).
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <pty.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "quib/codec/json.hpp"
#include "quib/database/sqlite.hpp"

#include "app_fixture.hpp"
#include "program_fixture.hpp"
#include "quib/shell/app.hpp"
#include "quib/shell/ipc.hpp"
#include "support/grpc_test_server.hpp"
#include "support/test_server.hpp"

extern char** environ;

namespace quib::app_client::program_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

using Options = test_support::ProgramOptions;
inline Options reading(fs::path input) {
  Options options;
  options.input = std::move(input);
  return options;
}
inline Options in_directory(fs::path cwd, std::string data_dir = {}) {
  Options options;
  options.cwd = std::move(cwd);
  options.data_dir = std::move(data_dir);
  return options;
}

// A WebSocket server that answers each message with "echo: " and the message.
inline http::test_support::Response echo(const http::test_support::Request&) {
  return http::test_support::websocket([](http::test_support::WebSocketPeer& peer) {
    while (auto message = peer.read()) {
      if (!peer.send("echo: " + message->data, message->text)) break;
    }
  });
}

// Every row of every table of the data directory's database, read from the file itself: each
// table's name, then its rows as text, sorted (a row's order in a table is not its content).
inline std::vector<std::string> every_row(const fs::path& data_dir) {
  auto db = database::Connection::open((data_dir / "db.sqlite").string());
  EXPECT_TRUE(db);
  if (!db) return {};
  std::vector<std::string> tables;
  auto names = db->prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  EXPECT_TRUE(names);
  while (names && names->step().value_or(false)) tables.emplace_back(names->row().text(0));
  std::vector<std::string> all;
  for (const auto& table : tables) {
    all.push_back("table " + table);
    auto rows = db->prepare("SELECT * FROM \"" + table + "\"");
    EXPECT_TRUE(rows) << table;
    std::vector<std::string> kept;
    while (rows && rows->step().value_or(false)) {
      const database::Row row = rows->row();
      std::string text;
      for (int i = 0; i < row.column_count(); ++i) {
        text += std::string(row.column_name(i)) + "=";
        if (row.type(i) == database::ColumnType::Blob) {
          const auto bytes = row.blob(i);
          text.append(bytes.begin(), bytes.end());
        } else if (row.type(i) != database::ColumnType::Null) {
          text += row.text(i);
        }
        text += "|";
      }
      kept.push_back(std::move(text));
    }
    std::ranges::sort(kept);
    all.insert(all.end(), kept.begin(), kept.end());
  }
  return all;
}

// What differs between two reads of every_row: "-ROW" for each row gone, "+ROW" for each one
// new, a line each; empty when nothing changed.
inline std::string changed_rows(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  std::vector<std::string> gone;
  std::vector<std::string> added;
  std::vector<std::string> sorted_before = before;
  std::vector<std::string> sorted_after = after;
  std::ranges::sort(sorted_before);
  std::ranges::sort(sorted_after);
  std::ranges::set_difference(sorted_before, sorted_after, std::back_inserter(gone));
  std::ranges::set_difference(sorted_after, sorted_before, std::back_inserter(added));
  std::string changes;
  for (const auto& row : gone) changes += "-" + row + "\n";
  for (const auto& row : added) changes += "+" + row + "\n";
  return changes;
}

// The records that `model_writes` lines carry, in order.
inline std::vector<Json> written_records(const std::string& listened) {
  std::vector<Json> records;
  std::istringstream lines(listened);
  for (std::string line; std::getline(lines, line);) {
    const Json event = Json::parse(line);
    if (event["event"] != "model_writes") continue;
    for (const auto& write : event["payload"]) records.push_back(write["model"]);
  }
  return records;
}

// How often `part` occurs in `text`.
inline std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// What `query` (one text column, one parameter: `value`) reads from the data directory's database,
// sorted, a line each; "not read" when it cannot be read.
inline std::string read_rows(const fs::path& data_dir, const std::string& query, const std::string& value) {
  auto db = database::Connection::open((data_dir / "db.sqlite").string());
  if (!db) return "not read";
  auto rows = db->prepare(query);
  if (!rows || !rows->bind(1, database::Value(value))) return "not read";
  std::vector<std::string> read;
  while (rows->step().value_or(false)) read.emplace_back(rows->row().text(0));
  std::ranges::sort(read);
  std::string lines;
  for (const auto& row : read) lines += row + "\n";
  return lines;
}

// Waits until `holds()` (at most 20 s, as wait_for); whether it did.
inline bool eventually(const std::function<bool()>& holds) {
  for (int i = 0; i < 800; ++i) {
    if (holds()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return holds();
}

// Whether every thread of process `pid` is stopped (SIGSTOP has taken effect: kill returns before).
inline bool all_stopped(pid_t pid) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream stat(task.path() / "stat");
    const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto end = line.rfind(')');
    if (end == std::string::npos || end + 2 >= line.size() || (line[end + 2] != 'T' && line[end + 2] != 't')) return false;
  }
  return !ec;
}

// Whether process `pid` takes `signal` (its main thread blocks it for a thread of its own, or a
// handler catches it), waited for as wait_for waits for a file's text.
inline bool takes_signal(pid_t pid, int signal) {
  const std::uint64_t bit = std::uint64_t{1} << (signal - 1);
  for (int i = 0; i < 800; ++i) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      const bool mask = line.starts_with("SigBlk:") || line.starts_with("SigCgt:");
      if (mask && (std::stoull(line.substr(7), nullptr, 16) & bit) != 0) return true;
    }
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

class ProgramTest : public ::testing::Test, public test_support::ProgramHome {
 protected:
  // Runs the program with its standard output on a terminal of its own: what it wrote there,
  // without the carriage returns the terminal adds.
  Result run_on_terminal(std::vector<std::string> args, std::vector<std::string> env) {
    int terminal = -1;
    int program_side = -1;
    if (::openpty(&terminal, &program_side, nullptr, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "no pseudo-terminal";
      return {};
    }
    Options options;
    options.env = std::move(env);
    options.output = program_side;
    pid_t pid = spawn(std::move(args), "terminal", options);
    ::close(program_side);
    std::string shown;
    char buffer[4096];
    // Ends with EIO once the program has exited and closed its side.
    for (ssize_t n; (n = ::read(terminal, buffer, sizeof buffer)) > 0;) shown.append(buffer, static_cast<std::size_t>(n));
    ::close(terminal);
    Result result = finish(pid, "terminal");
    std::erase(shown, '\r');
    result.out = std::move(shown);
    return result;
  }

  // Waits out the copy's own first writes, which a test that compares every row would otherwise
  // count as its calls': the bundled plugins, registered once the runtime runs, and the update
  // check's installation id, made by whichever check comes first (the first window's or this).
  void settle_start_up() {
    ASSERT_EQ(run({"call", "cmd_template_function_summaries"}).code, 0);
    (void)run({"call", "cmd_check_for_updates"});  // its server is not there: only the id matters
  }

  // A workspace and its WebSocket request `wr_echo` to a server on `port`, its message "hello".
  void store_echo_request(std::uint16_t port) {
    ASSERT_EQ(run({"call", "models_upsert", R"({"model":{"model":"workspace","id":"wk_w","name":"W"}})"}).code, 0);
    const Json request = {{"model", "websocket_request"}, {"id", "wr_echo"}, {"workspaceId", "wk_w"},
                          {"url", "ws://127.0.0.1:" + std::to_string(port) + "/"}, {"message", "hello"}};
    ASSERT_EQ(run({"call", "models_upsert", Json{{"model", request}}.dump()}).code, 0);
  }

  // The gRPC request `id` in workspace wk_g (stored with the first request) calling the test
  // server's quib.test.Echo/`method` on `port`, `message` its stored message when not empty.
  void store_echo_call(const std::string& id, std::uint16_t port, const std::string& method,
                       const std::string& message = "") {
    if (!echo_workspace_stored_) {
      ASSERT_EQ(run({"call", "models_upsert", R"({"model":{"model":"workspace","id":"wk_g","name":"G"}})"}).code, 0);
      echo_workspace_stored_ = true;
    }
    Json request = {{"model", "grpc_request"}, {"id", id}, {"workspaceId", "wk_g"},
                    {"url", "127.0.0.1:" + std::to_string(port)}, {"service", "quib.test.Echo"}, {"method", method}};
    if (!message.empty()) request["message"] = message;
    ASSERT_EQ(run({"call", "models_upsert", Json{{"model", request}}.dump()}).code, 0);
  }

  // `quib ws wr_echo` (store_echo_request) once it says it is connected: its process, what it
  // said, and its connection's id.
  struct Follower {
    pid_t pid = -1;
    std::string said;
    std::string connection;
  };
  Follower follow_echo() { return connected_follower(spawn({"ws", "wr_echo"}, "ws"), "ws"); }
  // The same for `quib ws` process `pid`, its output in NAME.out and NAME.err.
  Follower connected_follower(pid_t pid, const std::string& name) {
    Follower follower;
    follower.pid = pid;
    follower.said = wait_for(name + ".err", "(Ctrl-C closes)\n");
    const std::string prefix = "quib: connected as ";
    EXPECT_TRUE(follower.said.starts_with(prefix)) << follower.said;
    if (follower.said.starts_with(prefix)) {
      follower.connection =
          follower.said.substr(prefix.size(), follower.said.find(' ', prefix.size()) - prefix.size());
    }
    return follower;
  }

  // A stand-in for the running copy, found through this test's data directory as a copy is: one
  // window, main_0, whose calls `handler` answers (it declines what it does not take). Stopped
  // when it goes.
  class StandInCopy {
   public:
    StandInCopy(const fs::path& data_dir, shell::InvokeHandler handler) : app_(shell::App::create({}, 2, 1)) {
      shell::WindowConfig window;
      window.label = "main_0";
      EXPECT_TRUE(app_.create_window(window));
      app_.set_invoke_handler(std::move(handler));
      const std::string token = shell::random_token();
      auto server = shell::IpcServer::start(app_, token);
      if (!server) {
        ADD_FAILURE() << server.error().text;
        return;
      }
      server_ = std::move(*server);
      fs::create_directories(data_dir);
      EXPECT_TRUE(shell::write_connection_file(data_dir / shell::kConnectionFileName,
                                               {server_->port(), token, static_cast<std::int64_t>(::getpid())}));
    }
    StandInCopy(const StandInCopy&) = delete;
    StandInCopy& operator=(const StandInCopy&) = delete;
    ~StandInCopy() {
      if (server_) server_->stop();
      app_.shutdown();
    }

   private:
    shell::App app_;
    std::unique_ptr<shell::IpcServer> server_;
  };

  // Waits until the file `name` holds `text` (at most 20 s); its content.
  std::string wait_for(const std::string& name, std::string_view text) {
    std::string content;
    for (int i = 0; i < 800; ++i) {
      content = read_file(dir_ / name);
      if (content.find(text) != std::string::npos) break;
      std::this_thread::sleep_for(25ms);
    }
    EXPECT_NE(content.find(text), std::string::npos) << name << " lacks " << text << ":\n" << content;
    return content;
  }
 private:
  bool echo_workspace_stored_ = false;
};

}  // namespace quib::app_client::program_test
