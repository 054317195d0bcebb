// The host services fixture: the program's app with our runtime, the test plugins and the
// bundled ones, a real database, and two workspaces (the window's and another), for the tests
// of what plugins ask the core and of writes that cross workspaces.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "app_fixture.hpp"
#include "quib/app_client/desktop.hpp"
#include "support/test_server.hpp"

namespace quib::app_client::test_support {

using codec::Json;
using http::test_support::Server;

class RecordingDesktop final : public DesktopServices {
 public:
  std::expected<void, std::string> copy_text(std::string_view text) override {
    std::lock_guard lock(mutex);
    copied.emplace_back(text);
    return {};
  }
  std::expected<void, std::string> open_url(std::string_view url) override {
    std::lock_guard lock(mutex);
    opened.emplace_back(url);
    return {};
  }
  std::mutex mutex;
  std::vector<std::string> copied, opened;
};

class HostServices : public ::testing::Test {
 protected:
  HostServices() : dir_(temp_dir()), fixture_(true, dir_, bundled_and_test_plugin_paths(dir_)) {}

  void SetUp() override {
    fixture_.app().manage_shared<DesktopServices>(desktop_);
    fixture_.start();
    client_.emplace(fixture_.client("main_0"));
    workspace_ = new_id(*client_, {{"model", "workspace"}, {"name", "W"}});
    other_ = new_id(*client_, {{"model", "workspace"}, {"name", "Other"}});
    fixture_.app().get_window("main_0")->set_url("/workspaces/" + workspace_);
  }

  // A template rendered for the main window (the test plugin's functions ask the core).
  std::string render(const std::string& text, shell::IpcClient* client = nullptr) {
    auto reply = (client ? client : &*client_)
                     ->rpc("cmd_render_template", Json{{"workspaceId", workspace_}, {"template", text}}.dump());
    EXPECT_TRUE(reply) << reply.error();
    return reply ? Json::parse(*reply).get<std::string>() : "";
  }

  // What the core answers the test plugin's request `type` with `body`. Its template tags reach
  // the plugin as written: "$" goes as a JSON escape (its backslash escaped for the template
  // text), which the render around it does not read.
  std::string ask(const std::string& type, const Json& body = Json::object(), shell::IpcClient* client = nullptr) {
    std::string text;
    for (char c : body.dump()) text += c == '$' ? std::string("\\\\u0024") : std::string(1, c);
    return render("${[ test.host(type='" + type + "', body='" + text + "') ]}", client);
  }

  std::expected<Json, std::string> send_stored(const Json& model) {
    const std::string id = new_id(*client_, model);
    auto reply = client_->rpc("cmd_send_http_request", Json{{"requestId", id}}.dump());
    if (!reply) return std::unexpected(reply.error());
    return Json::parse(*reply);
  }

  // The target `server` saw for `path` when the stored request was sent, "" when none (a request
  // that is not stored, or whose send fails before it goes, is not sent).
  std::string target_seen(Server& server, const std::string& request_id, const std::string& path) {
    const std::size_t seen_before = server.requests().size();
    (void)client_->rpc("cmd_send_http_request", Json{{"requestId", request_id}}.dump());
    const auto seen = server.requests();
    for (std::size_t i = seen_before; i < seen.size(); ++i) {
      if (seen[i].target.starts_with(path)) return seen[i].target;
    }
    return "";
  }

  // The other workspace's environment of its folder `folder_id`, holding its secret.
  models::Environment their_environment(const std::string& folder_id) const {
    models::Environment e;
    e.model = "environment";
    e.workspace_id = other_;
    e.parent_model = "folder";
    e.parent_id = folder_id;
    e.variables = {{true, "secret", "their-secret", std::nullopt}};
    return e;
  }

  Json request_model(const std::string& url, Json extra = Json::object()) {
    Json model = {{"model", "http_request"}, {"workspaceId", workspace_}, {"name", "R"}, {"url", url}};
    model.update(extra);
    return model;
  }

  std::filesystem::path dir_;
  AppFixture fixture_;
  std::shared_ptr<RecordingDesktop> desktop_ = std::make_shared<RecordingDesktop>();
  std::optional<shell::IpcClient> client_;
  std::string workspace_, other_;
};

}  // namespace quib::app_client::test_support
