// The planners on a real database: new and existing destinations, names, environment rules,
// keys, warnings, reconciliation with an earlier import and the merge of several inputs.
#include "import_fixture.hpp"
#include "quib/import/linked_sources.hpp"
#include "quib/models/queries/deletes.hpp"
#include "quib/models/queries/environments.hpp"
#include "quib/models/queries/import_sources.hpp"

namespace quib::import {
namespace {

using namespace test_support;

// Runs the planners on a seeded database. A test delivers records with made-up ids, plans them
// into a new or existing workspace and looks at the resulting ids, names, keys, warnings and
// items. The reconciliation tests also commit a plan, change the local or the delivered side and
// plan again, so the order of steps matters: the second plan is judged against what the first one
// left in the database. The last tests cover merging several inputs and finding the earlier import
// that a new one continues.
class Planner : public ImportDbTest {};

// Returns the first warning with that title, or null. The pointer refers into the plan's own list,
// so the plan must outlive it and its warnings must not change meanwhile.
const ImportPlanWarning* find_warning(const ImportPlan& plan, std::string_view title) {
  for (const auto& w : plan.warnings) {
    if (w.title == title) return &w;
  }
  return nullptr;
}

TEST_F(Planner, ANewWorkspaceGetsNewIdsUniqueNamesAndOneBaseEnvironment) {
  seed(workspace("wk_taken", "Api"));
  BatchUpsertResult delivered;
  // Both carry the name of the seeded workspace. The first becomes Api (2), and that name then
  // counts as taken, so the second becomes Api (3).
  delivered.workspaces = {workspace("i_ws", "Api"), workspace("i_ws2", "Api")};
  delivered.folders = {folder("i_f", "Folder")};
  delivered.http_requests = {http("i_r", "Get", "https://a.test/${[ response(request='i_r') ]}", "i_f"),
                             http("i_r2", "Lost", "https://b.test", "i_missing")};
  // Two environments ask to be the workspace's base, two to belong to the same folder, and the
  // last names a folder that was not delivered. The first of each pair keeps its place; the other
  // three become ordinary environments.
  delivered.environments = {environment("i_e1", "Globals", "workspace"), environment("i_e2", "More", "workspace"),
                            environment("i_e3", "F1", "folder", "i_f"), environment("i_e4", "F2", "folder", "i_f"),
                            environment("i_e5", "Stray", "folder", "i_elsewhere")};
  const ImportPlan p = plan(delivered, NewWorkspace{});
  ASSERT_EQ(p.resources.workspaces.size(), 2u);
  EXPECT_EQ(p.resources.workspaces[0].name, "Api (2)");
  EXPECT_EQ(p.resources.workspaces[1].name, "Api (3)");
  const std::string ws = p.resources.workspaces[0].id;
  EXPECT_TRUE(ws.starts_with("wk_"));
  const auto& f = p.resources.folders[0];
  EXPECT_TRUE(f.id.starts_with("fl_"));
  const auto& r = p.resources.http_requests[0];
  EXPECT_EQ(r.folder_id, f.id);
  EXPECT_EQ(r.workspace_id, ws);
  // The template names the request by its delivered id and must follow it to the new one;
  // otherwise it would refer to a record that the import does not create.
  EXPECT_EQ(r.url, "https://a.test/${[ response(request='" + r.id + "') ]}");
  EXPECT_FALSE(p.resources.http_requests[1].folder_id);  // its folder was not imported
  const auto& envs = p.resources.environments;
  EXPECT_EQ(envs[0].parent_model, "workspace");
  EXPECT_EQ(envs[1].parent_model, "environment");
  EXPECT_EQ(envs[1].name, "More (Imported)");
  EXPECT_EQ(envs[2].parent_id, f.id);
  EXPECT_EQ(envs[3].parent_model, "environment");
  EXPECT_EQ(envs[3].name, "F2");
  EXPECT_EQ(envs[4].parent_model, "environment");
  ASSERT_TRUE(find_warning(p, "Base environments separated"));
  ASSERT_TRUE(find_warning(p, "Folder environments separated"));
  // Two workspaces, one folder, two requests and five environments each have a key, ten in all;
  // the item list below leaves out the workspaces and has eight.
  EXPECT_EQ(p.source_keys.size(), 2u + 1 + 2 + 5);
  // Folders, requests, environments; workspaces get no item.
  ASSERT_EQ(p.items.size(), 1u + 2 + 5);
  EXPECT_EQ(p.items[0].model, ImportResourceType::Folder);
  EXPECT_EQ(p.items[1].model_id, r.id);
  EXPECT_TRUE(p.items[1].selected);
  EXPECT_EQ(p.items[1].action, ImportPlanAction::Create);
  EXPECT_TRUE(validate_import_plan(p));

  BatchUpsertResult bare;
  bare.http_requests = {http("x", "X", "https://x.test")};
  // With no workspace delivered, the plan makes one and names it after the importer:
  // "@quib/importer-curl" is cut down to "curl" and gains " Import", while "Postman" has no such
  // prefix and is used whole.
  EXPECT_EQ(plan(bare, NewWorkspace{}, std::nullopt, std::nullopt, "@quib/importer-curl").resources.workspaces[0].name,
            "curl Import");
  EXPECT_EQ(plan(bare, NewWorkspace{}, std::nullopt, std::nullopt, "Postman").resources.workspaces[0].name,
            "Postman Import");
}

TEST_F(Planner, EqualKeysAreMadeDistinctAndImporterKeysWin) {
  BatchUpsertResult delivered;
  delivered.http_requests = {http("a", "Same", "https://s.test"), http("b", "Same", "https://s.test"),
                             http("c", "Same", "https://s.test"), http("d", "Same", "https://other.test"),
                             http("e", "Own", "https://o.test"), http("f", "Own2", "https://o.test")};
  // The importer gives its keys under the delivered ids e and f. The plan's map uses the new ids,
  // which is why the helper below goes through the request's position.
  const ImportPlan p = plan(delivered, NewWorkspace{}, std::nullopt, SourceKeys{{"e", "k"}, {"f", "k"}});
  const auto key = [&](std::size_t i) { return p.source_keys.at(p.resources.http_requests[i].id); };
  // Four requests share a primary key, so the secondary (with the descriptor) names them.
  EXPECT_EQ(key(1), key(0) + "~2");
  EXPECT_EQ(key(2), key(0) + "~3");
  EXPECT_NE(key(3), key(0));
  // A key from the importer replaces the fallback, but a repeated one still gets a suffix, so the
  // two requests stay distinct.
  EXPECT_EQ(key(4), "k");
  EXPECT_EQ(key(5), "k~2");
}

TEST_F(Planner, AnExistingWorkspaceKeepsItsBaseAndSaysWhatItSkipped) {
  const auto target = seed(workspace("wk_dest", "Dest"));
  seed(folder("fl_dest", "Inbox", std::nullopt, "wk_dest"));
  seed(workspace("wk_other_ws", "Other"));
  seed(folder("fl_other", "Elsewhere", std::nullopt, "wk_other_ws"));
  BatchUpsertResult delivered;
  auto incoming = workspace("i_ws", "Api");
  incoming.description = "imported";
  delivered.workspaces = {incoming};
  auto globals = environment("i_e", "Globals", "workspace");
  // One variable here and none in the other environment, so that the warning texts cover both "1
  // variable" and "0 variables".
  globals.variables.push_back({});
  delivered.environments = {globals, environment("i_e0", "Empty", "workspace")};
  delivered.http_requests = {http("i_r", "Get", "https://a.test")};
  const ImportPlan p = plan(delivered, ExistingWorkspace{"wk_dest", "fl_dest"});
  EXPECT_TRUE(p.resources.workspaces.empty());
  EXPECT_EQ(p.source_keys.size(), 3u);  // no workspace key
  EXPECT_EQ(p.resources.http_requests[0].folder_id, "fl_dest");
  EXPECT_EQ(p.resources.http_requests[0].workspace_id, "wk_dest");
  // The test seeds no environment in the destination, yet the delivered base is still demoted and
  // renamed: a first import into an existing workspace does not claim the place of its base.
  EXPECT_EQ(p.resources.environments[0].name, "Globals (Imported)");
  EXPECT_EQ(p.resources.environments[0].parent_model, "environment");
  ASSERT_EQ(p.warnings.size(), 3u);
  EXPECT_EQ(p.warnings[0].title, "Workspace settings skipped");
  EXPECT_EQ(p.warnings[0].detail, "Api \xc2\xb7 description and workspace name");
  EXPECT_EQ(p.warnings[1].detail, "Globals \xe2\x86\x92 Globals (Imported) \xc2\xb7 1 variable");
  EXPECT_EQ(p.warnings[2].detail, "Empty \xe2\x86\x92 Empty (Imported) \xc2\xb7 0 variables");
  EXPECT_TRUE(validate_import_plan(p));
  (void)target;

  // Calls the planner directly because the error is wanted here, not a finished plan. The folder
  // exists but belongs to wk_other_ws.
  auto wrong = plan_import(qm(), "i", ExistingWorkspace{"wk_dest", "fl_other"}, delivered, std::nullopt, std::nullopt);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "HTTP error: Folder fl_other does not belong to workspace wk_dest");
}

// Importing the same origin again into the same workspace reconciles with the first import.
TEST_F(Planner, ReimportingKeepsIdsOffersDeletesAndWarnsOfSecondCopies) {
  seed(workspace("wk_dest", "Dest"));
  seed(workspace("wk_side", "Side"));
  const ImportOrigin origin{"/data/api.json", "api.json"};
  BatchUpsertResult first;
  first.folders = {folder("i_f", "Folder")};
  first.http_requests = {http("i_a", "A", "https://a.test", "i_f"), http("i_b", "B", "https://b.test"),
                         http("i_c", "C", "https://c.test"), http("i_d", "D", "https://d.test")};
  first.environments = {environment("i_e", "Globals", "workspace")};
  const ImportPlan p1 = plan(first, ExistingWorkspace{"wk_dest", std::nullopt}, origin);
  // Committing stores the records and also one import source for this origin. The second plan
  // relies on that to find the earlier ids again.
  const BatchUpsertResult written = commit(p1);
  ASSERT_EQ(written.http_requests.size(), 4u);
  const auto sources = read([](models::ClientDbReader& db) { return models::list_import_sources(db, "wk_dest"); });
  ASSERT_TRUE(sources);
  ASSERT_EQ(sources->size(), 1u);

  // The source dropped C and D, changed B; the user deleted A locally.
  BatchUpsertResult second = first;
  second.http_requests = {first.http_requests[0], first.http_requests[1]};
  // The second batch is a copy, so the first keeps its old URL and can be planned unchanged into
  // the other workspace later.
  second.http_requests[1].url = "https://b2.test";
  // Has to happen before the second plan, which takes the missing local record as the user's
  // choice and lists A as Ignored instead of creating it again.
  ASSERT_TRUE(qm().with_tx([&](models::ClientDb& db) {
    return models::delete_http_request_by_id(db, written.http_requests[0].id, models::UpdateSourceWindow{"main"});
  }));
  const ImportPlan p2 = plan(second, ExistingWorkspace{"wk_dest", std::nullopt}, origin);
  EXPECT_EQ(p2.resources.folders[0].id, written.folders[0].id);
  EXPECT_EQ(p2.resources.http_requests[1].id, written.http_requests[1].id);
  EXPECT_EQ(p2.resources.environments[0].name, "Globals (Imported)");  // not the workspace's base
  EXPECT_EQ(p2.resources.environments[0].parent_model, "environment");
  EXPECT_EQ(p2.resources.environments[0].id, written.environments[0].id);
  std::vector<std::pair<std::string, ImportPlanAction>> actions;
  for (const auto& item : p2.items) actions.emplace_back(item.name, item.action);
  std::vector<std::pair<std::string, ImportPlanAction>> deletes(actions.end() - 2, actions.end());
  EXPECT_EQ(actions[0], (std::pair<std::string, ImportPlanAction>{"Folder", ImportPlanAction::Unchanged}));
  EXPECT_EQ(actions[1].second, ImportPlanAction::Ignored);  // A: deleted locally since
  EXPECT_EQ(actions[2], (std::pair<std::string, ImportPlanAction>{"B", ImportPlanAction::Update}));
  // The folder, A, B and the environment, then one delete each for C and D.
  ASSERT_EQ(p2.items.size(), 6u);
  for (const auto& item : std::vector(p2.items.end() - 2, p2.items.end())) {
    EXPECT_EQ(item.action, ImportPlanAction::Delete);
    // Deletes start out unselected, so records that the source no longer has are offered for
    // removal but not marked for it.
    EXPECT_FALSE(item.selected);
  }
  // Delete items come in ascending order of their source keys.
  const std::string key_c = p1.source_keys.at(p1.resources.http_requests[2].id);
  const std::string key_d = p1.source_keys.at(p1.resources.http_requests[3].id);
  // The keys are digests, so their order cannot be told from the names C and D; the expected order
  // is worked out from the first plan's keys.
  EXPECT_EQ(p2.items[4].name, key_c < key_d ? "C" : "D");
  EXPECT_EQ(p2.items[5].name, key_c < key_d ? "D" : "C");

  // The same origin into another workspace warns of a second copy.
  const ImportPlan elsewhere = plan(first, ExistingWorkspace{"wk_side", std::nullopt}, origin);
  const ImportPlanWarning* copy = find_warning(elsewhere, "Already imported into Dest");
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->detail, "Importing here makes a second copy");
  EXPECT_EQ(copy->level, ImportPlanWarningLevel::Warning);
  EXPECT_FALSE(find_warning(p2, "Already imported into Dest"));
}

TEST_F(Planner, ABaseEnvironmentReimportedIsRestoredAsTheBase) {
  seed(workspace("wk_dest", "Dest"));
  const ImportOrigin origin{"/data/env.json", "env.json"};
  BatchUpsertResult delivered;
  delivered.environments = {environment("i_e", "Globals", "workspace")};
  delivered.http_requests = {http("i_r", "R", "https://r.test")};
  const BatchUpsertResult written = commit(plan(delivered, ExistingWorkspace{"wk_dest", std::nullopt}, origin));
  // The user made the imported environment the workspace's base.
  auto base = written.environments[0];
  // The copy keeps the committed record's id, so the first import's link still leads to it. The
  // name keeps the suffix that the demotion gave it.
  base.parent_model = "workspace";
  base.name = "Globals (Imported)";
  seed(base);
  const ImportPlan again = plan(delivered, ExistingWorkspace{"wk_dest", std::nullopt}, origin);
  EXPECT_EQ(again.resources.environments[0].parent_model, "workspace");
  // Since the linked record is now the base, the delivered environment is no longer demoted, and
  // the plain source name comes back.
  EXPECT_EQ(again.resources.environments[0].name, "Globals");
  EXPECT_FALSE(find_warning(again, "Base environment kept separate"));
  EXPECT_TRUE(validate_import_plan(again));
}

TEST_F(Planner, SeveralInputsMergeIntoOnePlanWithASourceEach) {
  BatchUpsertResult a;
  a.http_requests = {http("a1", "From A", "https://a.test")};
  a.environments = {environment("ae", "A vars", "workspace")};
  BatchUpsertResult b;
  b.http_requests = {http("b1", "From B", "https://b.test")};
  b.environments = {environment("be", "B vars", "workspace")};
  std::vector<ImportSourceInput> inputs{{"@quib/importer-test", a, std::nullopt, {"/a.json", "a.json"}},
                                        {"@quib/importer-test", b, std::nullopt, {"/b.json", "b.json"}}};
  auto merged = plan_import_sources(qm(), NewWorkspace{}, inputs);
  ASSERT_TRUE(merged) << merged.error().message();
  ASSERT_EQ(merged->resources.workspaces.size(), 1u);
  const std::string ws = merged->resources.workspaces[0].id;
  ASSERT_EQ(merged->sources.size(), 2u);
  EXPECT_EQ(merged->sources[0].workspace_id, ws);
  EXPECT_EQ(merged->sources[1].workspace_id, ws);
  EXPECT_FALSE(merged->sources[1].linked_source_id);
  // Each source carries its own origin, so a plan merged from two has none at the top.
  EXPECT_FALSE(merged->origin);
  EXPECT_EQ(merged->importer, "@quib/importer-test");
  EXPECT_EQ(merged->resources.http_requests[1].workspace_id, ws);
  // This is the only base candidate in its own input, but the environment from A already holds
  // that place in the shared workspace.
  EXPECT_EQ(merged->resources.environments[1].name, "B vars (Imported)");
  EXPECT_EQ(merged->resources.environments[1].parent_model, "environment");
  EXPECT_EQ(merged->items.size(), 4u);

  const BatchUpsertResult written = commit(*merged);
  EXPECT_EQ(written.http_requests.size(), 2u);
  const auto sources = read([&](models::ClientDbReader& db) { return models::list_import_sources(db, ws); });
  ASSERT_TRUE(sources);
  EXPECT_EQ(sources->size(), 2u);

  // Two inputs that change the same linked record overlap.
  seed(workspace("wk_dest", "Dest"));
  const ImportOrigin origin{"/a.json", "a.json"};
  commit(plan(a, ExistingWorkspace{"wk_dest", std::nullopt}, origin));
  // The second input has another origin but the same keys, which tie it to the same earlier
  // import. Both inputs would then write the linked request, and the merge is refused instead of
  // picking one.
  std::vector<ImportSourceInput> twice{{"@quib/importer-test", a, std::nullopt, origin},
                                       {"@quib/importer-test", a, std::nullopt, {"/copy/a.json", "a.json"}}};
  auto overlap = plan_import_sources(qm(), ExistingWorkspace{"wk_dest", std::nullopt}, twice);
  ASSERT_FALSE(overlap);
  EXPECT_EQ(overlap.error().message(),
            "HTTP error: More than one import source changes From A. Import these sources separately to resolve "
            "the overlap.");

  auto none = plan_import_sources(qm(), NewWorkspace{}, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "HTTP error: Choose at least one import source");
  // One input gives the plain form of the plan: the origin at the top and an empty source list.
  auto single = plan_import_sources(qm(), NewWorkspace{}, {inputs[0]});
  ASSERT_TRUE(single);
  EXPECT_TRUE(single->sources.empty());
  EXPECT_EQ(single->origin, (ImportOrigin{"/a.json", "a.json"}));
}

TEST_F(Planner, TheLinkedSourceIsTheOneMostKeysAgreeOn) {
  seed(workspace("wk", "W"));
  // Stores an import source and then one row per key, all rows in one transaction. Workspace and
  // importer must match those that the find helper below asks for. A failing ASSERT leaves only
  // this lambda, not the test.
  const auto add_source = [&](std::string id, std::string origin, std::vector<std::string> keys) {
    models::ImportSource source;
    source.id = id;
    source.workspace_id = "wk";
    source.importer = "imp";
    source.origin = origin;
    seed(source);
    ASSERT_TRUE(qm().with_tx([&](models::ClientDb& db) -> std::expected<void, ModelError> {
      for (const auto& key : keys) {
        models::ImportSourceResource row;
        row.import_source_id = id;
        row.source_key = key;
        row.model_type = "http_request";
        if (auto stored = models::upsert_import_source_resource(db, row); !stored) return std::unexpected(stored.error());
      }
      return {};
    }));
  };
  add_source("im_half", "/half", {"a", "b", "x", "y"});
  const auto find = [&](std::string_view origin, SourceKeySet keys) {
    return read([&](models::ClientDbReader& db) { return find_linked_import_source(db, "wk", "imp", origin, keys); });
  };
  // 2 of 4 rows match 3 keys: 2 * 2 is not more than 4.
  auto match = find("/new", {"a", "b", "c"});
  ASSERT_TRUE(match);
  EXPECT_TRUE(std::holds_alternative<LinkedSourceNotFound>(*match));
  // Here a, b and x match: 3 * 2 = 6 is more than the 4 rows, so the source is found although the
  // origin differs.
  match = find("/new", {"a", "b", "x", "z"});
  ASSERT_TRUE(match);
  ASSERT_TRUE(std::holds_alternative<LinkedSourceFound>(*match));
  // No keys: only the same importer and origin find it.
  match = find("/half", {});
  ASSERT_TRUE(std::holds_alternative<LinkedSourceFound>(*match));
  add_source("im_twin", "/twin", {"a", "b", "x", "y"});
  // Both sources now match all four keys, and the new origin favours neither.
  match = find("/new", {"a", "b", "x", "y"});
  ASSERT_TRUE(std::holds_alternative<LinkedSourceAmbiguous>(*match));
  EXPECT_EQ(std::get<LinkedSourceAmbiguous>(*match).candidates.size(), 2u);
  // The same tie in keys, but the origin equals that of im_half, which settles it.
  match = find("/half", {"a", "b", "x", "y"});
  ASSERT_TRUE(std::holds_alternative<LinkedSourceFound>(*match));
  EXPECT_EQ(std::get<LinkedSourceFound>(*match).source.id, "im_half");
}

}  // namespace
}  // namespace quib::import
