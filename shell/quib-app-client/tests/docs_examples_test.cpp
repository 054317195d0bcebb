// The examples of README.md and of the pages in docs/, run as a reader runs them: the ```sh
// blocks of a page, in order, pasted into one shell (variables and functions carry over) against
// one running copy, from a working directory of the page's own. A ```text block right after a
// ```sh block is what that block prints ("..." in it stands for any text). A local server stands
// in for the pages' https://example.com/ URLs, answering as the pages say those URLs answer, and
// for https://httpbin.org/post, which answers with the JSON body it read, as httpbin does.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "program_fixture.hpp"
#include "quib/codec/json.hpp"
#include "support/test_server.hpp"

namespace quib::app_client {
namespace {

namespace fs = std::filesystem;

struct Example {
  int line = 0;  // of the ```sh fence
  std::string script;
  std::optional<std::string> output;
};

// The ```sh blocks of `page` with the ```text blocks that follow them (blank lines between
// allowed).
std::vector<Example> examples(const std::string& page) {
  std::vector<std::string> lines;
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The body of the block whose fence is lines[at], and the line after its closing fence.
  auto block = [&](std::size_t at) {
    std::string body;
    std::size_t i = at + 1;
    for (; i < lines.size() && lines[i] != "```"; ++i) body += lines[i] + "\n";
    return std::pair{body, i + 1};
  };
  std::vector<Example> found;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != "```sh") continue;
    auto [script, next] = block(i);
    Example example{static_cast<int>(i + 1), std::move(script), std::nullopt};
    while (next < lines.size() && lines[next].empty()) ++next;
    if (next < lines.size() && lines[next] == "```text") {
      auto [output, after] = block(next);
      example.output = std::move(output);
      next = after;
    }
    found.push_back(std::move(example));
    i = next - 1;
  }
  return found;
}

// Whether `actual` is `expected` with each "..." standing for any text.
bool matches(std::string_view expected, std::string_view actual) {
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0;;) {
    auto dots = expected.find("...", at);
    pieces.push_back(expected.substr(at, dots == std::string_view::npos ? expected.npos : dots - at));
    if (dots == std::string_view::npos) break;
    at = dots + 3;
  }
  if (pieces.size() == 1) return expected == actual;
  if (!actual.starts_with(pieces.front()) || !actual.substr(pieces.front().size()).ends_with(pieces.back())) {
    return false;
  }
  std::size_t at = pieces.front().size();
  const std::size_t end = actual.size() - pieces.back().size();
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    auto found = actual.substr(0, end).find(pieces[i], at);
    if (found == std::string_view::npos) return false;
    at = found + pieces[i].size();
  }
  return true;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// What the pages say their example URLs answer.
constexpr std::string_view kExamplePage =
    "<!doctype html>\n<html>\n<head>\n    <title>Example Domain</title>\n</head>\n"
    "<body>\n<h1>Example Domain</h1>\n</body>\n</html>\n";
constexpr std::string_view kBooksJson =
    R"({"store": {"book": [{"title": "Sayings of the Century", "price": 8.95}, {"title": "Moby Dick", "price": 8.99}, {"title": "The Lord of the Rings", "price": 22.99}]}})";
constexpr std::string_view kBooksXml =
    "<?xml version=\"1.0\"?>\n<store>\n  <book lang=\"en\"><title>Sayings of the Century</title><price>8.95</price></book>\n"
    "  <book lang=\"en\"><title>Moby Dick</title><price>8.99</price></book>\n"
    "  <book lang=\"de\"><title>Der Herr der Ringe</title><price>22.99</price></book>\n</store>\n";

class DocsExamples : public test_support::ProgramFixture {
 protected:
  // Runs the examples of `page` (relative to the source tree) in order; a block that fails or
  // prints something else than its ```text block fails the test, naming its line.
  void run_page(const std::string& page, std::size_t at_least) {
    const std::string text = read_file(fs::path(QUIB_SOURCE_DIR) / page);
    const auto found = examples(text);
    EXPECT_GE(found.size(), at_least) << page;
    http::test_support::Server server([](const http::test_support::Request& request) {
      if (request.target == "/books.json") {
        return http::test_support::reply(std::string(kBooksJson), 200, {{"Content-Type", "application/json"}});
      }
      if (request.target == "/books.xml") {
        return http::test_support::reply(std::string(kBooksXml), 200, {{"Content-Type", "application/xml"}});
      }
      if (request.target == "/post" && request.method == "POST") {
        const codec::Json json = codec::Json::parse(request.body, nullptr, false);
        const codec::Json echoed = {{"data", request.body},
                                    {"headers", {{"Content-Type", request.header("Content-Type")}}},
                                    {"json", json.is_discarded() ? codec::Json() : json}};
        return http::test_support::reply(echoed.dump(2), 200, {{"Content-Type", "application/json"}});
      }
      return http::test_support::reply(std::string(kExamplePage), 200, {{"Content-Type", "text/html"}});
    });
    ASSERT_TRUE(start_app()) << read_file(dir_ / "app.out") << read_file(dir_ / "app.err");
    const fs::path work = dir_ / "work";
    fs::create_directories(work);
    // One shell for the page; each block's output in files of its own, and a mark once it has
    // run: `set -e` ends the shell at the first command that fails.
    std::string shell = "set -e\ncd '" + work.string() + "'\n";
    for (std::size_t i = 0; i < found.size(); ++i) {
      std::string script = found[i].script;
      replace_all(script, "build/shell/quib-app/quib", QUIB_PROGRAM);
      replace_all(script, "https://example.com/", server.url("/"));
      replace_all(script, "https://httpbin.org/", server.url("/"));
      const std::string name = (dir_ / ("block" + std::to_string(i))).string();
      shell += "{\n" + script + "} >'" + name + ".out' 2>'" + name + ".err'\ntouch '" + name + ".done'\n";
    }
    std::ofstream(dir_ / "page.sh") << shell;
    auto ran = run({(dir_ / "page.sh").string()}, {.program = "/bin/bash"});
    EXPECT_EQ(ran.code, 0) << ran.out << ran.err;
    for (std::size_t i = 0; i < found.size(); ++i) {
      const auto& example = found[i];
      SCOPED_TRACE(page + ":" + std::to_string(example.line));
      const fs::path name = dir_ / ("block" + std::to_string(i));
      const std::string out = read_file(name.string() + ".out");
      ASSERT_TRUE(fs::exists(name.string() + ".done"))
          << "the block failed:\n" << example.script << "\n" << out << read_file(name.string() + ".err");
      if (example.output) {
        EXPECT_TRUE(matches(*example.output, out)) << "expected:\n" << *example.output << "printed:\n" << out;
      }
    }
    EXPECT_EQ(stop_app(), 0);
  }
};

TEST(DocsExampleReading, BlocksTheirOutputsAndEllipses) {
  const auto found = examples("x\n```sh\na\nb\n```\n\n```text\nout\n```\n```sh\nc\n```\n```json\n{}\n```\n");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].line, 2);
  EXPECT_EQ(found[0].script, "a\nb\n");
  EXPECT_EQ(found[0].output, "out\n");
  EXPECT_EQ(found[1].script, "c\n");
  EXPECT_FALSE(found[1].output);
  struct Case {
    std::string_view expected, actual;
    bool match;
  };
  for (const auto& c : {Case{"a\n", "a\n", true}, Case{"a\n", "a\nb\n", false}, Case{"...\nb\n", "a\nb\n", true},
                        Case{"a...c\n", "abbc\n", true}, Case{"a...b...c", "abc", true}, Case{"a...b...c", "acb", false},
                        Case{"ab...bc", "abc", false}, Case{"...", "", true}}) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(matches(c.expected, c.actual), c.match) << c.actual;
  }
}

// The README's own lines, and docs/walkthrough.sh, which holds its first steps.
TEST_F(DocsExamples, TheReadmesExamplesPrintWhatItSays) {
  const fs::path source = QUIB_SOURCE_DIR;
  const std::string readme = read_file(source / "README.md");
  std::istringstream lines(read_file(source / "docs/walkthrough.sh"));
  int commands = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.starts_with('#')) continue;
    ++commands;
    EXPECT_NE(readme.find("\n" + line + "\n"), std::string::npos) << "README lacks: " << line;
  }
  EXPECT_GE(commands, 4);
  run_page("README.md", 4);
}

TEST_F(DocsExamples, TheTemplatePagesExamples) { run_page("docs/templates.md", 5); }
TEST_F(DocsExamples, ThePluginPagesExamples) { run_page("docs/plugins.md", 3); }
TEST_F(DocsExamples, TheFilterPagesExamples) { run_page("docs/filters.md", 3); }

}  // namespace
}  // namespace quib::app_client
