// The network units' JSON parse beside nlohmann-json's on the same documents,
// in one run: "<document>/cordel" against "<document>/nlohmann".
#include <benchmark/benchmark.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/format.h"
#include "gloamer/json_query.h"

namespace {

// Items from make(0), make(1) ... joined by commas until the text reaches size bytes.
std::string array(size_t size, const std::function<std::string(size_t)>& make) {
  std::string out = "[";
  for (size_t k = 0; out.size() < size; ++k) {
    if (k) out += ',';
    out += make(k);
  }
  return out + "]";
}

struct Document {
  const char* name;
  std::string text;
};

std::vector<Document> documents() {
  const auto row = [](size_t k) { return core::Format(R"([%d,"s%d",{"a":%d,"b":"t%d"}])", k, k, k, k); };
  std::string keys = "{";
  for (int k = 0; k < 350000; ++k) keys += core::Format("\"k%06d\":%d,", k, k);
  keys.back() = '}';
  // A thousand lists nested 500 deep.
  const std::string nest = std::string(500, '[') + "1" + std::string(500, ']');
  return {
      {"zeros_2M", array(4000000, [](size_t) { return std::string("0"); })},
      {"rows_2.8MB", array(2800000, row)},
      {"rows_4MiB", array(4 << 20, row)},
      {"numbers_300k", array(600000, [](size_t k) { return std::to_string(k % 10); })},
      {"keys_350k", keys},
      {"deep_500", array(1000 * nest.size(), [&](size_t) { return nest; })},
  };
}

void cordel(benchmark::State& state, const std::string& text) {
  size_t bytes = 0, peak = 0;
  for (auto _ : state) {
    auto doc = gloamer::ParseJSON(text, SIZE_MAX, &bytes, &peak);
    if (!doc.ok()) state.SkipWithError(doc.error().Message().c_str());
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["text_MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["tree_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
}

void nlohmannJSON(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["text_MB"] = static_cast<double>(text.size()) / 1e6;
}

const std::vector<Document>& all() {
  static const std::vector<Document> docs = documents();
  return docs;
}

[[maybe_unused]] const bool registered = [] {
  for (const Document& d : all()) {
    benchmark::RegisterBenchmark((std::string(d.name) + "/cordel").c_str(), cordel, d.text)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string(d.name) + "/nlohmann").c_str(), nlohmannJSON, d.text)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
