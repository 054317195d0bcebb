// Source keys, content hashes and names: pure computations that never fail.
#include "quib/import/source_keys.hpp"

#include <openssl/evp.h>

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "quib/codec/text_writer.hpp"

namespace quib::import {
namespace {

// Computes the strings that identify and name imported records. A folder id is walked up to a path
// of names, and kind, path and name are hashed with MD5 into a source key, while a record's JSON
// is hashed with SHA-256 into a content hash with a version prefix. Other functions drop members
// that must not count in a comparison, map ids and find names not yet taken. No state is kept
// between calls, so each result depends on the arguments alone.
std::string hex_digest(std::string_view bytes, const EVP_MD* kind) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, kind, nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0xf];
  }
  return text;
}

// Looks at parentModel alone; normalize_for_compare tests "model" as well, content_hash does not.
bool is_folder_environment_form(const codec::Json& value) {
  if (!value.is_object()) return false;
  const auto parent = value.find("parentModel");
  return parent != value.end() && parent->is_string() && parent->get_ref<const std::string&>() == "folder";
}

// The number in "Name (7)": an optional "+" and decimal digits that fit 32 bits, as the
// counters were always parsed.
std::optional<std::uint64_t> parse_counter(std::string_view text) {
  // std::from_chars accepts no leading plus, so one is dropped here; "++7" still fails.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t number = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  // A number such as 4294967296 sets ec, and trailing text as in "7a" leaves end short of the
  // text's end.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

}  // namespace

std::vector<std::string> folder_name_path(const FolderTable& folders,
                                          const std::optional<std::string>& folder_id) {
  std::vector<std::string> names;
  std::set<std::string, std::less<>> visited;
  std::optional<std::string> current = folder_id;
  while (current) {
    // A parent chain that loops ends at the first repeated id instead of running forever. An id
    // missing from the table also ends the walk, and the names found so far are kept.
    if (!visited.insert(*current).second) break;
    const auto found = folders.find(*current);
    if (found == folders.end()) break;
    names.push_back(found->second.first);
    current = found->second.second;
  }
  // Names were gathered from the folder upwards, so C inside B inside A is collected as C, B, A
  // and returned as A, B, C.
  return {names.rbegin(), names.rend()};
}

std::string fallback_source_key(std::string_view kind, const std::vector<std::string>& path,
                                std::string_view name) {
  // The control characters keep the parts apart, so the path A, B does not hash like a single
  // folder AB.
  const std::string text =
      fmt::format("{}\x1f{}\x1f{}", kind, fmt::join(path, "\x1e"), name);
  return "fb:" + hex_digest(text, EVP_md5());
}

std::pair<std::string, std::string> request_fallback_source_keys(
    std::string_view kind, const std::vector<std::string>& path, std::string_view name,
    std::string_view descriptor) {
  // An unnamed request is labelled by its descriptor, so its second key holds the descriptor
  // twice. For named requests the second key tells apart those that share kind, path and name.
  const std::string_view label = name.empty() ? descriptor : name;
  return {fallback_source_key(kind, path, label),
          fallback_source_key(kind, path, fmt::format("{}\x1f{}", label, descriptor))};
}

codec::Json normalize_for_compare(codec::Json value) {
  if (!value.is_object()) return value;
  const auto model = value.find("model");
  // Must run before the loop below, which erases "model".
  if (model != value.end() && model->is_string() &&
      model->get_ref<const std::string&>() == "environment" && is_folder_environment_form(value)) {
    value.erase("name");
  }
  for (const char* member : {"model", "workspaceId", "createdAt", "updatedAt", "base", "sortPriority"}) {
    value.erase(member);
  }
  return value;
}

codec::Json canonical_json(const codec::Json& value) {
  // The value tree orders every object's members by ascending bytes already.
  return value;
}

std::string content_hash(const codec::Json& value) {
  const std::string text = codec::to_json_text(canonical_json(value));
  // The prefix is chosen from parentModel, so the value must still hold that member when it is
  // hashed.
  return (is_folder_environment_form(value) ? "v2:" : "v1:") + hex_digest(text, EVP_sha256());
}

std::string rewrite_id(const std::map<std::string, std::string, std::less<>>& ids, std::string_view id) {
  const auto found = ids.find(id);
  return found == ids.end() ? std::string(id) : found->second;
}

std::string unique_name(std::string_view name, const Names& taken) {
  if (name.empty() || !taken.contains(name)) return std::string(name);
  std::string_view base = name;
  // 64 bits: a counter taken from a name may be the largest 32-bit number.
  std::uint64_t n = 2;
  const auto open = name.rfind(" (");
  if (open != std::string_view::npos && name.ends_with(')') && open + 2 < name.size()) {
    const auto counter = parse_counter(name.substr(open + 2, name.size() - 1 - (open + 2)));
    // The counter is continued only when the bare name is taken too. With "Job" and "Job (7)"
    // taken, "Job (7)" becomes "Job (8)"; with just "Job (7)" taken it becomes "Job (7) (2)".
    if (counter && taken.contains(name.substr(0, open))) {
      base = name.substr(0, open);
      n = *counter + 1;
    }
  }
  while (true) {
    std::string candidate = fmt::format("{} ({})", base, n);
    if (!taken.contains(candidate)) return candidate;
    ++n;
  }
}

std::string join_names(const Names& names) {
  std::vector<std::string_view> list(names.begin(), names.end());
  switch (list.size()) {
    case 0: return "";
    case 1: return std::string(list[0]);
    case 2: return fmt::format("{} and {}", list[0], list[1]);
    default: break;
  }
  const std::string_view last = list.back();
  list.pop_back();
  return fmt::format("{}, and {}", fmt::join(list, ", "), last);
}

}  // namespace quib::import
