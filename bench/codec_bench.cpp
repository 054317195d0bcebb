// JSON codec throughput on a ~10 MB array of small records, next to nlohmann's parser of the
// same text. The goal: reading typed records is at least as fast as nlohmann::json::parse. The
// comparison with simdjson and RapidJSON is bench/codec_peers.cpp.
//
// Beside it, one real model record (an HTTP request with 20 headers) read and written whole.
//
//   ./build/bench/quib_codec_bench [--benchmark_filter=Read]
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "codec_records.hpp"
#include "quib/codec/codec.hpp"
#include "quib/models/http_request.hpp"

namespace {

namespace codec = quib::codec;

using quib::bench::SmallRecord;
using quib::bench::make_text;

struct Fixture {
  std::string text;
  std::vector<SmallRecord> records;
};

// Built once for all benchmarks; a text the codec cannot read makes every number meaningless.
const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture built;
    built.text = make_text();
    auto records = codec::from_json_text<std::vector<SmallRecord>>(built.text);
    if (!records) {
      std::fprintf(stderr, "codec_bench: the generated text does not read: %s\n",
                   records.error().message().c_str());
      std::abort();
    }
    built.records = std::move(*records);
    return built;
  }();
  return f;
}

void BM_CodecReadRecords(benchmark::State& state) {
  const std::string& text = fixture().text;
  for (auto _ : state) {
    auto records = codec::from_json_text<std::vector<SmallRecord>>(text);
    benchmark::DoNotOptimize(records);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["records"] = static_cast<double>(fixture().records.size());
}
BENCHMARK(BM_CodecReadRecords)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = fixture().text;
  for (auto _ : state) {
    auto value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

void BM_CodecParseValue(benchmark::State& state) {
  const std::string& text = fixture().text;
  for (auto _ : state) {
    auto value = codec::from_json_text<codec::Json>(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CodecParseValue)->Unit(benchmark::kMillisecond);

void BM_CodecWriteRecords(benchmark::State& state) {
  const auto& records = fixture().records;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = codec::to_json_text(records);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  // Throughput in bytes written.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_CodecWriteRecords)->Unit(benchmark::kMillisecond);

// One real record of the models library: a request as a user would keep it, with 20 headers.
// Its text comes from the writer and must read back equal, else the numbers mean nothing.
struct RequestFixture {
  quib::models::HttpRequest request;
  std::string text;
};

const RequestFixture& request_fixture() {
  static const RequestFixture f = [] {
    using quib::models::HttpRequest;
    using quib::models::HttpRequestHeader;
    RequestFixture built;
    HttpRequest& r = built.request;
    r.id = "rq_8fKq2mZxPa";
    r.created_at = {2024, 5, 1, 12, 30, 5, 120'000'000};
    r.updated_at = {2024, 5, 2, 8, 0, 1, 0};
    r.workspace_id = "wk_3kTz9QpLmN";
    r.folder_id = "fl_Hx7bV2cRtY";
    r.authentication = {{"token", "${[ response.body.path(request='rq_x', path='$.token') ]}"}};
    r.authentication_type = "bearer";
    r.body = {{"text", "{\n  \"name\": \"${[ faker.name() ]}\",\n  \"tags\": [\"a\", \"b\"]\n}"}};
    r.body_type = "application/json";
    r.description = "Creates a user and returns its id.\nNeeds an admin token.";
    r.method = "POST";
    r.name = "Create user";
    r.sort_priority = 1714566605120.5;
    r.url = "${[ base_url ]}/v2/teams/:team/users";
    r.url_parameters = {{true, ":team", "core", std::nullopt}, {true, "dry_run", "false", "p2"}};
    for (int i = 0; i < 20; ++i) {
      const std::string n = std::to_string(i);
      r.headers.push_back(HttpRequestHeader{i % 5 != 4, "X-Request-Header-" + n,
                                            "value-" + n + "; q=0.9, text/plain \"quoted\"",
                                            i % 2 == 0 ? std::optional<std::string>("h" + n)
                                                       : std::nullopt});
    }
    r.setting_follow_redirects = {true, false};
    r.setting_request_timeout = {true, 30000};
    built.text = codec::to_json_text(r);
    auto back = codec::from_json_text<HttpRequest>(built.text);
    if (!back || *back != r) {
      std::fprintf(stderr, "codec_bench: the request text does not read back\n");
      std::abort();
    }
    return built;
  }();
  return f;
}

void BM_HttpRequestRead(benchmark::State& state) {
  const std::string& text = request_fixture().text;
  for (auto _ : state) {
    auto request = codec::from_json_text<quib::models::HttpRequest>(text);
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_HttpRequestRead);

void BM_HttpRequestWrite(benchmark::State& state) {
  const auto& request = request_fixture().request;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = codec::to_json_text(request);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  // Throughput in bytes written.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_HttpRequestWrite);

}  // namespace

BENCHMARK_MAIN();
