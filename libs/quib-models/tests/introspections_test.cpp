// GraphQL introspections (one per request, expiry after a week without a journal row) and the
// plugin and cookie-jar transactions.
#include <gtest/gtest.h>

#include <array>
#include <chrono>

#include "quib/models/transactions.hpp"
#include "store_fixture.hpp"

namespace quib::models {
namespace {

using test_support::kMain;
using test_support::make;
using Introspections = test_support::StoreTest;
using PluginRecords = test_support::StoreTest;

// The time point lying this far back from now, for seeding rows of a chosen age.
DateTime ago(std::chrono::seconds age) {
  return to_date_time(std::chrono::system_clock::now() - age);
}

// Writes twice for the same request and compares the results: id, creation time and workspace stay
// those of the first write, while the content is replaced, here by none.
TEST_F(Introspections, AWriteReplacesTheRequestsEntryAndAnEmptyContentIsKeptAsNone) {
  const Workspace ws = workspace();
  const HttpRequest request = http_request(ws.id);
  auto first = store_graphql_introspection(query_manager(), ws.id, request.id, "{\"a\":1}", kMain);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->id.starts_with("gi_"));
  // Drops the payloads so far, so the run examined below holds the second write alone.
  changes().drain();

  // Another workspace id is ignored for an existing entry.
  auto second =
      store_graphql_introspection(query_manager(), "wk_other", request.id, std::nullopt, kMain);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->created_at, first->created_at);
  EXPECT_EQ(second->workspace_id, ws.id);
  EXPECT_EQ(second->content, std::nullopt);
  EXPECT_EQ(count("graphql_introspections"), 1);
  auto run = changes().drain();
  ASSERT_EQ(run.size(), 1u);
  // False is the created flag: the second write updated the existing row, which the count of 1
  // confirms.
  EXPECT_EQ(run[0].change, ModelChangeEvent(ModelChangeUpsert{false}));
}

// Seeds one entry on each side of the limit, then writes a third for another request, which is
// what triggers the clean-up.
TEST_F(Introspections, AnEntryUnwrittenForAWeekGoesWithTheNextWriteUnjournalled) {
  const Workspace ws = workspace();
  const HttpRequest stale = http_request(ws.id, "stale");
  const HttpRequest recent = http_request(ws.id, "recent");
  const HttpRequest fresh = http_request(ws.id, "fresh");
  seed(make<GraphQlIntrospection>([&](GraphQlIntrospection& r) {
    r.id = "gi_stale";
    r.workspace_id = ws.id;
    r.request_id = stale.id;
    // A week is 7 * 24 * 3600 = 604800 seconds, so this entry is one second past it. The six-day
    // entry below is still within it.
    r.created_at = r.updated_at = ago(std::chrono::seconds(604801));
  }));
  seed(make<GraphQlIntrospection>([&](GraphQlIntrospection& r) {
    r.id = "gi_recent";
    r.workspace_id = ws.id;
    r.request_id = recent.id;
    r.created_at = r.updated_at = ago(std::chrono::hours(24 * 6));
  }));
  auto written = store_graphql_introspection(query_manager(), ws.id, fresh.id, "{}", kMain);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(count("graphql_introspections WHERE id = 'gi_stale'"), 0);
  EXPECT_EQ(count("graphql_introspections WHERE id = 'gi_recent'"), 1);
  // The journal names the new entry's upsert and nothing else, so the removal of gi_stale left no
  // row there.
  EXPECT_EQ(journal(), std::vector<std::string>{written->id + " upsert"});
}

// Goes through the three ways a plugin is recorded here and checks the source each one gets:
// bundled, filesystem and registry.
TEST_F(PluginRecords, BundledPluginsAreRegisteredOnceAndADirectoryInstallIsAFilesystemPlugin) {
  const std::array<std::string, 2> bundled = {"/plugins/a", "/plugins/b"};
  auto first = register_bundled_plugins(query_manager(), bundled);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->size(), 2u);
  for (const Plugin& plugin : *first) {
    EXPECT_EQ(plugin.source, PluginSource::Bundled);
    EXPECT_TRUE(plugin.enabled);
  }
  auto run = changes().drain();
  ASSERT_EQ(run.size(), 2u);
  for (const ModelPayload& payload : run) {
    EXPECT_EQ(payload.change, ModelChangeEvent(ModelChangeUpsert{true}));
    EXPECT_EQ(payload.update_source, UpdateSource(UpdateSourceBackground{}));
  }
  // Registering the same directories again still returns both plugins, but the empty drain below
  // shows that nothing was written for them.
  auto second = register_bundled_plugins(query_manager(), bundled);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size(), 2u);
  EXPECT_TRUE(changes().drain().empty());

  auto installed = store_directory_plugin(query_manager(), "/home/me/plugin", kMain);
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(installed->source, PluginSource::Filesystem);
  EXPECT_TRUE(installed->enabled);
  EXPECT_EQ(installed->url, std::nullopt);
  EXPECT_EQ(installed->checked_at, std::nullopt);
  run = changes().drain();
  ASSERT_EQ(run.size(), 1u);
  // A directory install carries the caller's update source, unlike the bundled registration above,
  // which is announced as background.
  EXPECT_EQ(run[0].update_source, kMain);

  auto registry = store_registry_plugin(query_manager(), "pg_registry", "https://r/x.tgz", "/r");
  ASSERT_TRUE(registry) << registry.error().message();
  EXPECT_EQ(registry->id, "pg_registry");
  EXPECT_EQ(registry->source, PluginSource::Registry);
  // The registry install sets checked_at, which the directory install left empty.
  EXPECT_TRUE(registry->checked_at.has_value());
}

// The unknown id is reported as ModelNotFound, and neither the journal nor the channel shows a
// delete.
TEST_F(PluginRecords, UninstallingAnUnknownPluginChangesNothing) {
  auto removed = uninstall_plugin_record(query_manager(), "pg_nope", "main_0");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind(), ModelErrorKind::ModelNotFound);
  EXPECT_EQ(count("model_changes"), 0);
  EXPECT_TRUE(changes().drain().empty());
}

}  // namespace
}  // namespace quib::models
