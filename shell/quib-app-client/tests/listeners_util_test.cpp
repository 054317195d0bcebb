// The small command utilities.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "quib/app_client/util.hpp"
#include "quib/models/init.hpp"

namespace quib::app_client {
namespace {

namespace fs = std::filesystem;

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
  EXPECT_TRUE(ok->args.empty());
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
  auto stored = qm.with_tx([](models::ClientDb& db) -> std::expected<std::vector<std::string>, models::ModelError> {
    models::UpdateSource source = models::UpdateSourceBackground{};
    auto workspace = db.upsert(models::Workspace{}, source);
    if (!workspace) return std::unexpected(workspace.error());
    models::HttpRequest request;
    request.workspace_id = workspace->id;
    auto stored_request = db.upsert(request, source);
    if (!stored_request) return std::unexpected(stored_request.error());
    std::vector<std::string> ids;
    for (bool with_header : {true, false}) {
      models::HttpResponse response;
      response.workspace_id = workspace->id;
      response.request_id = stored_request->id;
      response.body_path = "/r/body";
      response.headers = {{"X-Other", "1"}};
      if (with_header) response.headers.push_back({"Content-TYPE", "text/plain; charset=utf-8"});
      auto saved = db.upsert(response, source);
      if (!saved) return std::unexpected(saved.error());
      ids.push_back(saved->id);
    }
    return ids;
  });
  ASSERT_TRUE(stored) << stored.error().message();
  auto db = qm.connect();
  auto with = http_response_with_content_type(db, (*stored)[0]);
  ASSERT_TRUE(with);
  EXPECT_EQ(with->content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(with->body_path, "/r/body");
  EXPECT_EQ(http_response_with_content_type(db, (*stored)[1])->content_type, "");
  auto missing = http_response_with_content_type(db, "rs_missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), models::ModelErrorKind::ModelNotFound);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quib::app_client
