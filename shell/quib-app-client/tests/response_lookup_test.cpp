// The stored response's body path and content type, read from a real database.
#include "quib/app_client/response_lookup.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "quib/models/init.hpp"

namespace quib::app_client {
namespace {

namespace fs = std::filesystem;

// Stores two responses of one request, alike but for the content type header, and looks both up by
// id, then an id that was never stored.
TEST(ResponseLookup, HttpResponseWithContentType) {
  std::random_device random;
  // The random suffix keeps runs at the same time out of each other's databases.
  auto dir = fs::temp_directory_path() / ("quib-response-lookup-test-" + std::to_string(random()));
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
    // The order fixes the ids: the first has the header, the second does not.
    for (bool with_header : {true, false}) {
      models::HttpResponse response;
      response.workspace_id = workspace->id;
      response.request_id = stored_request->id;
      response.body_path = "/r/body";
      response.headers = {{"X-Other", "1"}};
      // Placed after another header and in odd case, so the lookup must search the list and ignore
      // case in the name.
      if (with_header) response.headers.push_back({"Content-TYPE", "text/plain; charset=utf-8"});
      auto saved = db.upsert(response, source);
      if (!saved) return std::unexpected(saved.error());
      ids.push_back(saved->id);
    }
    return ids;
  });
  ASSERT_TRUE(stored) << stored.error().message();
  // A connection opened after the transaction, so the lookup reads stored rows.
  auto db = qm.connect().value();
  auto with = http_response_with_content_type(db, (*stored)[0]);
  ASSERT_TRUE(with);
  // The value comes back whole, with its charset parameter.
  EXPECT_EQ(with->content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(with->body_path, "/r/body");
  // A response without the header is still found; its content type is empty, not an error.
  EXPECT_EQ(http_response_with_content_type(db, (*stored)[1])->content_type, "");
  auto missing = http_response_with_content_type(db, "rs_missing");
  ASSERT_FALSE(missing);
  // An unknown id keeps the model error's kind, so callers can tell it from other failures.
  EXPECT_EQ(missing.error().kind(), models::ModelErrorKind::ModelNotFound);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quib::app_client
