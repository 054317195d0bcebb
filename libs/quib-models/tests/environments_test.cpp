/*
 * Runs the environment queries against a test database, from the choice of environments for a
 * render to the rules applied when one is saved or deleted. A render first resolves a chain of
 * environments, nearest folder first and base last, and then flattens it into one variable map.
 * The fixture stores rows directly, so tests can begin from states that the saving rules would
 * change. Writes under test run in a transaction and reads go through a reader. Tests that check
 * notifications drain the shared change queue between steps, so each drain holds only what came
 * after the previous one.
 */
#include <gtest/gtest.h>

#include "quib/models/queries/environments.hpp"
#include "quib/models/variables.hpp"
#include "query_fixture.hpp"

namespace quib::models {
namespace {

using test_support::at;
using test_support::kWindow;

// Builds a variable without an id. The enabled flag comes first in the struct but last here, so
// most calls can leave it out.
EnvironmentVariable var(std::string name, std::string value, bool enabled = true) {
  return {enabled, std::move(name), std::move(value), std::nullopt};
}

class EnvironmentsTest : public test_support::QueryTest {
 protected:
  // The parent kind doubles as the name, which is enough for tests that compare ids. The created
  // argument feeds both timestamps; the test with two base environments passes 2 for the second.
  Environment environment(const Workspace& ws, std::string parent_model,
                          std::optional<std::string> parent_id,
                          std::vector<EnvironmentVariable> variables, int created = 1) {
    Environment e;
    e.workspace_id = ws.id;
    // Has to come before the move on the next line, which may leave parent_model empty.
    e.name = parent_model;
    e.parent_model = std::move(parent_model);
    e.parent_id = std::move(parent_id);
    e.variables = std::move(variables);
    e.created_at = at(created);
    e.updated_at = at(created);
    return store(e);  // bypasses the environment rules, so a test can set up any state
  }

  // Collects ids, not names, in chain order. The helper above gives environments of one kind the
  // same name, so names could not tell them apart.
  std::vector<std::string> names(const std::vector<Environment>& chain) {
    std::vector<std::string> out;
    for (const auto& e : chain) out.push_back(e.id);
    return out;
  }
};

// The chain goes folder, selection, base, and the map behaves as if it were applied from the far
// end. For z, "base" is replaced by "s" and then by "folder". Disabled rows are passed over, so
// they neither hide a farther value nor add one.
TEST_F(EnvironmentsTest, TheChainRunsFromTheNearestFolderToTheBaseAndNearerVariablesWin) {
  const Workspace ws = workspace();
  const Environment base = environment(
      ws, "workspace", {},
      {var("x", "base"), var("y", "base"), var("z", "base"), var("off", "base", false)});
  const Environment selected = environment(
      ws, "environment", {}, {var("x", "selected", false), var("y", "selected"), var("z", "s")});
  const Folder outer = folder(ws, "Outer");
  const Folder inner = folder(ws, "Inner", outer.id);  // no environment of its own
  // The name w appears three times in one environment: "two" replaces "one", and the disabled
  // third row changes nothing. An empty name is a valid key.
  const Environment outer_env = environment(
      ws, "folder", outer.id, {var("z", "folder"), var("w", "one"), var("w", "two"),
                               var("w", "disabled", false), var("", "empty name")});

  const Workspace bare = workspace("Bare");
  auto db = reader();
  // Starts at the inner folder, which has no environment and adds no link; the walk goes on to its
  // parent and finds the outer one.
  auto chain = resolve_environments(db, ws.id, inner.id, selected.id);
  ASSERT_TRUE(chain) << chain.error().message();
  EXPECT_EQ(names(*chain), (std::vector{outer_env.id, selected.id, base.id}));

  // The chain is moved away here, so its ids have to be compared before this line.
  const VariableMap vars = make_vars_hashmap(std::move(*chain));
  const VariableMap expected = {
      {"x", "base"},      // disabled in the selected one: the base value stays
      {"y", "selected"},  // selected over base
      {"z", "folder"},    // folder over both
      {"w", "two"},       // the later enabled row of one environment
      {"", "empty name"},
  };
  // Compares the whole map, which also proves that "off", disabled in its only environment, is
  // absent.
  EXPECT_EQ(vars, expected);

  // A selection that no longer exists is left out; no folder starts at the selection.
  auto without = resolve_environments(db, ws.id, std::nullopt, "ev_gone");
  ASSERT_TRUE(without) << without.error().message();
  EXPECT_EQ(names(*without), (std::vector{base.id}));

  // A workspace without environments renders with nothing.
  auto empty = resolve_environments(db, bare.id, std::nullopt, std::nullopt);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());

  // A folder that is gone fails the render.
  auto missing = resolve_environments(db, ws.id, "fl_gone", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ModelErrorKind::ModelNotFound);
}

// The walk up the folders has to notice a folder it has already passed, or these calls would never
// return.
TEST_F(EnvironmentsTest, FolderCyclesFailTheChainInsteadOfLooping) {
  const Workspace ws = workspace();
  const Folder a = folder(ws, "A");
  Folder b = folder(ws, "B", a.id);
  // B needs the id of A to be stored, so the loop can only be closed afterwards, by saving A again
  // with B as its parent.
  Folder looped = a;
  looped.folder_id = b.id;
  store(looped);
  Folder self = folder(ws, "Self");
  self.folder_id = self.id;
  store(self);

  auto db = reader();
  auto two = resolve_environments(db, ws.id, a.id, std::nullopt);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(),
            "Database error: Folders form a cycle: " + a.id + " -> " + b.id + " -> " + a.id);
  // The shortest loop, a folder that is its own parent, takes a single step to detect.
  auto one = resolve_environments(db, ws.id, self.id, std::nullopt);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(),
            "Database error: Folders form a cycle: " + self.id + " -> " + self.id);
}

// With two base environments there is no right one to pick. Reading the base, resolving a chain
// and ensuring a base all give the same error and leave the choice to the user.
TEST_F(EnvironmentsTest, SeveralBaseEnvironmentsAreReportedNeverRepaired) {
  const Workspace ws = workspace();
  environment(ws, "workspace", {}, {});
  environment(ws, "workspace", {}, {}, 2);
  const std::string text = "Multiple base environments for " + ws.id +
                           ". Delete duplicates before continuing.";
  {
    auto db = reader();
    auto base = get_base_environment(db, ws.id);
    ASSERT_FALSE(base);
    EXPECT_EQ(base.error().message(), text);
    // Fails even without a folder or a selection, because the base is looked up for this chain
    // too.
    auto chain = resolve_environments(db, ws.id, std::nullopt, std::nullopt);
    ASSERT_FALSE(chain);
    EXPECT_EQ(chain.error().message(), text);
  }
  auto ensured = tx([&](ClientDb& db) { return ensure_base_environment(db, ws.id); });
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error().message(), text);
  // Both rows are still there: the failed ensure removed neither and added no third.
  EXPECT_EQ(count("environments"), 2);
}

// Reading does not create a missing base; it reports an error. Ensuring does create it, and
// deleting the base puts a new, empty one in its place.
TEST_F(EnvironmentsTest, TheBaseIsCreatedAsGlobalVariablesAndRecreatedAfterItsDelete) {
  const Workspace ws = workspace();
  {
    auto db = reader();
    auto none = get_base_environment(db, ws.id);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "No base environment for " + ws.id);
  }
  auto created = tx([&](ClientDb& db) { return ensure_base_environment(db, ws.id); });
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->name, "Global Variables");
  EXPECT_TRUE(created->base);
  EXPECT_TRUE(created->id.starts_with("ev_"));
  auto again = tx([&](ClientDb& db) { return ensure_base_environment(db, ws.id); });
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, created->id);
  // Two calls but one change, so finding an existing base writes nothing. The drain also empties
  // the queue for the delete below.
  ASSERT_EQ(changes_.drain().size(), 1u);

  // Gives the old base a variable, so that an empty list at the end shows a new environment and
  // not the old one restored.
  Environment with_vars = *created;
  with_vars.variables = {var("a", "1")};
  store(with_vars);
  auto deleted =
      tx([&](ClientDb& db) { return delete_environment_by_id(db, created->id, kWindow); });
  ASSERT_TRUE(deleted) << deleted.error().message();
  const auto sent = changes_.drain();
  // The order matters to listeners: first the delete, under the window that asked for it, then the
  // new base, under the background source because no window requested it.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].change, ModelChangeEvent(ModelChangeDelete{}));
  EXPECT_EQ(sent[0].update_source, kWindow);
  EXPECT_EQ(sent[1].change, ModelChangeEvent(ModelChangeUpsert{true}));
  EXPECT_EQ(sent[1].update_source, UpdateSource(UpdateSourceBackground{}));

  auto db = reader();
  auto base = get_base_environment(db, ws.id);
  ASSERT_TRUE(base) << base.error().message();
  EXPECT_NE(base->id, created->id);
  EXPECT_EQ(base->name, "Global Variables");
  EXPECT_TRUE(base->variables.empty());
}

// A folder has at most one environment after a save: the others with the same parent id are
// deleted in the same transaction, each with its own change.
TEST_F(EnvironmentsTest, SavingAFolderEnvironmentReplacesTheFoldersOtherOne) {
  const Workspace ws = workspace();
  const Folder f = folder(ws, "Orders");
  const Environment first = environment(ws, "folder", f.id, {var("a", "1")});
  environment(ws, "folder", std::string("fl_other"), {});  // another folder's: stays

  Environment second;
  second.workspace_id = ws.id;
  second.name = "whatever";
  second.parent_model = "folder";
  second.parent_id = f.id;
  // Rows with both name and value empty are dropped, whether enabled or not; one filled field is
  // enough to stay. Four rows go in and two come out.
  second.variables = {var("", ""), var("", "kept"), var("kept", ""), var("", "", false)};
  // Clears what the setup may have recorded, so that the journal count below covers the save
  // alone.
  exec("DELETE FROM model_changes");
  auto saved = tx([&](ClientDb& db) { return upsert_environment(db, second, kWindow); });
  ASSERT_TRUE(saved) << saved.error().message();
  // The name is built from the folder, "Orders" plus " Environment", and replaces the one given.
  EXPECT_EQ(saved->name, "Orders Environment");
  EXPECT_EQ(saved->variables, (std::vector{var("", "kept"), var("kept", "")}));

  const auto sent = changes_.drain();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(std::get<Environment>(sent[0].model).id, first.id);
  EXPECT_EQ(sent[0].change, ModelChangeEvent(ModelChangeDelete{}));
  EXPECT_EQ(sent[0].update_source, kWindow);
  EXPECT_EQ(count("environments"), 2);  // the saved one and the other folder's
  EXPECT_EQ(count("model_changes"), 2);

  // Saving it again keeps it: it is not its own duplicate.
  auto resaved = tx([&](ClientDb& db) { return upsert_environment(db, *saved, kWindow); });
  ASSERT_TRUE(resaved);
  EXPECT_EQ(resaved->id, saved->id);
  EXPECT_EQ(count("environments"), 2);

  // A folder that no longer exists leaves the given name.
  Environment orphan = second;
  orphan.parent_id = "fl_gone";
  orphan.name = "Mine";
  auto kept = tx([&](ClientDb& db) { return upsert_environment(db, orphan, kWindow); });
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->name, "Mine");
  auto db = reader();
  auto found = get_folder_environment(db, f);
  // The call can succeed without finding an environment, so both layers are checked before the
  // value is used.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, saved->id);
}

// Each refusal isolates one rule. The folder environment is in the right workspace but of the
// wrong kind; the foreign one has the right kind but belongs elsewhere.
TEST_F(EnvironmentsTest, OnlyWorkspaceEnvironmentsOfTheWorkspaceCanBeSelected) {
  const Workspace ws = workspace();
  const Workspace other = workspace("Other");
  const Folder f = folder(ws, "F");
  const Environment sub = environment(ws, "environment", {}, {});
  const Environment folder_env = environment(ws, "folder", f.id, {});
  const Environment foreign = environment(other, "environment", {}, {});
  auto db = reader();
  auto ok = get_workspace_environment(db, ws.id, sub.id);
  ASSERT_TRUE(ok) << ok.error().message();
  auto not_workspace = get_workspace_environment(db, ws.id, folder_env.id);
  ASSERT_FALSE(not_workspace);
  EXPECT_EQ(not_workspace.error().message(), "Invalid environment selection: Environment " +
                                                 folder_env.id + " is not a workspace environment");
  auto elsewhere = get_workspace_environment(db, ws.id, foreign.id);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().message(), "Invalid environment selection: Environment " +
                                             foreign.id + " does not belong to workspace " + ws.id);
}

// An element goes only if it is an object whose enabled is the boolean false. The text "false", a
// missing key and a plain number all stay, so four elements become three.
TEST(StripDisabledEntries, DropsOnlyObjectsWhoseEnabledIsFalse) {
  const Json rows = Json::parse(R"([{"enabled":false,"name":"a"},{"enabled":"false"},{},3])");
  EXPECT_EQ(strip_disabled_entries(rows), Json::parse(R"([{"enabled":"false"},{},3])"));
  // Filtering applies to the elements of an array. An object passed directly comes back whole,
  // even when it is disabled itself.
  const Json object = Json::parse(R"({"enabled":false})");
  EXPECT_EQ(strip_disabled_entries(object), object);
  // Only the outer level is examined: its one element is an array, not an object, so the disabled
  // entry inside survives.
  const Json nested = Json::parse(R"([[{"enabled":false}]])");
  EXPECT_EQ(strip_disabled_entries(nested), nested);
}

}  // namespace
}  // namespace quib::models
