// The import commands' shell-free pieces: reading sources from paths, the cURL request, and the
// texts of their failures.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "quib/commands/import_export.hpp"

namespace quib::commands {
namespace {

namespace fs = std::filesystem;

// Gives each test a new directory of its own under the system's temporary directory and removes it
// with its contents afterwards.
class ImportSources : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string,
    // and it holds the real directory name after the call.
    std::string pattern = (fs::temp_directory_path() / "quib-import-src-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ImportSources, FilesAreReadUpToTheCapAndDirectoriesByPath) {
  const fs::path exact = dir_ / "exact.bin";
  { std::ofstream(exact) << ""; }
  // Resizing extends the empty file with zero bytes to 64 MiB, 67108864 bytes, without writing
  // them out here. The limit is inclusive: this size is read, and one byte more is refused.
  fs::resize_file(exact, 64u << 20);
  auto read = read_import_source(exact.string());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->content.size(), 64u << 20);
  fs::resize_file(exact, (64u << 20) + 1);
  EXPECT_EQ(read_import_source(exact.string()).error(),
            "Unable to read import source " + exact.string() + ": Import file exceeds the 64 MiB limit");

  // The byte 0xff cannot occur in UTF-8, so neither this name nor the content written below is
  // valid text.
  const fs::path binary = dir_ / "b\xff.dat";
  std::ofstream(binary, std::ios::binary) << "\xff\xfe" << "ok";
  read = read_import_source((dir_ / "." / binary.filename()).string());
  ASSERT_TRUE(read) << read.error();
  // Content that is not UTF-8 leaves the text empty and travels as base64 in the source. The bytes
  // ff fe 6f 6b encode to //5vaw==.
  EXPECT_EQ(read->content, "");
  const auto& file = std::get<plugins::ImportFileSourceFile>(*read->source);
  EXPECT_EQ(file.name, "input");  // a name that is not UTF-8
  EXPECT_EQ(file.base64, "//5vaw==");

  read = read_import_source(dir_.string() + "/");
  ASSERT_TRUE(read);
  // The directory is reported by its canonical path, so the trailing slash is gone and symbolic
  // links are resolved.
  EXPECT_EQ(std::get<plugins::ImportFileSourceDirectory>(*read->source).path, fs::canonical(dir_).string());
  EXPECT_EQ(read_import_source("missing.json").error(),
            "Unable to read import source missing.json: No such file or directory");
}

TEST(ImportCommands, ACurlCommandBecomesTheFirstRequestOfTheReply) {
  plugins::ImportResponse reply;
  reply.importer = "@quib/importer-curl";
  reply.resources.workspaces.emplace_back().id = "wk_theirs";
  // Two requests show that the first one is taken. Its id is cleared and its workspace replaced by
  // the caller's, while the folder id stays as the importer gave it.
  for (const char* url : {"https://one.test", "https://two.test"}) {
    models::HttpRequest request;
    request.id = "rq_theirs";
    request.workspace_id = "wk_theirs";
    request.folder_id = "fl_theirs";
    request.url = url;
    reply.resources.http_requests.push_back(request);
  }
  auto request = curl_request_from_response(reply, "wk_mine");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->id, "");
  EXPECT_EQ(request->workspace_id, "wk_mine");
  EXPECT_EQ(request->folder_id, "fl_theirs");
  EXPECT_EQ(request->url, "https://one.test");
  reply.resources.http_requests.clear();
  // A gRPC request does not count as a result, so the reply is treated as having no curl command.
  reply.resources.grpc_requests.emplace_back();
  EXPECT_EQ(curl_request_from_response(reply, "wk").error(), "No curl command found");

  // The reply is moved from here, so this must stay after the checks that read it.
  const auto input = import_source_input(std::move(reply), {"/a", "a"});
  EXPECT_EQ(input.importer, "@quib/importer-curl");
  EXPECT_EQ(input.resources.grpc_requests.size(), 1u);
  // Detection replaces this one plugin message with a short text and passes others on with their
  // prefix; the import failure below keeps the message and adds the formats that can be read.
  EXPECT_EQ(detect_failure(plugins::Error::plugin("No importers found for this input")), "Not a supported format");
  EXPECT_EQ(detect_failure(plugins::Error::plugin("bad yaml")), "Plugin error: bad yaml");
  EXPECT_EQ(import_failure("/a.txt", plugins::Error::plugin("No importers found for this input")),
            "Unable to import /a.txt: Plugin error: No importers found for this input. The formats read are a Quib "
            "export and a curl command line, and those of importer plugins installed");
}

}  // namespace
}  // namespace quib::commands
