// What reading a JSON request body costs, by its size and shape: the time
// it holds the thread that reads it. A body up to
// qel_web::http::kInlineJsonBytes is read where its request runs, on an
// executor thread; a larger one on the blocking pool. Shapes:
//   Save     - a configuration save, its text one JSON string (what the page
//              sends), escaped line breaks included;
//   Objects  - an array of small objects, the shape that the parser's
//              callback form took in time that grows with the square of the
//              members;
//   Nested   - arrays nested as deep as the size allows.
// The argument is the body's size in bytes; bytes_per_second the figure of
// interest.

#include <cstddef>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "qel_web/http/extract.h"

namespace {

using qel_web::http::Request;

Request with_body(std::string body) {
  Request r;
  r.method = "POST";
  r.target = "/api/config";
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(body);
  return r;
}

std::string save_body(std::size_t size) {
  std::string config;
  for (int i = 0; config.size() + 64 < size; ++i) config += fmt::format("x{} = [[1]]\n", i);
  return nlohmann::json{{"file_name", "a.toml"}, {"config", config}}.dump();
}

std::string objects_body(std::size_t size) {
  std::string body = "[";
  while (body.size() + 9 < size) body += R"({"a":1},)";
  body += R"({"a":1}])";
  return body;
}

std::string nested_body(std::size_t size) {
  return std::string(size / 2, '[') + std::string(size / 2, ']');
}

template <std::string (*Make)(std::size_t)>
void BM_Parse(benchmark::State& state) {
  const auto req = with_body(Make(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    auto doc = qel_web::http::parse_json_body(req);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(req.body.size()));
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int64_t size : {1 << 10, 16 << 10, 64 << 10, 2 << 20}) b->Arg(size);
}

BENCHMARK(BM_Parse<save_body>)->Name("BM_Parse_Save")->Apply(sizes);
BENCHMARK(BM_Parse<objects_body>)->Name("BM_Parse_Objects")->Apply(sizes);
BENCHMARK(BM_Parse<nested_body>)->Name("BM_Parse_Nested")->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
