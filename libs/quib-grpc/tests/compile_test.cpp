// The compile road: the compiler's command line, its failures and time limit, its temporary
// file, and pools built from .proto files through the handle.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stop_token>
#include <thread>

#include "quib/grpc/compile.hpp"
#include "quib/grpc/handle.hpp"
#include "support/grpc_test_server.hpp"

namespace quib::grpc {
namespace {

using test_support::TempDir;
using test_support::test_protoc;

namespace fs = std::filesystem;

constexpr std::string_view kTwoServices = R"(syntax = "proto3";
package shop;
message Item { string id = 1; }
service Orders { rpc Place(Item) returns (Item); rpc Watch(Item) returns (stream Item); }
service Audit { rpc Log(stream Item) returns (Item); }
)";

// The temporary directory of this process, while the object lives.
class PrivateTemp {
 public:
  PrivateTemp() {
    if (const char* old = std::getenv("TMPDIR")) previous_ = old;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  ~PrivateTemp() {
    if (previous_) {
      ::setenv("TMPDIR", previous_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  std::size_t files() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()));
  }

 private:
  TempDir dir_;
  std::optional<std::string> previous_;
};

TEST(ProtocArguments, IncludeDirectoriesFromProtoRootsParentsAndDirectories) {
  TempDir dir;
  const auto rooted = dir.write("repo/proto/api/v1/service.proto", "");
  const auto rooted_too = dir.write("repo/proto/api/v2/other.proto", "");
  const auto loose = dir.write("loose/sub/thing.proto", "");
  fs::create_directories(dir.path() / "includes");
  const ProtocPaths paths{"/res/include", "/res/quibprotoc"};
  const auto args = protoc_arguments(
      paths, {rooted, rooted_too, loose, loose, dir.path() / "includes", dir.path() / "missing.proto"}, "/tmp/out.desc");

  const std::string root = fs::canonical(dir.path() / "repo/proto").string();
  const std::vector<std::string> expected = {
      "--include_imports", "--include_source_info", "-I", "/res/include", "-o", "/tmp/out.desc",
      "-I", root,
      "-I", (dir.path() / "loose/sub").string(),
      "-I", (dir.path() / "loose").string(),
      "-I", (dir.path() / "includes").string(),
      rooted.string(), rooted_too.string(), loose.string()};
  EXPECT_EQ(args, expected);
}

TEST(ProtocArguments, NamesThatLookLikeOptionsStayFileNames) {
  TempDir dir;
  dir.write("-I.proto", "");
  dir.write("@args.proto", "");
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  const auto args = protoc_arguments({"/inc", "/protoc"}, {"-I.proto", "@args.proto"}, "/out.desc");
  fs::current_path(previous);
  const std::vector<std::string> tail(args.end() - 4, args.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"-I", ".", "./-I.proto", "./@args.proto"}));
}

TEST(CompileProtoFiles, ListsServicesInDeclarationOrderAndRemovesItsFile) {
  TempDir dir;
  const auto file = dir.write("shop.proto", std::string(kTwoServices));
  const PrivateTemp temp;
  auto pool = compile_proto_files(test_protoc(), {file}, std::chrono::seconds(30));
  ASSERT_TRUE(pool) << pool.error().message();
  EXPECT_EQ(temp.files(), 0u);

  const auto services = pool->services();
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(services[0].name, "shop.Orders");
  EXPECT_EQ(services[1].name, "shop.Audit");
  ASSERT_EQ(services[0].methods.size(), 2u);
  EXPECT_EQ(services[0].methods[1].name, "Watch");
  EXPECT_FALSE(services[0].methods[1].client_streaming);
  EXPECT_TRUE(services[0].methods[1].server_streaming);
  EXPECT_TRUE(services[1].methods[0].client_streaming);
  EXPECT_EQ(services[0].methods[0].schema,
            "{\n  \"type\": \"object\",\n  \"properties\": {\n    \"id\": {\n      \"type\": \"string\"\n    }\n  }\n}");
}

TEST(CompileProtoFiles, FailuresCarryTheCompilersWordsAndLeaveNoFile) {
  TempDir dir;
  const auto broken = dir.write("broken.proto", "syntax = \"proto3\";\nmessage {\n");
  const PrivateTemp temp;
  auto pool = compile_proto_files(test_protoc(), {broken}, std::chrono::seconds(30));
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().kind(), ErrorKind::GenericError);
  EXPECT_TRUE(pool.error().message().starts_with("GRPC error: protoc failed with status 1: ")) << pool.error().message();
  EXPECT_NE(pool.error().message().find("broken.proto:2"), std::string::npos) << pool.error().message();
  EXPECT_EQ(temp.files(), 0u);

  // Only missing paths: the compiler runs without a file; its failure stays whole, and a sentence
  // of its own names the file.
  auto nothing = compile_proto_files(test_protoc(), {dir.path() / "absent.proto"}, std::chrono::seconds(30));
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(), "GRPC error: protoc failed with status 1: Missing input file. No file " +
                                           (dir.path() / "absent.proto").string() + " was found.");
  // Beside a file the compiler refuses, its words stay and the missing one is added.
  auto both = compile_proto_files(test_protoc(), {broken, dir.path() / "absent.proto"}, std::chrono::seconds(30));
  ASSERT_FALSE(both);
  EXPECT_TRUE(both.error().message().starts_with("GRPC error: protoc failed with status 1: ")) << both.error().message();
  EXPECT_NE(both.error().message().find("broken.proto:2"), std::string::npos) << both.error().message();
  EXPECT_TRUE(both.error().message().ends_with(". No file " + (dir.path() / "absent.proto").string() + " was found."))
      << both.error().message();

  auto no_program = compile_proto_files({test_protoc().include_dir, dir.path() / "no-such-protoc"}, {broken},
                                        std::chrono::seconds(30));
  ASSERT_FALSE(no_program);
  EXPECT_EQ(no_program.error().message(), "GRPC error: Failed to run protoc: No such file or directory");
}

TEST(CompileProtoFiles, ACompilerPastItsTimeIsStopped) {
  TempDir dir;
  // Stands in for a compiler that hangs, with a child of its own that must go with it.
  const auto program = dir.write("slow-protoc", "#!/bin/sh\nsleep 30 &\nsleep 30\n");
  fs::permissions(program, fs::perms::owner_all);
  const auto file = dir.write("shop.proto", std::string(kTwoServices));
  const PrivateTemp temp;
  const auto started = std::chrono::steady_clock::now();
  auto pool = compile_proto_files({test_protoc().include_dir, program}, {file}, std::chrono::milliseconds(300));
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().message(), "GRPC error: Failed to run protoc: it did not finish within 300 ms and was stopped");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(temp.files(), 0u);
}

// The caller's stop, while the compiler runs, kills it and its child: the build fails as
// cancelled, long before the compiler's own end, and nothing is cached.
TEST(CompileProtoFiles, AStopWhileTheCompilerRunsEndsTheBuildAsCancelled) {
  TempDir dir;
  const fs::path started = dir.path() / "started";
  ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
  const auto program = dir.write("slow-protoc", "#!/bin/sh\nsleep 30 &\necho > '" + started.string() + "'\nsleep 30\n");
  fs::permissions(program, fs::perms::owner_all);
  const auto file = dir.write("shop.proto", std::string(kTwoServices));
  GrpcHandle handle({test_protoc().include_dir, program});
  std::stop_source stopping;
  const PoolRequest request{"gr_1", "http://127.0.0.1:1", {file}, {}, 0, true, std::nullopt};
  std::thread stopper([&] {
    std::ifstream(started).get();  // the compiler has begun once it opens its end
    stopping.request_stop();
  });
  const auto begun = std::chrono::steady_clock::now();
  auto listed = handle.services(request, stopping.get_token());
  // Lets the stopper go if the compiler never opened its end.
  if (const int end = ::open(started.c_str(), O_WRONLY | O_NONBLOCK); end >= 0) ::close(end);
  stopper.join();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "GRPC error: Cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(20));
  EXPECT_FALSE(handle.get_pool("gr_1", request.uri, request.proto_files));
}

TEST(HandleCompileRoad, TheReflectionCommandPicksUpAnEditedFileWhileCallsKeepTheCachedPool) {
  TempDir dir;
  const auto file = dir.write("proto/shop.proto", std::string(kTwoServices));
  GrpcHandle handle(test_protoc());
  PoolRequest request{"gr_1", "http://127.0.0.1:1", {file}, {}, 0, true, std::nullopt};

  auto first = handle.services(request);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->size(), 2u);

  dir.write("proto/shop.proto", std::string(kTwoServices) + "service Extra { rpc Do(Item) returns (Item); }\n");
  // A call reuses the cached pool: no compiler run, the old listing.
  ASSERT_TRUE(handle.reflect(request));
  EXPECT_EQ(handle.get_pool("gr_1", request.uri, request.proto_files)->services().size(), 2u);
  // The reflection command rebuilds it.
  auto second = handle.services(request);
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_EQ(second->size(), 3u);
  EXPECT_EQ(second->back().name, "shop.Extra");

  // A rebuild that fails leaves no pool under the key.
  dir.write("proto/shop.proto", "syntax = \"proto3\";\nmessage {\n");
  ASSERT_FALSE(handle.services(request));
  EXPECT_FALSE(handle.get_pool("gr_1", request.uri, request.proto_files));
}

// The cache keeps the most recently used pools: past its bound the one looked up longest ago
// goes, and a call that needs it again builds it again.
TEST(HandleCompileRoad, ThePoolLeastRecentlyUsedLeavesTheCacheFirst) {
  TempDir dir;
  const auto file = dir.write("shop.proto", std::string(kTwoServices));
  Limits limits;
  limits.cached_pools = 2;
  GrpcHandle handle(test_protoc(), limits);
  const auto request = [&](std::string id) { return PoolRequest{std::move(id), "http://127.0.0.1:1", {file}, {}, 0, true, std::nullopt}; };
  const auto cached = [&](const std::string& id) { return handle.get_pool(id, "http://127.0.0.1:1", {file}).has_value(); };
  ASSERT_TRUE(handle.reflect(request("gr_1")));
  ASSERT_TRUE(handle.reflect(request("gr_2")));
  EXPECT_TRUE(cached("gr_1"));  // now used after gr_2
  ASSERT_TRUE(handle.reflect(request("gr_3")));
  EXPECT_FALSE(cached("gr_2"));
  EXPECT_TRUE(cached("gr_1"));
  EXPECT_TRUE(cached("gr_3"));
  auto again = handle.connect(request("gr_2"));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(cached("gr_2"));
  EXPECT_FALSE(cached("gr_1"));
}

TEST(HandleCompileRoad, AUrlThatDoesNotParseFailsTheConnectAfterThePoolIsCached) {
  TempDir dir;
  const auto file = dir.write("shop.proto", std::string(kTwoServices));
  GrpcHandle handle(test_protoc());
  PoolRequest request{"gr_2", "http://", {file}, {}, 0, true, std::nullopt};
  auto connection = handle.connect(request);
  ASSERT_FALSE(connection);
  EXPECT_TRUE(connection.error().message().starts_with("GRPC error: Failed to parse URL, ")) << connection.error().message();
  EXPECT_TRUE(handle.get_pool("gr_2", "http://", {file}));

  // With proto files the server is never asked: a closed port connects (lazily).
  request.uri = "http://127.0.0.1:1";
  auto lazy = handle.connect(request);
  ASSERT_TRUE(lazy) << lazy.error().message();
  EXPECT_FALSE(lazy->use_reflection());
  EXPECT_EQ(lazy->max_message_size(), std::numeric_limits<std::size_t>::max());
  auto method = lazy->method("shop.Orders", "Watch");
  ASSERT_TRUE(method);
  EXPECT_EQ(method->path, "/shop.Orders/Watch");
  EXPECT_EQ(method->input_type, "shop.Item");
  EXPECT_TRUE(method->server_streaming);
  EXPECT_EQ(lazy->method("shop.Nope", "Watch").error().message(), "GRPC error: Failed to find service");
  EXPECT_EQ(lazy->method("shop.Orders", "Nope").error().message(), "GRPC error: Failed to find method");
}

}  // namespace
}  // namespace quib::grpc
