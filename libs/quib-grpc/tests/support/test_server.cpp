// The gRPC server the tests talk to, a program of its own on 127.0.0.1: the echo services and
// one kind of reflection. Our own v1 reflection service serves the program's compiled-in files;
// the v1alpha one is the gRPC library's, which serves every server of a program that links it,
// so it is a second program (quib_grpc_test_server_v1alpha). It writes "PORT <n>" on its
// standard output once it listens and stops when its standard input closes.
//
//   quib_grpc_test_server [--reflection v1|none] [--tls CERT KEY] [--omit-imports]
//                         [--cycle] [--chain N] [--require KEY=VALUE]... [--broken]
//                         [--stall-symbol NAME]
//
// --omit-imports answers each file without its imports, so a client must fetch them by name.
// --broken serves quib.test.Broken, whose answers decode as no message.
// --stall-symbol holds each reflection request for the file of NAME unanswered until the client
// cancels it (at most 30 s); "held" on standard input answers "HELD n", the requests held now.
// --cycle adds a service whose file imports itself; --chain N one whose file starts a chain of N
// imports (served one at a time). --require refuses reflection requests without that metadata.
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "grpctest/broken.pb.h"
#include "grpctest/extra.pb.h"
#include "grpctest/echo.grpc.pb.h"

// True in the program that serves v1alpha reflection (test_server_v1alpha.cpp).
bool use_v1alpha_reflection();

namespace {

namespace pb = google::protobuf;
namespace v1 = grpc::reflection::v1;

struct Options {
  std::string reflection = "v1";
  std::string cert_file, key_file;
  bool omit_imports = false;
  bool cycle = false;
  bool broken = false;
  int chain = 0;
  int port = 0;  // 0: a free one
  std::multimap<std::string, std::string> required;
  std::string stall_symbol;
};

// Behaviours picked by the request: the text "fail" fails the call; tags add metadata, hold a
// stream open until the client cancels, end it early, or ("order") answer with a quib.extra.Order
// in `extra`, a type the request never named.
bool tagged(const quib::test::EchoRequest& request, const std::string& tag) {
  for (const auto& t : request.tags()) {
    if (t == tag) return true;
  }
  return false;
}

// The Echo calls running now, each counted from the start of its handler to its end.
std::atomic<int> open_calls{0};
// The Count replies whose write completed: past what the client's flow control lets through, a
// write waits, so this shows how much a client that stopped reading has taken in.
std::atomic<std::int64_t> count_written{0};
// The reflection requests --stall-symbol holds now.
std::atomic<int> held_reflections{0};
struct OpenCall {
  OpenCall() { ++open_calls; }
  ~OpenCall() { --open_calls; }
  OpenCall(const OpenCall&) = delete;
  OpenCall& operator=(const OpenCall&) = delete;
};

// Holds a call until the client cancels it, at most 30 s.
void hold_until_cancelled(grpc::ServerContext* context) {
  for (int i = 0; i < 3000 && !context->IsCancelled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The reply's `extra`: the request's, or an order when the request is tagged so.
void set_extra(const quib::test::EchoRequest& request, quib::test::EchoReply& reply) {
  if (!tagged(request, "order")) {
    *reply.mutable_extra() = request.extra();
    return;
  }
  quib::extra::Order order;
  order.set_id("o-1");
  order.set_total(7);
  reply.mutable_extra()->PackFrom(order);
}

class EchoService final : public quib::test::Echo::Service {
  grpc::Status Say(grpc::ServerContext* context, const quib::test::EchoRequest* request,
                   quib::test::EchoReply* reply) override {
    const OpenCall open;
    if (tagged(*request, "metadata")) {
      context->AddInitialMetadata("x-header", "h");
      context->AddTrailingMetadata("x-trailer", "t");
      context->AddTrailingMetadata("x-data-bin", std::string("hi\n\xff", 4));
    }
    if (tagged(*request, "hold")) hold_until_cancelled(context);
    if (tagged(*request, "peer")) {
      // The client's end of the connection the call came on, in the text.
      reply->set_text(context->peer());
      return grpc::Status::OK;
    }
    if (tagged(*request, "agent")) {
      // The user agent the call came with, in the text.
      const auto agent = context->client_metadata().find("user-agent");
      if (agent != context->client_metadata().end()) reply->set_text(std::string(agent->second.data(), agent->second.size()));
      return grpc::Status::OK;
    }
    if (request->text() == "fail") {
      context->AddTrailingMetadata("x-reason", "said");
      return {grpc::StatusCode::NOT_FOUND, "no such echo"};
    }
    reply->set_text(request->text());
    reply->set_big(request->big());
    reply->set_ratio(request->ratio());
    set_extra(*request, *reply);
    return grpc::Status::OK;
  }
  grpc::Status Count(grpc::ServerContext* context, const quib::test::EchoRequest* request,
                     grpc::ServerWriter<quib::test::EchoReply>* writer) override {
    const OpenCall open;
    context->AddInitialMetadata("x-count", std::to_string(request->big()));
    context->AddTrailingMetadata("x-counted", "yes");
    for (std::int64_t i = 0; i < request->big(); ++i) {
      quib::test::EchoReply reply;
      // "small-first": the first reply carries no text, the others the request's.
      if (i > 0 || !tagged(*request, "small-first")) reply.set_text(request->text());
      reply.set_big(i);
      set_extra(*request, reply);
      if (!writer->Write(reply)) break;
      ++count_written;
    }
    if (tagged(*request, "hold")) hold_until_cancelled(context);
    // A stream that goes on until the client cancels it, at most 30 s: a message every 2 ms.
    for (int i = 0; tagged(*request, "tick") && i < 15000 && !context->IsCancelled(); ++i) {
      quib::test::EchoReply reply;
      reply.set_big(i);
      if (!writer->Write(reply)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (request->text() == "fail") return {grpc::StatusCode::ABORTED, "stream broke"};
    return grpc::Status::OK;
  }
  grpc::Status Gather(grpc::ServerContext* context, grpc::ServerReader<quib::test::EchoRequest>* reader,
                      quib::test::EchoReply* reply) override {
    const OpenCall open;
    quib::test::EchoRequest request;
    std::string text;
    while (reader->Read(&request)) {
      if (request.text() == "fail") {
        context->AddTrailingMetadata("x-reason", "gathered");
        return {grpc::StatusCode::NOT_FOUND, "no such echo"};
      }
      text += request.text();
      // Answers at once, without waiting for the rest of the client stream.
      if (tagged(request, "early")) break;
    }
    reply->set_text(text);
    return grpc::Status::OK;
  }
  grpc::Status Chat(grpc::ServerContext*,
                    grpc::ServerReaderWriter<quib::test::EchoReply, quib::test::EchoRequest>* stream) override {
    const OpenCall open;
    quib::test::EchoRequest request;
    while (stream->Read(&request)) {
      quib::test::EchoReply reply;
      reply.set_text(request.text());
      set_extra(request, reply);
      stream->Write(reply);
      // Ends the call while the client may still be sending.
      if (request.text() == "bye") break;
    }
    return grpc::Status::OK;
  }
};

// With --broken, the methods no service serves (quib.test.Broken's): the request is read, and the answer is one
// message of bytes that decode as no message (a field key left unfinished), then status OK.
class Garbage final : public grpc::ServerGenericBidiReactor {
 public:
  Garbage() { StartRead(&request_); }
  void OnReadDone(bool) override {
    grpc::Slice slice(std::string("\xff\xff\xff"));
    reply_ = grpc::ByteBuffer(&slice, 1);
    StartWrite(&reply_);
  }
  void OnWriteDone(bool) override { Finish(grpc::Status::OK); }
  void OnDone() override { delete this; }

 private:
  grpc::ByteBuffer request_;
  grpc::ByteBuffer reply_;
};

class GarbageService final : public grpc::CallbackGenericService {
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override { return new Garbage; }
};

class HealthService final : public quib::test::Health::Service {
  grpc::Status Ping(grpc::ServerContext*, const google::protobuf::Empty*, google::protobuf::Empty*) override {
    return grpc::Status::OK;
  }
};

// Files that exist only in answers: a file that imports itself, and a chain of imports.
std::map<std::string, pb::FileDescriptorProto> made_up_files(const Options& options) {
  std::map<std::string, pb::FileDescriptorProto> files;
  if (options.cycle) {
    pb::FileDescriptorProto file;
    file.set_name("quib/cycle/loop.proto");
    file.set_package("quib.cycle");
    file.set_syntax("proto3");
    file.add_dependency("quib/cycle/loop.proto");
    file.add_service()->set_name("Loop");
    files.emplace(file.name(), file);
  }
  for (int i = 0; i < options.chain; ++i) {
    pb::FileDescriptorProto file;
    file.set_name("quib/chain/link" + std::to_string(i) + ".proto");
    file.set_package("quib.chain");
    file.set_syntax("proto3");
    if (i + 1 < options.chain) file.add_dependency("quib/chain/link" + std::to_string(i + 1) + ".proto");
    if (i == 0) file.add_service()->set_name("Top");
    files.emplace(file.name(), file);
  }
  return files;
}

class ReflectionV1 final : public v1::ServerReflection::Service {
 public:
  ReflectionV1(Options options, std::vector<std::string> services)
      : options_(std::move(options)), services_(std::move(services)), made_up_(made_up_files(options_)) {
    if (options_.cycle) services_.push_back("quib.cycle.Loop");
    if (options_.chain > 0) services_.push_back("quib.chain.Top");
    if (options_.broken) services_.push_back("quib.test.Broken");
  }

  grpc::Status ServerReflectionInfo(
      grpc::ServerContext* context,
      grpc::ServerReaderWriter<v1::ServerReflectionResponse, v1::ServerReflectionRequest>* stream) override {
    for (const auto& [key, value] : options_.required) {
      const auto& received = context->client_metadata();
      bool found = false;
      for (auto [it, end] = received.equal_range(key); it != end; ++it) {
        found = found || std::string(it->second.data(), it->second.size()) == value;
      }
      if (!found) return {grpc::StatusCode::UNAUTHENTICATED, "missing " + key};
    }
    v1::ServerReflectionRequest request;
    while (stream->Read(&request)) {
      if (!options_.stall_symbol.empty() && request.file_containing_symbol() == options_.stall_symbol) {
        ++held_reflections;
        hold_until_cancelled(context);
        --held_reflections;
        return {grpc::StatusCode::CANCELLED, "held"};
      }
      v1::ServerReflectionResponse response;
      *response.mutable_original_request() = request;
      answer(request, response);
      stream->Write(response);
    }
    return grpc::Status::OK;
  }

 private:
  void answer(const v1::ServerReflectionRequest& request, v1::ServerReflectionResponse& response) {
    switch (request.message_request_case()) {
      case v1::ServerReflectionRequest::kListServices:
        for (const auto& name : services_) response.mutable_list_services_response()->add_service()->set_name(name);
        return;
      case v1::ServerReflectionRequest::kFileContainingSymbol: {
        const std::string& symbol = request.file_containing_symbol();
        if (symbol == "quib.cycle.Loop" && options_.cycle) return made_up(response, "quib/cycle/loop.proto");
        if (symbol == "quib.chain.Top" && options_.chain > 0) return made_up(response, "quib/chain/link0.proto");
        const pb::FileDescriptor* file = pb::DescriptorPool::generated_pool()->FindFileContainingSymbol(symbol);
        if (file == nullptr) return not_found(response, "Symbol not found: " + symbol);
        return serve(response, file);
      }
      case v1::ServerReflectionRequest::kFileByFilename: {
        const std::string& name = request.file_by_filename();
        if (made_up_.contains(name)) return made_up(response, name);
        const pb::FileDescriptor* file = pb::DescriptorPool::generated_pool()->FindFileByName(name);
        if (file == nullptr) return not_found(response, "File not found: " + name);
        return serve(response, file);
      }
      default: break;
    }
    not_found(response, "request not supported");
  }

  static void not_found(v1::ServerReflectionResponse& response, const std::string& message) {
    response.mutable_error_response()->set_error_code(static_cast<int>(grpc::StatusCode::NOT_FOUND));
    response.mutable_error_response()->set_error_message(message);
  }

  void made_up(v1::ServerReflectionResponse& response, const std::string& name) {
    response.mutable_file_descriptor_response()->add_file_descriptor_proto(made_up_.at(name).SerializeAsString());
  }

  // The file and, unless told otherwise, everything it imports.
  void serve(v1::ServerReflectionResponse& response, const pb::FileDescriptor* file) {
    std::set<std::string> sent;
    std::vector<const pb::FileDescriptor*> pending{file};
    while (!pending.empty()) {
      const pb::FileDescriptor* next = pending.back();
      pending.pop_back();
      if (!sent.insert(next->name()).second) continue;
      pb::FileDescriptorProto proto;
      next->CopyTo(&proto);
      response.mutable_file_descriptor_response()->add_file_descriptor_proto(proto.SerializeAsString());
      if (options_.omit_imports) break;
      for (int i = 0; i < next->dependency_count(); ++i) pending.push_back(next->dependency(i));
    }
  }

  Options options_;
  std::vector<std::string> services_;
  std::map<std::string, pb::FileDescriptorProto> made_up_;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--reflection" && i + 1 < argc) {
      options.reflection = argv[++i];
    } else if (arg == "--tls" && i + 2 < argc) {
      options.cert_file = argv[++i];
      options.key_file = argv[++i];
    } else if (arg == "--omit-imports") {
      options.omit_imports = true;
    } else if (arg == "--cycle") {
      options.cycle = true;
    } else if (arg == "--broken") {
      options.broken = true;
    } else if (arg == "--port" && i + 1 < argc) {
      options.port = std::stoi(argv[++i]);
    } else if (arg == "--stall-symbol" && i + 1 < argc) {
      options.stall_symbol = argv[++i];
    } else if (arg == "--chain" && i + 1 < argc) {
      options.chain = std::stoi(argv[++i]);
    } else if (arg == "--require" && i + 1 < argc) {
      const std::string pair = argv[++i];
      const auto eq = pair.find('=');
      options.required.emplace(pair.substr(0, eq), pair.substr(eq + 1));
    } else {
      std::cerr << "unknown argument " << arg << "\n";
      return 2;
    }
  }
  // Linked in for the Any tests: a type that no service reaches.
  quib::extra::Order keep_linked;
  (void)keep_linked;
  // Linked in for reflection: the file of quib.test.Broken, which no registered service names and
  // which has no message to make. A volatile read keeps the reference, so the linker keeps the file.
  static const void* volatile keep_broken = &descriptor_table_grpctest_2fbroken_2eproto;
  (void)keep_broken;

  if (use_v1alpha_reflection()) options.reflection = "v1alpha";

  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  if (!options.cert_file.empty()) {
    grpc::SslServerCredentialsOptions tls;
    tls.pem_key_cert_pairs.push_back({read_file(options.key_file), read_file(options.cert_file)});
    credentials = grpc::SslServerCredentials(tls);
  }

  EchoService echo;
  HealthService health;
  GarbageService garbage;
  ReflectionV1 reflection(options, {"quib.test.Echo", "quib.test.Health", "grpc.reflection.v1.ServerReflection"});
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(options.port), credentials, &port);
  builder.RegisterService(&echo);
  builder.RegisterService(&health);
  if (options.broken) builder.RegisterCallbackGenericService(&garbage);
  if (options.reflection == "v1") builder.RegisterService(&reflection);
  auto server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::cerr << "the server did not start\n";
    return 1;
  }
  std::cout << "PORT " << port << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "open") std::cout << "OPEN " << open_calls.load() << std::endl;
    if (line == "written") std::cout << "WRITTEN " << count_written.load() << std::endl;
    if (line == "held") std::cout << "HELD " << held_reflections.load() << std::endl;
  }
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  return 0;
}
