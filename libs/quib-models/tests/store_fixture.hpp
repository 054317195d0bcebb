// JournalTest with what the cascade, history and copy tests share: seeding records with fixed
// creation times (so list order is known), response bodies on disk and in blobs.sqlite, the
// journal as (model_id, change) pairs, and the log lines of the query modules.
#pragma once

#include <spdlog/sinks/ostream_sink.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "journal_fixture.hpp"
#include "quib/models/log.hpp"

namespace quib::models::test_support {

inline const UpdateSource kMain = UpdateSourceWindow{"main_0"};

// A record of the type's defaults with the few fields a test names set by `fill`.
template <class T, class Fill>
T make(Fill&& fill) {
  T record;
  fill(record);
  return record;
}

class StoreTest : public JournalTest {
 protected:
  void SetUp() override {
    JournalTest::SetUp();
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured_);
    sink_->set_pattern("%l %n %v");
    for (const char* module : kModules) query_log(module).sinks().push_back(sink_);
  }
  void TearDown() override {
    for (const char* module : kModules) query_log(module).sinks().pop_back();
    JournalTest::TearDown();
  }

  // Stores the record as it is (import keeps its times) and forgets the payload and journal row.
  template <class T>
  T seed(T record) {
    auto stored = tx([&](ClientDb& db) { return db.upsert(record, UpdateSourceImport{}); });
    EXPECT_TRUE(stored) << stored.error().message();
    changes().drain();
    exec("DELETE FROM model_changes");
    return stored ? std::move(*stored) : record;
  }

  static DateTime at(int n) {
    return {2024, 1, 1, 0, static_cast<std::uint8_t>(n / 60), static_cast<std::uint8_t>(n % 60), 0};
  }

  Workspace workspace() {
    return seed(make<Workspace>([&](Workspace& r) { r.name = "Home"; }));
  }

  HttpRequest http_request(const std::string& workspace_id, std::string name = "Req",
                           std::optional<std::string> folder_id = {}) {
    HttpRequest request;
    request.workspace_id = workspace_id;
    request.name = std::move(name);
    request.folder_id = std::move(folder_id);
    return seed(request);
  }

  // A response of an ended send created at second `n`, with a body file in `responses()` and
  // request-body chunks.
  HttpResponse response(const HttpRequest& request, int n) {
    HttpResponse response;
    response.state = HttpResponseState::Closed;
    response.id = "rs_" + std::to_string(n);
    response.workspace_id = request.workspace_id;
    response.request_id = request.id;
    response.created_at = response.updated_at = at(n);
    response.body_path = body_file(response.id).string();
    std::ofstream(*response.body_path) << "body";
    put_chunks(request_body_id(response.id));
    return seed(response);
  }

  std::filesystem::path body_file(const std::string& id) const { return responses() / id; }

  void put_chunks(const std::string& body_id) {
    const std::vector<std::uint8_t> body{1, 2, 3};
    auto done =
        blobs().with_tx([&](BlobWriteContext& blob) { return blob.insert_body(body_id, body); });
    ASSERT_TRUE(done) << done.error().message();
  }
  std::size_t chunks(const std::string& body_id) {
    auto chunks = blobs().connect().value().get_chunks(body_id);
    EXPECT_TRUE(chunks);
    return chunks ? chunks->size() : 0;
  }

  // The journal in write order: model_id and the change's type.
  std::vector<std::string> journal() {
    std::vector<std::string> out;
    for (const auto& row :
         rows("SELECT model_id, json_extract(change, '$.type') FROM model_changes ORDER BY id")) {
      out.push_back(std::get<std::string>(row[0]) + " " + std::get<std::string>(row[1]));
    }
    return out;
  }

  std::string log() const { return captured_.str(); }

  static constexpr const char* kModules[] = {"batch", "http_responses", "grpc_connections",
                                             "websocket_connections", "workspaces"};
  std::ostringstream captured_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace quib::models::test_support
