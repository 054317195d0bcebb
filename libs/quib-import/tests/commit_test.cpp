// The commit on a real database: the plan checks, what the user's choices write, deletes, the
// rollback of a failed commit, and the refusal of plans that reach beyond what they imported.
#include "import_fixture.hpp"
#include "quib/models/queries/import_sources.hpp"

namespace quib::import {
namespace {

using namespace test_support;

// Drives plans through validation and commit and checks what the database and the change channel
// hold afterwards. Most tests build importer records, let the planner make a plan, alter its
// selections or resolutions, and commit it; a second plan from the same origin then shows how
// earlier imports are remembered. Hand-made plans cover the refusals. Tests that look at announced
// changes drain the channel just before the commit, so that what they read next comes from the
// commit.
class Commit : public ImportDbTest {};

ImportPlanItem item(ImportPlanAction action, ImportResourceType model, std::string id, bool selected,
                    std::optional<ImportConflictResolution> resolution = std::nullopt) {
  ImportPlanItem i;
  i.action = action;
  i.model = model;
  i.model_id = std::move(id);
  i.name = i.model_id;
  i.selected = selected;
  i.resolution = resolution;
  return i;
}

// Calls validate_import_plan directly and needs no database, hence TEST rather than TEST_F. Each
// case is a plan that is acceptable but for one thing, with the exact message expected.
TEST(PlanChecks, RefuseMalformedPlansBeforeAnyTransaction) {
  // Both builders return a new plan per call, so a change made for one case does not reach the
  // next.
  const auto existing = [] {
    ImportPlan p;
    p.destination = ExistingWorkspace{"wk", std::nullopt};
    return p;
  };
  const auto fresh = [] {
    ImportPlan p;
    p.resources.workspaces = {workspace("wk_n", "N")};
    return p;
  };
  struct Case {
    const char* name;
    ImportPlan plan;
    std::string error;
  };
  std::vector<Case> cases;
  // A default plan counts as one for a new workspace, as the expected message shows.
  cases.push_back({"no workspace", ImportPlan{}, "A new-workspace import plan has no workspace"});
  auto outside = fresh();
  // The plan brings workspace wk_n, while this folder names wk_else.
  outside.resources.folders = {folder("fl", "F", std::nullopt, "wk_else")};
  cases.push_back({"outside", outside, "A new-workspace import plan contains resources outside its workspaces"});
  auto two_bases = fresh();
  // The parent model "workspace" with no parent id marks a base environment, and both belong to
  // wk_n.
  two_bases.resources.environments = {environment("e1", "A", "workspace", std::nullopt, "wk_n"),
                                      environment("e2", "B", "workspace", std::nullopt, "wk_n")};
  cases.push_back({"two bases", two_bases,
                   "A new-workspace import plan contains multiple base environments for one workspace"});
  auto with_workspace = existing();
  with_workspace.resources.workspaces = {workspace("wk", "W")};
  cases.push_back({"workspace update", with_workspace, "An existing-workspace import plan must not contain workspace updates"});
  auto other = existing();
  other.resources.http_requests = {http("rq", "R", "u", std::nullopt, "wk_else")};
  cases.push_back({"other workspace", other, "An existing-workspace import plan contains resources for another workspace"});
  auto base = existing();
  base.resources.environments = {environment("e", "B", "workspace", std::nullopt, "wk")};
  // The item asks to create the base environment; the same plan passes further down once its item
  // is Unchanged and not selected.
  base.items = {item(ImportPlanAction::Create, ImportResourceType::Environment, "e", true)};
  cases.push_back({"base replaced", base, "An existing-workspace import plan must not replace the base environment"});
  auto folder_env = fresh();
  // The plan holds no folder fl_local, so the environment would belong to a folder outside the
  // plan.
  folder_env.resources.environments = {environment("e", "F", "folder", "fl_local", "wk_n")};
  cases.push_back({"folder environment", folder_env, "An import plan must not replace an existing folder environment"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = validate_import_plan(c.plan);
    // Must stop the test on failure, since the next line reads an error that exists only when the
    // check refused the plan.
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), "HTTP error: " + c.error);
  }
  auto two_workspaces = fresh();
  two_workspaces.resources.workspaces.push_back(workspace("wk_m", "M"));
  // Two base environments are fine when each has its own workspace: the limit counts per
  // workspace, not per plan.
  two_workspaces.resources.environments = {environment("e1", "A", "workspace", std::nullopt, "wk_n"),
                                           environment("e2", "B", "workspace", std::nullopt, "wk_m")};
  EXPECT_TRUE(validate_import_plan(two_workspaces));
  // An unselected Unchanged item reports the base environment without replacing it, so the check
  // lets the plan through.
  base.items = {item(ImportPlanAction::Unchanged, ImportResourceType::Environment, "e", false)};
  EXPECT_TRUE(validate_import_plan(base));
}

// Deselecting one folder must also hold back everything beneath it. Skip contains Sub, and Sub
// contains request B and the environment, so just Keep and its request A are written beside the
// workspace.
TEST_F(Commit, TheUsersChoicesDecideWhatIsWritten) {
  BatchUpsertResult delivered;
  delivered.folders = {folder("i_keep", "Keep"), folder("i_skip", "Skip"), folder("i_sub", "Sub", "i_skip")};
  delivered.http_requests = {http("i_a", "A", "https://a.test", "i_keep"), http("i_b", "B", "https://b.test", "i_sub")};
  delivered.environments = {environment("i_e", "Sub vars", "folder", "i_sub")};
  ImportPlan p = plan(delivered, NewWorkspace{}, ImportOrigin{"/x.json", "x.json"});
  // Items carry the plan's ids, so the id is read from the plan and not from the delivered record.
  // Index 1 is the folder Skip.
  const std::string skip = p.resources.folders[1].id;
  for (auto& i : p.items) {
    if (i.model_id == skip) i.selected = false;  // the sub-folder's own item stays selected
  }
  // Clears the channel so that the check after the commit sees the commit's own changes.
  changes();
  const BatchUpsertResult written = commit(p);
  EXPECT_EQ(written.workspaces.size(), 1u);
  ASSERT_EQ(written.folders.size(), 1u);
  EXPECT_EQ(written.folders[0].name, "Keep");
  ASSERT_EQ(written.http_requests.size(), 1u);
  EXPECT_EQ(written.http_requests[0].name, "A");
  EXPECT_TRUE(written.environments.empty());
  EXPECT_FALSE(changes().empty());
  // The source is remembered, the skipped records as keys without a record.
  const std::string ws = written.workspaces[0].id;
  auto sources = read([&](models::ClientDbReader& db) { return models::list_import_sources(db, ws); });
  ASSERT_TRUE(sources && sources->size() == 1u);
  EXPECT_EQ((*sources)[0].origin, "/x.json");
  auto rows = read([&](models::ClientDbReader& db) { return models::list_import_source_resources(db, (*sources)[0].id); });
  ASSERT_TRUE(rows);
  std::size_t declined = 0;
  // A row without a model id stands for a record the user declined.
  for (const auto& row : *rows) declined += row.model_id ? 0 : 1;
  // Three folders, two requests and one environment make six rows. Skip, Sub, B and the folder
  // environment are the four declined.
  EXPECT_EQ(rows->size(), 6u);  // the workspace has no row
  EXPECT_EQ(declined, 4u);
}

// Imports a request, edits it locally and then changes the source, so that both sides differ from
// the last import. Each later round commits with one resolution and checks the planned action and
// the stored URL.
TEST_F(Commit, AConflictIsWrittenOnlyWhenTheSourceIsTaken) {
  seed(workspace("wk", "W"));
  const ImportOrigin origin{"/c.json", "c.json"};
  BatchUpsertResult delivered;
  delivered.http_requests = {http("i_r", "R", "https://one.test")};
  const BatchUpsertResult first = commit(plan(delivered, ExistingWorkspace{"wk", std::nullopt}, origin));
  const std::string id = first.http_requests[0].id;
  // Keeps the stored id, so seeding overwrites the imported record as a local edit would.
  auto local = first.http_requests[0];
  local.url = "https://mine.test";
  seed(local);
  delivered.http_requests[0].url = "https://theirs.test";
  // Plans the current delivery anew and returns the action the planner chose. The delivery is
  // captured by reference, so URL changes between calls are seen; with one request delivered, item
  // 0 is that request.
  const auto commit_with = [&](std::optional<ImportConflictResolution> resolution) {
    ImportPlan p = plan(delivered, ExistingWorkspace{"wk", std::nullopt}, origin);
    const ImportPlanAction action = p.items[0].action;
    p.items[0].resolution = resolution;
    commit(p);
    return action;
  };
  const auto url = [&] { return read([&](models::ClientDbReader& db) { return models::get_http_request(db, id); })->url; };
  // A conflict with no resolution is treated like keeping the local record.
  EXPECT_EQ(commit_with(std::nullopt), ImportPlanAction::Conflict);
  EXPECT_EQ(url(), "https://mine.test");
  // Keeping mine remembers the source's version: the same source again leaves the local one.
  EXPECT_EQ(commit_with(ImportConflictResolution::TakeSource), ImportPlanAction::KeepLocal);
  EXPECT_EQ(url(), "https://mine.test");
  // A new source version raises the conflict again, even though the previous one was settled in
  // favour of the local record.
  delivered.http_requests[0].url = "https://theirs-again.test";
  EXPECT_EQ(commit_with(ImportConflictResolution::KeepMine), ImportPlanAction::Conflict);
  EXPECT_EQ(url(), "https://mine.test");
  delivered.http_requests[0].url = "https://theirs-at-last.test";
  // The one round in which a real conflict is resolved for the source, and so the one that changes
  // the URL.
  EXPECT_EQ(commit_with(ImportConflictResolution::TakeSource), ImportPlanAction::Conflict);
  EXPECT_EQ(url(), "https://theirs-at-last.test");
}

// The second delivery lacks folder F and request R, which the planner turns into deletes. The
// order of the announced deletes shows the order in which they ran.
TEST_F(Commit, DeletesRunRequestsBeforeFoldersAndTolerateMissingRecords) {
  seed(workspace("wk", "W"));
  const ImportOrigin origin{"/d.json", "d.json"};
  BatchUpsertResult delivered;
  delivered.folders = {folder("i_f", "F")};
  delivered.http_requests = {http("i_r", "R", "https://r.test", "i_f"), http("i_s", "S", "https://s.test")};
  const BatchUpsertResult first = commit(plan(delivered, ExistingWorkspace{"wk", std::nullopt}, origin));
  BatchUpsertResult dropped;
  dropped.http_requests = {delivered.http_requests[1]};
  ImportPlan p = plan(dropped, ExistingWorkspace{"wk", std::nullopt}, origin);
  // One item for the request S that is still delivered, and one delete each for F and R.
  ASSERT_EQ(p.items.size(), 3u);
  // Deletes are chosen explicitly here, and the item for S is deselected.
  for (auto& i : p.items) i.selected = i.action == ImportPlanAction::Delete;
  // No record rq_gone exists; the commit must still succeed and go on with the other deletes.
  p.items.push_back(item(ImportPlanAction::Delete, ImportResourceType::HttpRequest, "rq_gone", true));
  changes();
  commit(p);
  std::vector<std::string> deleted;
  for (const auto& payload : changes()) {
    if (std::holds_alternative<models::ModelChangeDelete>(payload.change)) {
      deleted.push_back(std::string(models::model_tag(payload.model)));
    }
  }
  // The request comes before its folder, and the missing record announces nothing.
  EXPECT_EQ(deleted, (std::vector<std::string>{"http_request", "folder"}));
  EXPECT_FALSE(read([&](models::ClientDbReader& db) { return models::get_folder(db, first.folders[0].id); }));
}

// The first request could be written, the second cannot. Neither it nor the new workspace may
// remain, which shows that the whole commit is one transaction.
TEST_F(Commit, AFailureRollsEverythingBackAndAnnouncesNothing) {
  BatchUpsertResult delivered;
  delivered.http_requests = {http("i_ok", "Fine", "https://ok.test"), http("i_deep", "Deep", "https://deep.test")};
  codec::Json deep = codec::Json::array();
  // Wraps the array 200 times, which gives 201 levels with the innermost one.
  for (int i = 0; i < 200; ++i) deep = codec::Json::array({deep});
  delivered.http_requests[1].body["text"] = deep;  // a column too deep to read back is refused
  ImportPlan p = plan(delivered, NewWorkspace{}, ImportOrigin{"/deep.json", "deep.json"});
  // Planning and setup must not count as announcements of the failed commit.
  changes();
  auto committed = commit_import(qm(), p);
  ASSERT_FALSE(committed);
  EXPECT_TRUE(committed.error().message().starts_with("JSON error: "));
  EXPECT_TRUE(changes().empty());
  // The workspace would be the first trace of a partial commit, so an empty list shows that it was
  // rolled back too.
  auto workspaces = read([](models::ClientDbReader& db) { return models::list_workspaces(db); });
  ASSERT_TRUE(workspaces);
  EXPECT_TRUE(workspaces->empty());
}

// Seeds two workspaces with one local request each, then commits hand-made plans that touch
// records outside what their sources imported. Each must be refused with a message naming the
// record, and both requests must still exist at the end.
TEST_F(Commit, APlanCannotReachRecordsItsSourcesDidNotImport) {
  seed(workspace("wk_mine", "Mine"));
  seed(workspace("wk_theirs", "Theirs"));
  const auto theirs = seed(http("rq_theirs", "Secret", "https://theirs.test", std::nullopt, "wk_theirs"));
  const auto mine = seed(http("rq_mine", "Local", "https://mine.test", std::nullopt, "wk_mine"));
  // Returns an empty string when the commit succeeds, so a plan that is wrongly accepted fails the
  // message comparison.
  const auto refused = [&](ImportPlan p) {
    auto committed = commit_import(qm(), std::move(p));
    return committed ? std::string() : committed.error().message();
  };

  // A request forged into the plan under another workspace's id, moved to the destination.
  ImportPlan forged;
  // The plan lists no sources, so no existing record can count as imported by it.
  forged.importer = "evil";
  forged.destination = ExistingWorkspace{"wk_mine", std::nullopt};
  auto stolen = theirs;
  stolen.workspace_id = "wk_mine";
  forged.resources.http_requests = {stolen};
  EXPECT_EQ(refused(forged),
            "HTTP error: An import plan must not change http_request rq_theirs, which its sources did not import");
  // A record of the destination itself that no source of the plan imported.
  forged.resources.http_requests = {mine};
  EXPECT_EQ(refused(forged),
            "HTTP error: An import plan must not change http_request rq_mine, which its sources did not import");
  // A selected delete of another workspace's record.
  forged.resources.http_requests.clear();
  forged.items = {item(ImportPlanAction::Delete, ImportResourceType::HttpRequest, "rq_theirs", true)};
  EXPECT_EQ(refused(forged),
            "HTTP error: An import plan must not change http_request rq_theirs, which its sources did not import");
  // A new workspace under an existing workspace's id.
  ImportPlan overwrite;
  // The destination keeps its default, a new workspace, but the id already belongs to a stored
  // one.
  overwrite.resources.workspaces = {workspace("wk_theirs", "Mine now")};
  EXPECT_EQ(refused(overwrite),
            "HTTP error: An import plan must not change workspace wk_theirs, which its sources did not import");
  // A source recorded into another workspace, or linked to another workspace's source.
  ImportPlan misplaced;
  misplaced.destination = ExistingWorkspace{"wk_mine", std::nullopt};
  // The source names wk_theirs although the plan's destination is wk_mine. The last value, empty
  // here, is the link to a stored source.
  misplaced.sources = {{"evil", {"/e", "e"}, "wk_theirs", {}, std::nullopt}};
  EXPECT_EQ(refused(misplaced),
            "HTTP error: An import plan source names workspace wk_theirs, which the plan does not import into");
  // A stored source of the other workspace, so that the link below points to something that
  // exists.
  models::ImportSource their_source;
  their_source.id = "im_theirs";
  their_source.workspace_id = "wk_theirs";
  seed(their_source);
  // The workspace is now the right one, which leaves the link as the single reason for refusal.
  misplaced.sources = {{"evil", {"/e", "e"}, "wk_mine", {}, "im_theirs"}};
  EXPECT_EQ(refused(misplaced),
            "HTTP error: An import plan must not link to import source im_theirs, which is not in workspace wk_mine");
  // The refused plans left the request in its own workspace, and the local one was not deleted.
  EXPECT_EQ(read([](models::ClientDbReader& db) { return models::get_http_request(db, "rq_theirs"); })->workspace_id,
            "wk_theirs");
  EXPECT_TRUE(read([](models::ClientDbReader& db) { return models::get_http_request(db, "rq_mine"); }));
}

}  // namespace
}  // namespace quib::import
