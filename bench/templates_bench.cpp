// The renderer on a text of 1,000 variable references (each value itself holding a tag, so every
// reference parses and renders twice), reported as time per reference; and the formatter over
// an in-memory JSON document, reported as bytes per second. The whole-process comparison of the
// formatter with jq and python's json.tool is bench/format_json_bench.sh.
//
//   ./build/bench/quib_templates_bench
#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <string>

#include "quib/templates/format_json.hpp"
#include "quib/templates/renderer.hpp"

namespace {

using namespace quib::templates;

class NoFunctions : public TemplateCallback {
 public:
  RenderResult<std::string> run(std::string, FunctionArgs) override {
    co_return std::unexpected(TemplateError::render_error("no functions"));
  }
  std::expected<std::string, TemplateError> transform_arg(std::string_view, std::string_view,
                                                          std::string_view value) override {
    return std::string(value);
  }
};

constexpr int kReferences = 1000;

void BM_Render1000References(benchmark::State& state) {
  VariableMap vars;
  std::string text;
  for (int i = 0; i < 100; ++i) {
    vars["host" + std::to_string(i)] = "api" + std::to_string(i) + ".example.com";
    vars["url" + std::to_string(i)] = "https://${[ host" + std::to_string(i) + " ]}/v1";
  }
  for (int i = 0; i < kReferences; ++i) text += "x=${[ url" + std::to_string(i % 100) + " ]}&";
  NoFunctions callback;
  const RenderErrorPolicy policy = RenderErrorPolicy::fail;
  boost::asio::io_context io;
  for (auto _ : state) {
    std::expected<std::string, TemplateError> out;
    boost::asio::co_spawn(io, render_template(text, vars, callback, policy),
                          [&](std::exception_ptr, std::expected<std::string, TemplateError> r) {
                            out = std::move(r);
                          });
    io.run();
    io.restart();
    if (!out) std::abort();
    benchmark::DoNotOptimize(out->data());
  }
  state.counters["per_reference"] = benchmark::Counter(
      static_cast<double>(kReferences), benchmark::Counter::kIsIterationInvariantRate |
                                            benchmark::Counter::kInvert);
}
BENCHMARK(BM_Render1000References)->Unit(benchmark::kMicrosecond);

void BM_FormatJson(benchmark::State& state) {
  std::string text = "{\"items\":[";
  for (int i = 0; i < 20000; ++i) {
    if (i) text += ',';
    text += R"({"id":)" + std::to_string(i) +
            R"(,"name":"item \"x\" ünï","price":12.5,"tags":["a","b"],"owner":null,"dims":{"w":1,"h":2}})";
  }
  text += "]}";
  for (auto _ : state) {
    std::string out = format_json(text, "  ");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FormatJson)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
