// Source keys, content hashes, names and the per-record item rule, on records in memory.
#include <gtest/gtest.h>

#include "quib/codec/codec.hpp"
#include "quib/import/source_keys.hpp"
#include "quib/import/templates.hpp"

namespace quib::import {
namespace {

using codec::Json;

// Checks the parts that let a later import recognise and compare earlier records: fallback keys,
// content hashes, name choice, the rule for one plan item, and the rewriting of request ids in
// templates. Hashes feed the item rule: a record is turned into JSON, normalized and hashed, and
// the result is compared with the hash stored in the link found through its source key. The item
// test fills a planning context by hand in place of a database.
TEST(SourceKeys, FallbackKeysAreDigestsOfKindPathAndName) {
  // Keys are kept with an import and matched on the next one, so the digest is pinned as text:
  // forming it differently would cut the tie to earlier imports.
  EXPECT_EQ(fallback_source_key("workspace", {}, "Api"), "fb:5086da77a8b979c3ede195c6e9e439bb");
  // A request without a name is labelled by its descriptor, which the secondary key repeats.
  const auto [primary, secondary] =
      request_fallback_source_keys("http_request", {"Top", "Inner"}, "", "GET https://x.test");
  EXPECT_EQ(primary, "fb:2466f4de956c9fd026bbcddcf2b97f7b");
  EXPECT_EQ(secondary, "fb:7e474530b907f8c03f0854a8ddc66c1d");

  // The folders x and y are each other's parent. The walk from x meets Loop, then Pool, and stops
  // when x comes round again; names are given root first, hence Pool, Loop.
  FolderTable folders{{"a", {"Top", std::nullopt}}, {"b", {"Inner", "a"}}, {"x", {"Loop", "y"}}, {"y", {"Pool", "x"}}};
  EXPECT_EQ(folder_name_path(folders, "b"), (std::vector<std::string>{"Top", "Inner"}));
  EXPECT_EQ(folder_name_path(folders, "x"), (std::vector<std::string>{"Pool", "Loop"}));
  EXPECT_TRUE(folder_name_path(folders, std::nullopt).empty());
}

TEST(SourceKeys, HashesIgnoreOrderSortPriorityAndTimes) {
  EXPECT_EQ(content_hash(Json::parse(R"({"b":1,"a":"x"})")),
            "v1:cdab067e9f3beb32d1252cfd63e492592fecbf591b0d08cadb24bb17f3864246");

  models::Environment environment;
  environment.model = "environment";
  environment.id = "ev_1";
  environment.name = "Folder vars";
  environment.parent_model = "folder";
  environment.parent_id = "fl_1";
  const auto hash_of = [](const auto& record) { return content_hash(normalize_for_compare(codec::to_json_value(record))); };
  const std::string before = hash_of(environment);
  // Folder environments have their own hash form, which leaves the name out. The prefix keeps it
  // from being taken for a v1 hash.
  EXPECT_TRUE(before.starts_with("v2:"));
  environment.sort_priority = 42;
  environment.created_at = {2030, 1, 2, 3, 4, 5, 6};
  environment.updated_at = {2031, 1, 2, 3, 4, 5, 6};
  environment.name = "Renamed";  // a folder environment's name is not its content
  EXPECT_EQ(hash_of(environment), before);
  environment.parent_model = "environment";
  EXPECT_TRUE(hash_of(environment).starts_with("v1:"));

  models::HttpRequest request;
  request.id = "rq_1";
  const std::string request_hash = hash_of(request);
  request.sort_priority = 7;
  // The same request in another workspace counts as unchanged, unlike the change of folder below.
  request.workspace_id = "wk_other";
  EXPECT_EQ(hash_of(request), request_hash);
  request.folder_id = "fl_2";  // a move is a change
  EXPECT_NE(hash_of(request), request_hash);
}

TEST(SourceKeys, UniqueAndJoinedNames) {
  // For "Api (2)" the number is taken off and counting goes on at 3. "(x)" is no number, so it
  // stays part of the name and a suffix is added, while "(+3)" counts as 3 and gives 4. A free
  // name, the empty one included, is returned as it is.
  const Names taken{"Api", "Api (2)", "Api (x)", "Big", "Big (4294967295)", "Plus", "Plus (+3)"};
  const struct {
    std::string name;
    std::string unique;
  } cases[] = {
      {"Api", "Api (3)"},  // Api (2) is taken too
      {"Api (2)", "Api (3)"},
      {"Api (x)", "Api (x) (2)"},
      {"Free", "Free"},
      {"", ""},
      {"Big (4294967295)", "Big (4294967296)"},  // counted past 32 bits
      {"Plus (+3)", "Plus (4)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unique_name(c.name, taken), c.unique);
  }
  EXPECT_EQ(unique_name("Api", Names{"Api"}), "Api (2)");
  EXPECT_EQ(join_names({}), "");
  EXPECT_EQ(join_names({"b"}), "b");
  EXPECT_EQ(join_names({"b", "a"}), "a and b");
  EXPECT_EQ(join_names({"c", "a", "b"}), "a, b, and c");
}

// The item rule's table: the stored hash against both sides.
TEST(SourceKeys, ItemActionsFollowWhichSideChanged) {
  models::HttpRequest base;
  base.model = "http_request";
  base.id = "rq_local";
  base.workspace_id = "wk";
  base.name = "Get";
  base.url = "https://a.test";
  const auto hash_of = [](const models::HttpRequest& r) { return content_hash(normalize_for_compare(codec::to_json_value(r))); };
  models::HttpRequest edited = base;
  edited.url = "https://b.test";
  models::HttpRequest other = base;
  other.url = "https://c.test";

  // The stored hash stands for the content at the last import; a side that differs from it has
  // changed. Without a usable hash nobody can tell which side did, so a difference is a conflict.
  // In the last row substr(3) drops "v1:" to make room for "v2:": that hash cannot be compared,
  // but both sides are equal, so the item is Unchanged.
  const struct {
    const char* name;
    models::HttpRequest incoming;
    models::HttpRequest local;
    std::optional<std::string> stored_hash;
    ImportPlanAction action;
    bool selected;
    std::optional<ImportConflictResolution> resolution;
  } cases[] = {
      {"both changed", edited, other, hash_of(base), ImportPlanAction::Conflict, true, ImportConflictResolution::KeepMine},
      {"source changed", edited, base, hash_of(base), ImportPlanAction::Update, true, std::nullopt},
      {"local changed", base, edited, hash_of(base), ImportPlanAction::KeepLocal, false, std::nullopt},
      {"neither", base, base, hash_of(base), ImportPlanAction::Unchanged, false, std::nullopt},
      {"no hash, equal", base, base, std::nullopt, ImportPlanAction::Unchanged, false, std::nullopt},
      {"no hash, different", edited, base, std::nullopt, ImportPlanAction::Conflict, true, ImportConflictResolution::KeepMine},
      {"hash of another form", edited, edited, "v2:" + hash_of(base).substr(3), ImportPlanAction::Unchanged, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SourceKeys keys{{"rq_local", "k"}};
    PlanningContext context;
    // The context holds just a pointer, so the key map has to outlive it.
    context.source_keys = &keys;
    models::ImportSourceResource link;
    link.source_key = "k";
    link.model_type = "http_request";
    link.model_id = "rq_local";
    link.content_hash = c.stored_hash;
    context.links["k"] = link;
    context.local_records["rq_local"] = codec::to_json_value(c.local);
    ASSERT_TRUE(plan_item_for_resource(context, c.incoming, ImportResourceType::HttpRequest, std::nullopt));
    ASSERT_EQ(context.items.size(), 1u);
    EXPECT_EQ(context.items[0].action, c.action);
    EXPECT_EQ(context.items[0].selected, c.selected);
    EXPECT_EQ(context.items[0].resolution, c.resolution);
    // The fields compare incoming with local, so the row where only the local side changed lists
    // url as well.
    if (c.incoming.url != c.local.url) {
      EXPECT_EQ(context.items[0].changed_fields, std::vector<std::string>{"url"});
    }
  }

  // Without a link the record is new; a link to no local record is a key the user declined.
  const SourceKeys keys{{"rq_local", "k"}};
  PlanningContext context;
  context.source_keys = &keys;
  context.ignored_folders = {"fl_gone"};
  // The child folder is not ignored itself, only its parent is, so the check has to climb the
  // folder chain.
  context.folder_parents = {{"fl_child", "fl_gone"}};
  ASSERT_TRUE(plan_item_for_resource(context, base, ImportResourceType::HttpRequest, std::string("fl_child")));
  EXPECT_EQ(context.items.back().action, ImportPlanAction::Create);
  EXPECT_FALSE(context.items.back().selected);  // inside an ignored folder
  models::ImportSourceResource declined;
  declined.model_type = "http_request";
  context.links["k"] = declined;
  ASSERT_TRUE(plan_item_for_resource(context, base, ImportResourceType::HttpRequest, std::nullopt));
  EXPECT_EQ(context.items.back().action, ImportPlanAction::Ignored);
}

TEST(ImportTemplates, RequestIdsFollowTheirNewIds) {
  // The id rq_same maps to itself: a tag whose ids stay the same keeps its spacing, while a
  // changed one is written anew with single spaces.
  const import_templates::IdMap ids{{"rq_old", "rq_new"}, {"rq_same", "rq_same"}};
  // One backslash before a tag escapes it; two are an escaped backslash, and the tag is live. A
  // "]}" inside quotes does not end the tag, and a call nested in another's argument is rewritten
  // too. An unquoted id, an unclosed tag and the function named other are left alone.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"${[response.body.path(request='rq_old', path='$.a')]}",
       "${[ response.body.path(request='rq_new', path='$.a') ]}"},
      {"${[  response.body.path( request = 'rq_same' ) ]}", "${[  response.body.path( request = 'rq_same' ) ]}"},
      {"x \\${[ response(request='rq_old') ]} y", "x \\${[ response(request='rq_old') ]} y"},
      {"\\\\${[ response(request='rq_old') ]}", "\\\\${[ response(request='rq_new') ]}"},
      {"${[ request.name(requestId='rq_old', note=']}') ]}", "${[ request.name(requestId='rq_new', note=']}') ]}"},
      {"${[ upper(text=response(request='rq_old')) ]}", "${[ upper(text=response(request='rq_new')) ]}"},
      {"${[ response(request=rq_old) ]} ${[ myvar ]}", "${[ response(request=rq_old) ]} ${[ myvar ]}"},
      {"a${[ response(request='rq_old') ]}b${[response(request='rq_old')]}c",
       "a${[ response(request='rq_new') ]}b${[ response(request='rq_new') ]}c"},
      {"${[ response(request='rq_old') ", "${[ response(request='rq_old') "},
      {"${[ other(request='rq_old') ]}", "${[ other(request='rq_old') ]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The braces make an object with one member whose name and value are the same template, so one
    // call shows that the value is rewritten and the name is not.
    Json value = {{c.in, c.in}};
    import_templates::rewrite_json_templates(value, ids);
    EXPECT_EQ(value.begin().key(), c.in);  // member names are never rewritten
    EXPECT_EQ(value.begin().value(), c.out);
  }
  models::BatchUpsertResult resources;
  resources.http_requests.emplace_back().url = "${[ response(request='rq_old') ]}";
  // The empty map has to come first, while the old id is still in the URL for it to leave alone.
  ASSERT_TRUE(import_templates::rewrite_resource_templates(resources, {}));
  EXPECT_EQ(resources.http_requests[0].url, "${[ response(request='rq_old') ]}");
  ASSERT_TRUE(import_templates::rewrite_resource_templates(resources, ids));
  EXPECT_EQ(resources.http_requests[0].url, "${[ response(request='rq_new') ]}");
}

}  // namespace
}  // namespace quib::import
