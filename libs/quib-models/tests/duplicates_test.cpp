// Copies: the naming rule, what a request, environment and folder copy carry over, the refusal
// of folders whose parents loop, and the generic duplicate by kind and id.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "quib/models/queries/duplicates.hpp"
#include "store_fixture.hpp"

namespace quib::models {
namespace {

using test_support::kMain;
using test_support::make;
using Duplicates = test_support::StoreTest;

// A name that is not taken comes back as it is. Otherwise an ending of " Copy" or " Copy <number>"
// counts as the counter and is raised until a free name turns up: "N" with "N" and "N Copy" taken
// becomes "N Copy 2". A name without that ending gets " Copy" first, so the tail "2b", which is no
// number, is kept and extended.
TEST(DuplicateName, FollowsTheCopyCounter) {
  // The largest value the counter can hold. Twenty nines are beyond it, so both rows at the end of
  // the table have no next number and get a fresh " Copy" appended.
  const std::string max = std::to_string(std::numeric_limits<std::uint64_t>::max());
  struct Case {
    std::string name;
    std::vector<std::string> taken;
    std::string copy;
  };
  const Case cases[] = {
      {"N", {}, "N"},
      {"N", {"N"}, "N Copy"},
      {"N", {"N", "N Copy"}, "N Copy 2"},
      {"N", {"N", "N Copy", "N Copy 2"}, "N Copy 3"},
      {"N Copy", {"N", "N Copy"}, "N Copy 2"},
      {"N Copy 9", {"N Copy 9"}, "N Copy 10"},
      {"N Copy 007", {"N Copy 007"}, "N Copy 8"},
      {"N Copy 2b", {"N Copy 2b"}, "N Copy 2b Copy"},
      {"N Copy ", {"N Copy "}, "N Copy  Copy"},
      {"A Copy 1 Copy 4", {"A Copy 1 Copy 4"}, "A Copy 1 Copy 5"},
      {"", {""}, " Copy"},
      {"n", {"N"}, "n"},  // exact comparison: case counts
      // The counter cannot pass the largest 64-bit number; nor can one beyond it be read.
      {"N Copy " + max, {"N Copy " + max}, "N Copy " + max + " Copy"},
      {"N Copy 99999999999999999999",
       {"N Copy 99999999999999999999"},
       "N Copy 99999999999999999999 Copy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unique_duplicate_name(c.name, c.taken), c.copy);
  }
}

// The search is bounded: with 100 names in the way it stops, so a result past that point may
// itself be taken.
TEST(DuplicateName, GivesUpAfterAHundredCandidates) {
  std::vector<std::string> taken{"N", "N Copy"};
  // Together with the two names above, 2 to 99 adds 98 entries and leaves no gap in the sequence.
  for (int n = 2; n <= 99; ++n) taken.push_back("N Copy " + std::to_string(n));
  ASSERT_EQ(taken.size(), 100u);
  EXPECT_EQ(unique_duplicate_name("N", taken), "N Copy 100");
  taken.push_back("N Copy 100");
  EXPECT_EQ(unique_duplicate_name("N", taken), "N Copy 100");  // returned unchecked
}

// Siblings are the requests of the same folder. "List" and "List Copy" are taken there, so the
// first copy is "List Copy 2", although a request at the top level already has that name.
TEST_F(Duplicates, ARequestCopyIsNamedAmongItsFolderAndSortsJustAfter) {
  const Workspace ws = workspace();
  Folder folder = seed(make<Folder>([&](Folder& r) {
    r.workspace_id = ws.id;
    r.name = "F";
  }));
  // The helper stores the request with its default priority. Saving it again under the same id
  // puts the 5 in the database and keeps the local value equal to the row.
  HttpRequest list = http_request(ws.id, "List", folder.id);
  list.sort_priority = 5;
  list = seed(list);
  http_request(ws.id, "List Copy", folder.id);
  http_request(ws.id, "List Copy 2");  // top level: not a sibling
  GrpcRequest grpc = seed(make<GrpcRequest>([&](GrpcRequest& r) {
    r.workspace_id = ws.id;
    r.name = "List";
  }));

  // The return type is spelled out because the lambda returns both errors and a vector. Failures
  // are returned rather than asserted, since ASSERT macros need a void function.
  auto copies = tx([&](ClientDb& db) -> std::expected<std::vector<std::string>, ModelError> {
    auto first = duplicate_http_request(db, list, kMain);
    if (!first) return std::unexpected(first.error());
    // The copy adds 0.001 to the priority of its source, 5 + 0.001, which places it right behind
    // the original.
    EXPECT_DOUBLE_EQ(first->sort_priority, 5.001);
    EXPECT_EQ(first->folder_id, folder.id);
    EXPECT_NE(first->id, list.id);
    // A copy of the copy, in the same transaction. It can only become "List Copy 3" if the row
    // just written is already seen as a sibling; otherwise "List Copy 2" would still look free.
    auto second = duplicate_http_request(db, *first, kMain);
    if (!second) return std::unexpected(second.error());
    auto other_kind = duplicate_grpc_request(db, grpc, kMain);
    if (!other_kind) return std::unexpected(other_kind.error());
    return std::vector{first->name, second->name, other_kind->name};
  });
  ASSERT_TRUE(copies) << copies.error().message();
  EXPECT_EQ(*copies, (std::vector<std::string>{"List Copy 2", "List Copy 3", "List Copy"}));
  EXPECT_EQ(text("SELECT name FROM http_requests WHERE id = '" + list.id + "'"), "List");
}

// The copied folder gets a new name and everything inside keeps its own. Folder priorities rise by
// 0.001 at both levels, while request priorities stay as they were.
TEST_F(Duplicates, AFolderCopyKeepsItsContentsNamesAndRaisesOnlyFolderPriorities) {
  const Workspace ws = workspace();
  Folder top = seed(make<Folder>([&](Folder& r) {
    r.workspace_id = ws.id;
    r.name = "Top";
    r.sort_priority = 1;
  }));
  Folder child = seed(make<Folder>([&](Folder& r) {
    r.workspace_id = ws.id;
    r.folder_id = top.id;
    r.name = "Child";
    r.sort_priority = 2;
  }));
  // A priority other than the default shows that requests are not raised: the copy of A must still
  // have 7, not 7.001.
  HttpRequest a = http_request(ws.id, "A", top.id);
  a.sort_priority = 7;
  seed(a);
  http_request(ws.id, "B", top.id);
  http_request(ws.id, "C", child.id);
  seed(make<Environment>([&](Environment& r) {
    r.workspace_id = ws.id;
    r.name = "Top Environment";
    r.parent_model = "folder";
    r.parent_id = top.id;
  }));

  auto copy = tx([&](ClientDb& db) { return duplicate_model(db, "folder", top.id, kMain); });
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_NE(*copy, top.id);
  // Two folders, three requests and the folder environment, one journal row each.
  EXPECT_EQ(journal().size(), 6u);
  // Leaving out the two seeded ids selects the copies alone. Sorting by name puts "Child" before
  // "Top Copy", which fixes the indexes used below.
  const auto copies = rows("SELECT name, sort_priority FROM folders WHERE id NOT IN ('" + top.id +
                           "', '" + child.id + "') ORDER BY name");
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(std::get<std::string>(copies[0][0]), "Child");
  EXPECT_DOUBLE_EQ(std::get<double>(copies[0][1]), 2.001);
  EXPECT_EQ(std::get<std::string>(copies[1][0]), "Top Copy");
  EXPECT_DOUBLE_EQ(std::get<double>(copies[1][1]), 1.001);
  // Only the direct contents of the new top folder are listed here; C sits one level deeper and is
  // counted on its own.
  EXPECT_EQ(rows("SELECT name, sort_priority FROM http_requests WHERE folder_id = '" + *copy +
                 "' ORDER BY name"),
            (Rows{{std::string("A"), 7.0}, {std::string("B"), 0.0}}));
  EXPECT_EQ(count("http_requests WHERE name = 'C'"), 2);
  // The copied environment must point at the new folder. If it kept the old parent id, this count
  // would be 0 and the one for the original folder 2.
  EXPECT_EQ(count("environments WHERE parent_id = '" + *copy + "'"), 1);
  // The originals are untouched.
  EXPECT_EQ(count("http_requests WHERE folder_id = '" + top.id + "'"), 2);
  EXPECT_EQ(count("environments WHERE parent_id = '" + top.id + "'"), 1);
}

TEST_F(Duplicates, FoldersWhoseParentsLoopAreRefusedAndNothingIsStored) {
  const Workspace ws = workspace();
  // Fixed ids let each folder name the other as its parent before both exist, and make the error
  // text predictable.
  seed(make<Folder>([&](Folder& r) {
    r.id = "fl_a";
    r.workspace_id = ws.id;
    r.folder_id = "fl_b";
    r.name = "A";
  }));
  seed(make<Folder>([&](Folder& r) {
    r.id = "fl_b";
    r.workspace_id = ws.id;
    r.folder_id = "fl_a";
    r.name = "B";
  }));
  seed(make<Folder>([&](Folder& r) {
    r.id = "fl_self";
    r.workspace_id = ws.id;
    r.folder_id = "fl_self";
    r.name = "S";
  }));
  // The message lists the path and closes it with the folder it started from, so a folder that is
  // its own parent appears twice.
  const std::pair<std::string, std::string> cases[] = {
      {"fl_a", "Folders form a cycle: fl_a -> fl_b -> fl_a"},
      {"fl_self", "Folders form a cycle: fl_self -> fl_self"},
  };
  for (const auto& [id, text] : cases) {
    SCOPED_TRACE(id);
    auto copy = tx([&](ClientDb& db) { return duplicate_model(db, "folder", id, kMain); });
    ASSERT_FALSE(copy);
    EXPECT_EQ(copy.error(), ModelError::database(text));
  }
  // Just the three seeded folders are left and no change was recorded, so a refused copy leaves no
  // partial result behind.
  EXPECT_EQ(count("folders"), 3);
  EXPECT_EQ(count("model_changes"), 0);
}

// The name has to be free in the whole workspace: "Staging Copy" belongs to a folder, yet it
// pushes the copy to "Staging Copy 2". Unlike requests and folders, the copy keeps priority 3
// exactly.
TEST_F(Duplicates, AnEnvironmentIsNamedAmongTheWholeWorkspaceAndKeepsItsPriority) {
  const Workspace ws = workspace();
  Folder folder = seed(make<Folder>([&](Folder& r) {
    r.workspace_id = ws.id;
    r.name = "F";
  }));
  Environment staging = seed(make<Environment>([&](Environment& r) {
    r.workspace_id = ws.id;
    r.name = "Staging";
    r.parent_model = "environment";
    r.sort_priority = 3;
  }));
  seed(make<Environment>([&](Environment& r) {
    r.workspace_id = ws.id;
    r.name = "Staging Copy";
    r.parent_model = "folder";
    r.parent_id = folder.id;
  }));
  auto copy = tx([&](ClientDb& db) { return duplicate_environment(db, staging, kMain); });
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_EQ(copy->name, "Staging Copy 2");
  EXPECT_DOUBLE_EQ(copy->sort_priority, 3);
  EXPECT_NE(copy->id, staging.id);
}

// The id "fl_1" does not exist either, but the error is about the kind, so an unknown kind is
// reported ahead of a missing row.
TEST_F(Duplicates, OnlyTheFiveKindsByExactNameAndAnExistingId) {
  auto folder = tx([&](ClientDb& db) { return duplicate_model(db, "Folder", "fl_1", kMain); });
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), ModelError::generic_error("Cannot duplicate model type Folder"));
  // Generic errors print with the prefix "HTTP error: " even though no HTTP is involved here.
  EXPECT_EQ(folder.error().message(), "HTTP error: Cannot duplicate model type Folder");
  auto missing =
      tx([&](ClientDb& db) { return duplicate_model(db, "http_request", "rq_x", kMain); });
  ASSERT_FALSE(missing);
  // The not-found text carries the table name and the quoted id, not the kind that was passed in.
  EXPECT_EQ(missing.error(), ModelError::model_not_found(R"(table "http_requests" id == "rq_x")"));
  EXPECT_EQ(count("model_changes"), 0);
}

}  // namespace
}  // namespace quib::models
