// YAML text to the value tree through yaml-cpp's event parser (its only user: yaml-cpp's headers
// stay in this file). The parser tells a plain scalar from a quoted or block one by its
// non-specific tag ("?" or "!"), so only plain scalars are resolved, by the YAML 1.2 core schema,
// and never by YAML 1.1's wider rules. A sync file can come from a repository, so it is outside
// input: nesting is bounded and aliases may copy only a small number of nodes, which stops a
// document of nested aliases from growing without end. Merge keys ("<<") are plain keys.
#include <algorithm>
#include <istream>
#include <optional>
#include <map>
#include <streambuf>
#include <string>
#include <string_view>
#include <unordered_set>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "resolve.hpp"
#include "value_tree.hpp"

namespace quib::sync::detail {

namespace {

// Nodes that aliases may copy into one document, all aliases together.
constexpr std::size_t kAliasNodeBudget = 10000;

struct YamlFailure {
  std::string message;
  YAML::Mark mark;
};

std::string at_mark(std::string message, const YAML::Mark& mark) {
  if (mark.line < 0) return message;
  return message + " at line " + std::to_string(mark.line + 1) + " column " +
         std::to_string(mark.column + 1);
}

std::size_t count_nodes(const Node& n) {
  std::size_t total = 1;
  for (const auto& item : n.items) total += count_nodes(item);
  for (const auto& entry : n.entries) total += count_nodes(entry.key) + count_nodes(entry.value);
  return total;
}

// Counts nested lists and mappings, in the measure of kMaxNesting: a scalar is 0, [[1]] is 2, and
// a tag around a node adds nothing.
int depth_of(const Node& n) {
  int deepest = 0;
  for (const auto& item : n.items) deepest = std::max(deepest, depth_of(item));
  for (const auto& entry : n.entries) deepest = std::max(deepest, depth_of(entry.value));
  const bool container = n.kind == Node::Kind::Seq || n.kind == Node::Kind::Map;
  return deepest + (container ? 1 : 0);
}

// Kinds must agree, so the keys 1, 1.0 and "1" differ. Float keys compare by value, which lets
// .nan occur twice.
bool same_key(const Node& a, const Node& b) {
  const Node& x = a.untagged();
  const Node& y = b.untagged();
  if (x.kind != y.kind) return false;
  switch (x.kind) {
    case Node::Kind::Null: return true;
    case Node::Kind::Bool: return x.boolean == y.boolean;
    case Node::Kind::Int: return x.integer == y.integer;
    case Node::Kind::UInt: return x.uinteger == y.uinteger;
    case Node::Kind::Float: return x.number == y.number;
    case Node::Kind::String: return x.text == y.text;
    default: return false;  // collections as keys are never the same key here
  }
}

// Turns parser events into one tree. A scalar or alias is finished at once; a list or mapping
// waits on stack_ from its start event until its end event. finish hands a completed node to the
// innermost open container, or makes it the root when none is open. The counters run for the
// object's whole life, so each text needs a new builder.
class TreeBuilder final : public YAML::EventHandler {
 public:
  std::optional<Node> root;

  void OnDocumentStart(const YAML::Mark& mark) override {
    if (++documents_ > 1) throw YamlFailure{"more than one document", mark};
  }
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    finish(Node::null(), anchor, mark);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto found = anchors_.find(anchor);
    // Anchors are recorded when their node is finished, so &a [*a] fails here instead of building
    // a tree that contains itself.
    if (found == anchors_.end()) throw YamlFailure{"alias to a node that is not complete", mark};
    const auto& [node, size, depth] = found->second;
    // Charged before the copy is made. An anchored tree of 10 nodes can be used 1000 times, and
    // the next alias fails. Nodes that came from earlier aliases count in size, so nested aliases
    // pay for their full expansion.
    alias_nodes_ += size;
    if (alias_nodes_ > kAliasNodeBudget) {
      throw YamlFailure{"aliases copy more than " + std::to_string(kAliasNodeBudget) + " nodes",
                        mark};
    }
    // The copy brings its own levels: with 100 containers open, a depth of 27 passes and 28 fails.
    if (static_cast<int>(stack_.size()) + depth > kMaxNesting) {
      throw YamlFailure{"nested deeper than " + std::to_string(kMaxNesting) + " levels", mark};
    }
    finish(Node(node), 0, mark);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    finish(scalar(tag, value, mark), anchor, mark);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(Node::seq(), tag, anchor, mark);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(Node::map(), tag, anchor, mark);
  }
  void OnMapEnd() override { close(); }

 private:
  // A container under construction. Its end event carries no arguments, so tag, anchor and mark
  // are kept from the start event.
  struct Open {
    Node node;
    std::string tag;
    YAML::anchor_t anchor = 0;
    YAML::Mark mark;
    std::optional<Node> key;  // a mapping's key waiting for its value
    std::unordered_set<std::string> text_keys;
  };
  struct Anchored {
    Node node;
    std::size_t size = 0;
    int depth = 0;
  };

  static bool standard(std::string_view tag, std::string_view name) {
    // 18 is the length of the prefix just tested, so substr cannot start past the end:
    // "tag:yaml.org,2002:int" leaves "int".
    return tag.starts_with("tag:yaml.org,2002:") && tag.substr(18) == name;
  }

  static Node wrap(Node inner, const std::string& tag) {
    Node tagged;
    tagged.kind = Node::Kind::Tagged;
    tagged.text = tag;
    tagged.items.push_back(std::move(inner));
    return tagged;
  }

  static Node scalar(const std::string& tag, const std::string& value, const YAML::Mark& mark) {
    if (tag == "?") return resolve_plain(value);
    if (tag == "!" || standard(tag, "str")) return Node::of_string(value);
    // From here on the content decides even when it was quoted, so !!int "5" is the integer 5.
    Node resolved = resolve_plain(value);
    const auto mismatch = [&](std::string_view name) {
      return YamlFailure{"the scalar `" + value + "` is not a " + std::string(name), mark};
    };
    if (standard(tag, "null")) {
      if (resolved.kind != Node::Kind::Null) throw mismatch("null");
      return resolved;
    }
    if (standard(tag, "bool")) {
      if (resolved.kind != Node::Kind::Bool) throw mismatch("boolean");
      return resolved;
    }
    if (standard(tag, "int")) {
      if (resolved.kind != Node::Kind::Int && resolved.kind != Node::Kind::UInt) {
        throw mismatch("integer");
      }
      return resolved;
    }
    if (standard(tag, "float")) {
      if (resolved.kind == Node::Kind::Int) return Node::of_float(static_cast<double>(resolved.integer));
      if (resolved.kind != Node::Kind::Float) throw mismatch("floating point number");
      return resolved;
    }
    // A tag not handled above is kept around the value: !x 5 becomes a Tagged node with the text
    // "!x" holding the integer 5.
    return wrap(std::move(resolved), tag);
  }

  void open(Node node, const std::string& tag, YAML::anchor_t anchor, const YAML::Mark& mark) {
    // The check comes before the push, so the 127th level still opens and the 128th fails.
    if (static_cast<int>(stack_.size()) >= kMaxNesting) {
      throw YamlFailure{"nested deeper than " + std::to_string(kMaxNesting) + " levels", mark};
    }
    stack_.push_back(Open{std::move(node), tag, anchor, mark, std::nullopt, {}});
  }

  void close() {
    Open done = std::move(stack_.back());
    stack_.pop_back();
    Node node = std::move(done.node);
    if (!done.tag.empty() && done.tag != "?" && done.tag != "!" && !standard(done.tag, "seq") &&
        !standard(done.tag, "map")) {
      // The tag is wrapped around the container after it is filled, because finish chooses where a
      // child goes by the kind Seq, which Tagged would hide.
      node = wrap(std::move(node), done.tag);
    }
    finish(std::move(node), done.anchor, done.mark);
  }

  void finish(Node node, YAML::anchor_t anchor, const YAML::Mark& mark) {
    if (anchor != 0) {
      const std::size_t size = count_nodes(node);
      anchors_[anchor] = Anchored{node, size, depth_of(node)};
    }
    if (stack_.empty()) {
      root = std::move(node);
      return;
    }
    Open& parent = stack_.back();
    if (parent.node.kind == Node::Kind::Seq) {
      parent.node.items.push_back(std::move(node));
      return;
    }
    if (!parent.key) {
      parent.key = std::move(node);
      return;
    }
    const Node& key = parent.key->untagged();
    bool repeated = false;
    // Text keys are looked up in a set, which spares a large mapping a scan for each key; other
    // kinds are compared with every entry. Tags are looked through, so !x a repeats a.
    if (key.kind == Node::Kind::String) {
      repeated = !parent.text_keys.insert(key.text).second;
    } else {
      for (const auto& entry : parent.node.entries) repeated = repeated || same_key(entry.key, key);
    }
    if (repeated) {
      const std::string shown = key.kind == Node::Kind::String ? key.text : describe(key);
      // The check runs when the pair is complete, so the mark is the value's: in {a: 1, a: 2} it
      // points at the 2.
      throw YamlFailure{"duplicate key `" + shown + "`", mark};
    }
    parent.node.entries.push_back(NodeEntry{std::move(*parent.key), std::move(node)});
    // Moving out of the optional leaves it engaged; without the reset the next key would be taken
    // for a value.
    parent.key.reset();
  }

  std::vector<Open> stack_;
  std::map<YAML::anchor_t, Anchored> anchors_;
  std::size_t alias_nodes_ = 0;
  int documents_ = 0;
};

// The parser reads from a stream; this one reads the caller's bytes in place.
class ViewBuffer : public std::streambuf {
 public:
  // The const_cast serves setg's signature; the buffer has a get area and no put area, so nothing
  // is written through these pointers. The text must outlive the buffer.
  explicit ViewBuffer(std::string_view text) {
    char* begin = const_cast<char*>(text.data());
    setg(begin, begin, begin + text.size());
  }
};

}  // namespace

std::expected<Node, std::string> node_from_yaml_text(std::string_view text) {
  ViewBuffer buffer(text);
  std::istream stream(&buffer);
  TreeBuilder builder;
  try {
    YAML::Parser parser(stream);
    if (!parser.HandleNextDocument(builder)) return std::unexpected("no YAML document");
    // A second document fails inside the builder as soon as it starts.
    while (parser.HandleNextDocument(builder)) {
    }
  } catch (const YamlFailure& failure) {
    return std::unexpected(at_mark(failure.message, failure.mark));
  } catch (const YAML::Exception& e) {
    // YAML::Exception is also a std::exception, so its handler has to come first. msg is the text
    // without a position, which at_mark adds in the same form as for the builder's own failures.
    return std::unexpected(at_mark(e.msg, e.mark));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!builder.root) return std::unexpected("no YAML document");
  return std::move(*builder.root);
}

}  // namespace quib::sync::detail
