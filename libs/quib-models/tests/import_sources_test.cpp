// Import sources and the link rows of their resources: fixed orders, exact origin match, the
// resource upsert keeping its first creation time, and no journal for any of it.
#include <gtest/gtest.h>

#include "quib/models/queries/import_sources.hpp"
#include "store_fixture.hpp"

namespace quib::models {
namespace {

using test_support::kMain;
using test_support::make;
using ImportSources = test_support::StoreTest;

// Source id and model type are fixed here, so two calls with the same key describe the same link
// row.
ImportSourceResource resource(std::string key, std::optional<std::string> model_id,
                              std::optional<std::string> hash) {
  ImportSourceResource r;
  r.import_source_id = "im_1";
  r.source_key = std::move(key);
  r.model_type = "http_request";
  r.model_id = std::move(model_id);
  r.content_hash = std::move(hash);
  return r;
}

// The sources are seeded oldest first, so a list in insertion order would put im_1 in front and
// fail.
TEST_F(ImportSources, ListsAreNewestFirstAndOriginsMatchExactly) {
  const Workspace ws = workspace();
  for (int n : {1, 2}) {
    seed(make<ImportSource>([&](ImportSource& r) {
      r.id = "im_" + std::to_string(n);
      r.workspace_id = ws.id;
      r.origin = "https://example.com/Spec.json";
      r.created_at = at(n);
    }));
  }
  auto reader = query_manager().connect().value();
  auto by_workspace = list_import_sources(reader, ws.id);
  ASSERT_TRUE(by_workspace);
  ASSERT_EQ(by_workspace->size(), 2u);
  EXPECT_EQ((*by_workspace)[0].id, "im_2");
  auto by_origin = list_import_sources_by_origin(reader, "https://example.com/Spec.json");
  ASSERT_TRUE(by_origin);
  EXPECT_EQ(by_origin->size(), 2u);
  // Differs from the stored origin by one letter's case, which is enough for no match.
  auto other_case = list_import_sources_by_origin(reader, "https://example.com/spec.json");
  ASSERT_TRUE(other_case);
  EXPECT_TRUE(other_case->empty());
}

TEST_F(ImportSources, AResourceUpsertedTwiceKeepsItsFirstCreationAndJournalsNothing) {
  auto first =
      tx([](ClientDb& db) { return upsert_import_source_resource(db, resource("a", {}, {})); });
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->model, "import_source_resource");
  EXPECT_EQ(first->model_id, std::nullopt);
  EXPECT_EQ(first->content_hash, std::nullopt);
  // typeof gives 'null' for a real NULL and 'text' for an empty string, so this tells apart two
  // states that could look alike once read back.
  EXPECT_EQ(text("SELECT typeof(model_id) || typeof(content_hash) FROM import_source_resources"),
            "nullnull");
  // Back-date the row, so a kept creation time shows.
  exec("UPDATE import_source_resources SET created_at = '2020-01-01 00:00:00', "
       "updated_at = '2020-01-01 00:00:00'");

  // Same source and key as before, so this must update the existing row. The model type changes
  // too, which shows that it is not part of what identifies a row.
  ImportSourceResource again = resource("a", "rq_1", "hash");
  again.model_type = "folder";
  again.created_at = {2030, 1, 1};  // ignored
  auto second = tx([&](ClientDb& db) { return upsert_import_source_resource(db, again); });
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->created_at, (DateTime{2020, 1, 1}));
  // Relies on the back-dating above: two upserts in quick succession might otherwise carry nearly
  // equal times.
  EXPECT_GT(second->updated_at, (DateTime{2020, 1, 1}));
  EXPECT_EQ(second->model_type, "folder");
  EXPECT_EQ(second->model_id, "rq_1");
  EXPECT_EQ(second->content_hash, "hash");
  EXPECT_EQ(count("import_source_resources"), 1);

  auto reader = query_manager().connect().value();
  auto listed = list_import_source_resources(reader, "im_1");
  ASSERT_TRUE(listed);
  // Comparing whole records shows that the upsert returned what is stored, including the kept
  // creation time.
  EXPECT_EQ(*listed, std::vector<ImportSourceResource>{*second});

  // The return type is spelled out because the error and success paths return different types. The
  // first delete names a key that has no row and must still succeed.
  auto deleted = tx([](ClientDb& db) -> std::expected<int, ModelError> {
    if (auto gone = delete_import_source_resource(db, "im_1", "nothing"); !gone) {
      return std::unexpected(gone.error());
    }
    if (auto gone = delete_import_source_resource(db, "im_1", "a"); !gone) {
      return std::unexpected(gone.error());
    }
    return 0;
  });
  ASSERT_TRUE(deleted);
  EXPECT_EQ(count("import_source_resources"), 0);
  // Covers the whole test: two upserts, a delete that matched nothing and one that removed the
  // row. The next check says the same of the change queue.
  EXPECT_EQ(count("model_changes"), 0);
  EXPECT_TRUE(changes().drain().empty());
}

}  // namespace
}  // namespace quib::models
