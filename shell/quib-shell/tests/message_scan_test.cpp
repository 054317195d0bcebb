// The envelope scan against the JSON parser on many mutated messages: whatever the scan takes,
// the parser takes too, with the same members and values; whatever the parser refuses, the scan
// refuses. (The scan may leave a message the parser takes to the parser: that is its fallback.)
// And the reading of a refused message's id, whose memory a counting heap bounds.
#include <gtest/gtest.h>
#include <malloc.h>

#include "quib/codec/json.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "../src/message_scan.hpp"
#include "heap_count.hpp"

// Every allocation of this test program passes through the counting heap (heap_count.hpp).
void* operator new(std::size_t n) { return heap_count::allocate(n); }
void* operator new[](std::size_t n) { return heap_count::allocate(n); }
void operator delete(void* p) noexcept { heap_count::release(p); }
void operator delete[](void* p) noexcept { heap_count::release(p); }
void operator delete(void* p, std::size_t) noexcept { heap_count::release(p); }
void operator delete[](void* p, std::size_t) noexcept { heap_count::release(p); }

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
  // Every member the scan hands on, as the parser reads it; none that the parser has not.
  const std::pair<const char*, const std::optional<std::string_view>*> envelope[] = {
      {"id", &scanned->id}, {"window", &scanned->window}, {"cmd", &scanned->cmd}, {"args", &scanned->args}};
  for (const auto& [key, value] : envelope) {
    if (value->has_value() != parsed.contains(key)) return "member found or missed: " + std::string(key);
    if (!value->has_value()) continue;
    const Json own = Json::parse(**value, nullptr, false);
    if (own.is_discarded()) return "a member's text does not parse: " + std::string(key);
    if (parsed.at(key) != own) return "member differs: " + std::string(key);
  }
  if (scanned->args_members) {
    const Json& args = parsed.at("args");
    if (!args.is_object()) return "args scanned though not an object";
    for (const auto& member : *scanned->args_members) {
      const Json own = Json::parse(*find_member(*scanned->args_members, member.key), nullptr, false);
      if (!args.contains(member.key) || args.at(member.key) != own) return "args member differs: " + std::string(member.key);
    }
    for (const auto& [key, value] : args.items()) {
      if (!find_member(*scanned->args_members, key)) return "args member missing: " + key;
    }
  } else if (parsed.contains("args") && parsed.at("args").is_object() &&
             scanned->args->find('\\') == std::string_view::npos) {
    return "args of plain keys not scanned";
  }
  return {};
}

// The id reader's fault against the parser's: the server checks a message the scan does not take
// with the id reader before it parses it whole, and answers with that fault. It must find one
// exactly when the parser refuses the text, and word for word the parser's.
std::string fault_disagreement(const std::string& text) {
  std::string thrown;
  try {
    [[maybe_unused]] const Json parsed = Json::parse(text);
  } catch (const Json::exception& error) {
    thrown = error.what();
    thrown.erase(0, thrown.find("] ") + 2);
  }
  const MessageId found = find_message_id(text);
  if (found.fault != thrown) return "fault '" + found.fault + "', the parser's '" + thrown + "'";
  return {};
}

TEST(MessageScan, TakesNothingTheParserRefusesAndReadsMembersAsItDoes) {
  const std::vector<std::string> seeds = {
      R"({"id":1,"cmd":"rpc","args":{"cmd":"models_upsert","payload":{"model":{"a":[1,2.5e3,-0,true,null]}}}})",
      R"({"id":2,"cmd":"echo","window":"main_0","args":{"t":"\ud83d\ude00 \/ \b\f\n\r\t \\ \" \u0000","n":-1E-7}})",
      R"( { "id" : 3 , "cmd" : "echo" , "args" : { "a" : [ ] , "b" : { } , "a" : "x" } } )",
      R"({"id":4,"event":"x","payload":[{"k":"v"},[[]],"",0.0e+0]})",
      R"({"id":5,"args":{"a":1},"window":"w","cmd":"x","args":[7],"id":"6","cmd":{"c":"y"}})",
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
    const std::string fault_differs = fault_disagreement(text);
    ASSERT_TRUE(fault_differs.empty()) << fault_differs << "\n" << text;
    ++checked;
  }
  EXPECT_EQ(checked, 200000);
  // The seeds themselves are taken by the scan (the fast path is the one tried).
  for (const auto& seed : seeds) EXPECT_TRUE(scan_message(seed)) << seed;
  // An args object of more members than one pass gathers has them read again, all of them; one
  // with a key written with escapes past them goes on as a value.
  std::string many = R"({"id":1,"args":{)";
  for (int i = 0; i < 10000; ++i) many += "\"k" + std::to_string(i) + "\":[" + std::to_string(i) + "],";
  const std::string plain = many + R"("k0":"last"}})";
  EXPECT_EQ(disagreement(plain), "");
  const auto scanned = scan_message(plain);
  ASSERT_TRUE(scanned && scanned->args_members);
  EXPECT_EQ(scanned->args_members->size(), 10001u);
  EXPECT_EQ(find_member(*scanned->args_members, "k0"), R"("last")");
  const std::string escaped = many + R"("k\u0030":1}})";
  EXPECT_EQ(disagreement(escaped), "");
  ASSERT_TRUE(scan_message(escaped));
  EXPECT_FALSE(scan_message(escaped)->args_members);
}

// Bytes that are not UTF-8 reach the parser only in a binary message (the WebSocket layer checks
// a text message's): the id reader's fault for them is the parser's too.
TEST(MessageId, ItsFaultIsTheParsersForBytesThatAreNotUtf8) {
  const std::string texts[] = {
      "{\"id\":1,\"t\":\"\xff\"}",         "{\"id\":2,\"t\":\"\xC3\"}",     "{\"id\":3,\"t\":\"\xED\xA0\x80\"}",
      "{\"id\":4,\"\xC0\xAF\":1}",          "\xEF\xBB{\"id\":5}",             "{\"id\":6,\"t\":\"\xF4\x90\x80\x80\"}",
      "{\"id\":7,\"t\":\"\xE2\x82\xAC\"}",  "\xEF\xBB\xBF{\"id\":8}",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(fault_disagreement(text), "");
  }
  EXPECT_NE(find_message_id(texts[0]).fault.find("ill-formed UTF-8 byte"), std::string::npos);
  EXPECT_EQ(find_message_id(texts[0]).id, "1");
  EXPECT_EQ(find_message_id(texts[6]).fault, "");
}

// The scan keeps only the envelope's members: a 64 MB message of top-level keys costs it a small
// fixed amount on top of the message, whether it is taken or refused at its end.
TEST(MessageScan, AMessageOfManyMembersIsScannedInFixedMemory) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's heap does not pass through this program's operator new";
#endif
  constexpr std::size_t kMessageBytes = std::size_t{64} << 20;
  constexpr std::int64_t kSlack = std::int64_t{4} << 20;
  struct Case {
    const char* name;
    const char* end;
    bool taken;
  };
  const Case cases[] = {{"a call", R"("id":7,"cmd":"echo","args":{"a":1}})", true},
                        {"a fault after the keys", R"("t":"\udc00","id":7})", false},
                        {"a fault in args after its keys", nullptr, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::string text = k.end ? "{" : R"({"id":7,"args":{)";
    text.reserve(kMessageBytes + 64);
    heap_count::append_keys(text, kMessageBytes);
    text += k.end ? k.end : R"("t":1e400}})";
    bool taken = false;
    const std::int64_t peak = heap_count::peak_of([&] { taken = scan_message(text).has_value(); });
    EXPECT_EQ(taken, k.taken);
    EXPECT_LT(peak, kSlack) << "bytes held at the peak";
    std::printf("[ figures  ] scan of a %zu MB message of keys, %s: %.1f kB at the peak\n", text.size() >> 20,
                k.name, static_cast<double>(peak) / 1024);
  }
}

// A refused message is read for its id without keeping its members: a 64 MB message of top-level
// keys, its fault before or after them and its id after the fault, costs the reading a small fixed
// amount on top of the message, not a list of its members.
TEST(MessageId, ARefusedMessageIsReadForItsIdInFixedMemory) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's heap does not pass through this program's operator new";
#endif
  constexpr std::size_t kMessageBytes = std::size_t{64} << 20;
  constexpr std::int64_t kSlack = std::int64_t{4} << 20;
  struct Case {
    const char* name;
    bool fault_first;
  };
  const Case cases[] = {{"the fault before the keys", true}, {"the fault after the keys", false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::string text = "{";
    text.reserve(kMessageBytes + 64);
    if (k.fault_first) text += R"("t":"\udc00",)";
    heap_count::append_keys(text, kMessageBytes);
    if (!k.fault_first) text += R"("t":"\udc00",)";
    text += R"("id":7})";
    MessageId found;
    const std::int64_t peak = heap_count::peak_of([&] { found = find_message_id(text); });
    EXPECT_EQ(found.id, "7");
    EXPECT_NE(found.fault.find("surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF"), std::string::npos)
        << found.fault;
    EXPECT_LT(peak, kSlack) << "bytes held at the peak";
    std::printf("[ figures  ] id of a %zu MB refused message, %s: %.1f kB at the peak\n", text.size() >> 20,
                k.name, static_cast<double>(peak) / 1024);
  }
}

}  // namespace
}  // namespace quib::shell
