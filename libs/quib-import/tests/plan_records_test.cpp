// The plan's records in their JSON forms, both ways: a whole plan round-trips, every member is
// written (absent values as null), and reading fails with the fixed texts.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "quib/codec/codec.hpp"
#include "quib/import/plan.hpp"

namespace quib::import {
namespace {

using codec::Json;

// Checks how an import plan is written to JSON and read back. A filled plan goes through
// serializer and reader and must come out equal; a nearly empty one shows what is written when
// little is set. The reader is then given keyed and positional texts, first ones it must accept,
// then broken ones whose error is compared word for word. The last test stands apart: it builds
// real files in a temporary directory and checks what origins are made of them.
ImportPlan full_plan() {
  ImportPlan plan;
  plan.importer = "@quib/importer-quib";
  plan.destination = ExistingWorkspace{"wk_1", "fl_1"};
  models::HttpRequest request;
  request.id = "rq_1";
  request.workspace_id = "wk_1";
  request.name = "Get";
  plan.resources.http_requests.push_back(request);
  plan.warnings.push_back({"Folder environments separated", "Only the first remains attached to each folder",
                           ImportPlanWarningLevel::Warning});
  plan.source_keys = {{"rq_1", "fb:abc"}};
  ImportPlanItem item;
  item.action = ImportPlanAction::Conflict;
  item.model = ImportResourceType::HttpRequest;
  item.model_id = "rq_1";
  item.name = "Get";
  item.parent_id = "fl_1";
  item.selected = true;
  item.resolution = ImportConflictResolution::TakeSource;
  item.reason = ImportPlanReason::MovedIntoIgnoredFolder;
  item.changed_fields = {"name", "url"};
  plan.items.push_back(item);
  plan.origin = ImportOrigin{"/tmp/a.json", "a.json"};
  plan.sources.push_back({"@quib/importer-quib", {"/tmp/a.json", "a.json"}, "wk_1", {{"rq_1", "fb:abc"}}, "im_1"});
  return plan;
}

// Returns an empty string when the plan reads without error, so a text that is wrongly accepted
// shows up as a mismatch with the expected message. The text itself must be well-formed JSON.
std::string read_error(const std::string& text) {
  auto plan = deserialize_import_plan_from_value(Json::parse(text));
  return plan ? "" : plan.error().message();
}

TEST(ImportPlanRecords, AFullPlanRoundTripsAndEveryMemberIsWritten) {
  const ImportPlan plan = full_plan();
  const Json value = serialize_import_plan_to_value(plan);
  auto read = deserialize_import_plan_from_value(value);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, plan);
  // Equality alone would miss a spelling that writer and reader both get wrong in the same way, so
  // the written words are pinned too.
  EXPECT_EQ(value["items"][0]["action"], "conflict");
  EXPECT_EQ(value["items"][0]["resolution"], "take_source");
  EXPECT_EQ(value["items"][0]["reason"], "moved_into_ignored_folder");
  EXPECT_EQ(value["destination"], Json::parse(R"({"type":"existing_workspace","workspaceId":"wk_1","folderId":"fl_1"})"));

  // Absent optionals come out as null, but empty lists as [] and an empty key map as {}. An
  // untouched destination is written as new_workspace.
  ImportPlan bare;
  bare.importer = "x";
  bare.items.push_back({});
  const Json written = serialize_import_plan_to_value(bare);
  EXPECT_TRUE(written["origin"].is_null());
  EXPECT_EQ(written["destination"], Json::parse(R"({"type":"new_workspace"})"));
  EXPECT_EQ(written["sourceKeys"], Json::object());
  EXPECT_EQ(written["sources"], Json::array());
  EXPECT_EQ(written["resources"]["websocketRequests"], Json::array());
  for (const char* member : {"parentId", "resolution", "reason"}) EXPECT_TRUE(written["items"][0][member].is_null());
  EXPECT_EQ(written["items"][0]["changedFields"], Json::array());
  const Json batch = serialize_batch_upsert_result_to_value(full_plan().resources);
  EXPECT_EQ(batch["httpRequests"][0]["id"], "rq_1");
}

TEST(ImportPlanRecords, ReadingAcceptsDefaultsAndBothForms) {
  // Shows what the keyed form tolerates: a workspaceId that new_workspace has no use for, an
  // unknown member, an action written as an object holding null, and missing optional members,
  // which take their defaults.
  auto plan = deserialize_import_plan_from_value(Json::parse(R"({"importer":"yaml","destination":{"type":"new_workspace",
      "workspaceId":"ignored"},"resources":{},"warnings":[{"title":"t","detail":"d"}],"sourceKeys":{},"extra":[1],
      "items":[{"action":{"create":null},"model":"folder","modelId":"fl","name":"F","selected":true}]})"));
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_TRUE(std::holds_alternative<NewWorkspace>(plan->destination));
  EXPECT_EQ(plan->warnings[0].level, ImportPlanWarningLevel::Info);
  EXPECT_EQ(plan->items[0].action, ImportPlanAction::Create);
  EXPECT_TRUE(plan->items[0].changed_fields.empty());
  EXPECT_FALSE(plan->origin);
  EXPECT_TRUE(plan->sources.empty());

  // The positional form lists the plan's eight members in a fixed order, from importer to sources.
  // The item has eight values and the source four, each one short of full length, because a
  // trailing changed-fields list or linked source id may be left out.
  auto array = deserialize_import_plan_from_value(Json::parse(R"(["yaml",{"type":"new_workspace"},{},[],{},
      [["create","folder","fl","F",null,true,null,null]],["/a","a"],[["i",["/a","a"],"wk",{}]]])"));
  ASSERT_TRUE(array) << array.error().message();
  EXPECT_EQ(array->origin, (ImportOrigin{"/a", "a"}));
  EXPECT_FALSE(array->sources[0].linked_source_id);
  EXPECT_FALSE(array->items[0].parent_id);

  auto existing = deserialize_import_destination_from_value(Json::parse(R"({"workspaceId":"wk","type":"existing_workspace"})"));
  ASSERT_TRUE(existing) << existing.error().message();
  EXPECT_EQ(std::get<ExistingWorkspace>(*existing), (ExistingWorkspace{"wk", std::nullopt}));
  EXPECT_TRUE(codec::to_json_value(*existing)["folderId"].is_null());
}

TEST(ImportPlanRecords, ReadingFailsWithTheFixedTexts) {
  // Left without its closing brace so that a case can add members; head likewise stops inside the
  // items array. A case built on both ends with "}]}" to close item, array and plan.
  const std::string item = R"({"action":"create","model":"folder","modelId":"f","name":"F")";
  const std::string head = R"({"importer":"i","destination":{"type":"new_workspace"},"resources":{},"warnings":[],)"
                           R"("sourceKeys":{},"items":[)";
  // Four positional values stop short of the required sourceKeys; nine exceed the eight members,
  // and unlike an unknown name in the keyed form the surplus is refused. For
  // ["existing_workspace","wk"] the tag is taken off first, so the message counts one value
  // against two. When importer and destination are both missing, importer is named.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"importer":"i","destination":{"type":"new_workspace"},"resources":{},"sourceKeys":{}})",
       "missing field `warnings`"},
      {R"({"resources":{},"warnings":[],"sourceKeys":{}})", "missing field `importer`"},
      {R"(["yaml",{"type":"new_workspace"},{},[]])", "invalid length 4, expected struct ImportPlan with 8 elements"},
      {R"(["yaml",{"type":"new_workspace"},{},[],{},[],null,[],1])", "invalid length 9, expected fewer elements in array"},
      {R"(7)", "invalid type: integer `7`, expected struct ImportPlan"},
      {head + item + "}]}", "missing field `selected`"},
      {head + item + R"(,"selected":1}]})", "invalid type: integer `1`, expected a boolean"},
      {head + item + R"(,"selected":true,"resolution":"mine"}]})",
       "unknown variant `mine`, expected `keep_mine` or `take_source`"},
      {head + R"(["create","folder","f","F",null,true,null]]})",
       "invalid length 7, expected struct ImportPlanItem with 9 elements"},
      {R"({"importer":"i","destination":{"workspaceId":"w"},"resources":{},"warnings":[],"sourceKeys":{}})",
       "missing field `type`"},
      {R"({"importer":"i","destination":{"type":"elsewhere"},"resources":{},"warnings":[],"sourceKeys":{}})",
       "unknown variant `elsewhere`, expected `new_workspace` or `existing_workspace`"},
      {R"({"importer":"i","destination":["existing_workspace","wk"],"resources":{},"warnings":[],"sourceKeys":{}})",
       "invalid length 1, expected struct variant ImportDestination::ExistingWorkspace with 2 elements"},
      {R"({"importer":"i","destination":{"type":"new_workspace"},"resources":[null],"warnings":[],"sourceKeys":{}})",
       "invalid type: null, expected a sequence"},
      {R"({"importer":"i","destination":{"type":"new_workspace"},"resources":{},"warnings":[["t"]],"sourceKeys":{}})",
       "invalid length 1, expected struct ImportPlanWarning with 3 elements"},
      {R"({"importer":"i","destination":{"type":"new_workspace"},"resources":{},"warnings":[["t","d",null]],"sourceKeys":{}})",
       "invalid type: null, expected string or map"},
      {R"({"importer":"i","destination":{"type":"new_workspace"},"resources":{},"warnings":[],"sourceKeys":{},
          "sources":[["i",null,"wk",{}]]})", "invalid type: null, expected struct ImportOrigin"},
      {R"({"importer":"i","destination":{"type":"new_workspace"},"resources":{},"warnings":[],"sourceKeys":{"a":5}})",
       "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_error(c.text), c.error);
  }
}

// A file's origin is its canonical path, however it was reached; a missing one keeps its text.
TEST(ImportOrigins, NameTheCanonicalFileOrTheTextAsGiven) {
  namespace fs = std::filesystem;
  // mkdtemp replaces the X's in place, so the string has to be writable and afterwards holds the
  // name of the directory it made.
  std::string pattern = (fs::temp_directory_path() / "quib-origin-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  // The temporary directory may itself lie behind a symbolic link; without this step the expected
  // paths below could differ from the canonical ones.
  const fs::path dir = fs::canonical(pattern);
  std::ofstream(dir / "target.json") << "{}";
  fs::create_symlink(dir / "target.json", dir / "link.json");
  // Both fields follow the link: the name is target.json, not link.json.
  EXPECT_EQ(ImportOrigin::from_path((dir / "link.json").string()),
            (ImportOrigin{(dir / "target.json").string(), "target.json"}));
  EXPECT_EQ(ImportOrigin::from_path((dir / "." / "target.json").string()).origin, (dir / "target.json").string());
  EXPECT_EQ(ImportOrigin::from_path("no/such/file.yaml"), (ImportOrigin{"no/such/file.yaml", "file.yaml"}));
  // The root has no last component to serve as a name, so the whole text is used.
  EXPECT_EQ(ImportOrigin::from_path("/"), (ImportOrigin{"/", "/"}));
  EXPECT_EQ(ImportOrigin::from_url("https://x.test/a.json"), (ImportOrigin{"https://x.test/a.json", "https://x.test/a.json"}));
  // The checks above use EXPECT, which carries on after a failure, so the directory is still
  // removed then.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quib::import
