// The envelope scan against the JSON parser on many mutated messages: whatever the scan takes,
// the parser takes too, with the same members and values; whatever the parser refuses, the scan
// refuses. (The scan may leave a message the parser takes to the parser: that is its fallback.)
#include <gtest/gtest.h>

#include "quib/codec/json.hpp"

#include <random>
#include <string>
#include <vector>

#include "../src/message_scan.hpp"

namespace quib::shell {
namespace {

using Json = nlohmann::json;

// Checks one text; returns a description of the disagreement, empty when they agree.
std::string disagreement(const std::string& text) {
  const auto scanned = scan_message(text);
  const Json parsed = Json::parse(text, nullptr, false);
  const bool parser_takes = !parsed.is_discarded() && parsed.is_object();
  if (!scanned) return {};
  if (!parser_takes) return "scanned what the parser refuses";
  for (const auto& member : scanned->members) {
    const auto value = find_member(scanned->members, member.key);
    const Json own = Json::parse(*value, nullptr, false);
    if (own.is_discarded()) return "a member's text does not parse: " + std::string(member.key);
    if (!parsed.contains(member.key) || parsed.at(member.key) != own) return "member differs: " + std::string(member.key);
  }
  if (scanned->members.size() < parsed.size()) return "members missing";
  if (scanned->args) {
    const Json& args = parsed.at("args");
    if (!args.is_object()) return "args scanned though not an object";
    for (const auto& member : *scanned->args) {
      const Json own = Json::parse(*find_member(*scanned->args, member.key), nullptr, false);
      if (!args.contains(member.key) || args.at(member.key) != own) return "args member differs: " + std::string(member.key);
    }
  }
  return {};
}

TEST(MessageScan, TakesNothingTheParserRefusesAndReadsMembersAsItDoes) {
  const std::vector<std::string> seeds = {
      R"({"id":1,"cmd":"rpc","args":{"cmd":"models_upsert","payload":{"model":{"a":[1,2.5e3,-0,true,null]}}}})",
      R"({"id":2,"cmd":"echo","window":"main_0","args":{"t":"\ud83d\ude00 \/ \b\f\n\r\t \\ \" \u0000","n":-1E-7}})",
      R"( { "id" : 3 , "cmd" : "echo" , "args" : { "a" : [ ] , "b" : { } , "a" : "x" } } )",
      R"({"id":4,"event":"x","payload":[{"k":"v"},[[]],"",0.0e+0]})",
  };
  const std::string alphabet = "{}[]\":,\\ \t\n0123456789.eE+-tfnrulasbu\x01\x7f";
  std::mt19937 random(20261218);
  int checked = 0;
  for (int round = 0; round < 200000; ++round) {
    std::string text = seeds[random() % seeds.size()];
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = random() % text.size();
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0: text[at] = c; break;
        case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        default: text.erase(at, 1 + random() % 3); break;
      }
    }
    const std::string fault = disagreement(text);
    ASSERT_TRUE(fault.empty()) << fault << "\n" << text;
    ++checked;
  }
  EXPECT_EQ(checked, 200000);
  // The seeds themselves are taken by the scan (the fast path is the one tried).
  for (const auto& seed : seeds) EXPECT_TRUE(scan_message(seed)) << seed;
}

}  // namespace
}  // namespace quib::shell
