// Gathering and encoding a large family: 100,000 samples shaped like the
// locks family (nine labels), encoded as text and as delimited protobuf; and
// the peak memory a gathering of 30,000 seven-label samples adds.
//
// Reports samples per second and the peak heap growth per sample, counted by
// the replaced operator new below.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "platform/metrics/encode.h"
#include "platform/metrics/registry.h"

// GCC cannot see that the replaced operator new below hands out malloc'ed
// memory and warns about the free in operator delete once both are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Counting is switched on only for the one untimed round that measures
// memory, so the timed rounds pay nothing for it.
std::atomic<bool> counting{false};
std::atomic<long long> liveBytes{0};
std::atomic<long long> peakBytes{0};

void noteAlloc(void* p) {
  if (!counting.load(std::memory_order_relaxed)) return;
  long long now = liveBytes.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                  static_cast<long long>(malloc_usable_size(p));
  long long peak = peakBytes.load(std::memory_order_relaxed);
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  noteAlloc(p);
  return p;
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  if (counting.load(std::memory_order_relaxed)) {
    liveBytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
  }
  std::free(p);
}
void operator delete[](void* p) noexcept {
  operator delete(p);
}
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  operator delete(p);
}

namespace {

using namespace tessellon::metrics;

const Desc locksDesc("greenplum", "server", "locks_table_detail", "Table locks detail",
                     {"pid", "datname", "usename", "locktype", "mode", "application_name", "state",
                      "lock_satus", "query"});
const Desc sevenDesc("greenplum", "server", "connections_detail", "Connections detail",
                     {"pid", "datname", "usename", "application_name", "client_addr", "state",
                      "query"});

std::vector<std::vector<std::string>> locksRows(int n) {
  static const char* modes[] = {"AccessShareLock", "RowExclusiveLock", "ExclusiveLock"};
  std::vector<std::vector<std::string>> rows;
  rows.reserve(n);
  for (int i = 0; i < n; ++i) {
    rows.push_back({std::to_string(10000 + i), "db" + std::to_string(i % 10),
                    "user" + std::to_string(i % 20), i % 2 ? "relation" : "transactionid",
                    modes[i % 3], "psql", "active", i % 5 ? "true" : "false",
                    "select * from t" + std::to_string(i % 7) + " where id = $1"});
  }
  return rows;
}

std::vector<std::vector<std::string>> sevenRows(int n) {
  std::vector<std::vector<std::string>> rows;
  rows.reserve(n);
  for (int i = 0; i < n; ++i) {
    rows.push_back({std::to_string(20000 + i), "db" + std::to_string(i % 10),
                    "user" + std::to_string(i % 20), "psql",
                    "10.0." + std::to_string(i % 250) + "." + std::to_string(i % 200), "idle",
                    "select 1"});
  }
  return rows;
}

// Pushes its samples the way a scraper does: the label values of each row
// seen in place (as a scraper sees them in the row libpq gives it), copied
// only by the registry, into the family.
class RowsCollector : public Collector {
 public:
  RowsCollector(const Desc& desc, std::vector<std::vector<std::string>> rows)
      : desc_(desc), rows_(std::move(rows)) {}
  void Describe(std::vector<const Desc*>&) const override {}
  void Collect(Sink& sink) override {
    double v = 0;
    std::vector<std::string_view> values;
    for (const auto& row : rows_) {
      values.assign(row.begin(), row.end());
      sink.pushConst(desc_, ValueType::Gauge, ++v, values);
    }
  }

 private:
  const Desc& desc_;
  std::vector<std::vector<std::string>> rows_;
};

// The largest growth of the heap during one run of round, in bytes. Memory
// freed during the round that was taken before it is not counted, so the
// figure is an upper bound.
template <class Round>
long long peakGrowth(Round&& round) {
  liveBytes.store(0);
  peakBytes.store(0);
  counting.store(true);
  round();
  counting.store(false);
  return peakBytes.load();
}

void gatherAndEncode(benchmark::State& state, Format format) {
  const int n = 100000;
  RowsCollector collector(locksDesc, locksRows(n));
  Registry registry;
  if (auto err = registry.registerCollector(collector)) {
    state.SkipWithError(err->message.c_str());
    return;
  }
  auto round = [&] {
    Gathered g = registry.gather();
    std::string out;
    for (const Family& f : g.families) encode(format, f, out);
    benchmark::DoNotOptimize(out.data());
    return out.size();
  };
  long long peak = peakGrowth(round);
  std::size_t bytes = 0;
  for (auto _ : state) bytes = round();
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["samples/s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_bytes/sample"] = static_cast<double>(peak) / n;
  state.counters["output_bytes/sample"] = static_cast<double>(bytes) / n;
}

void BM_GatherEncodeText(benchmark::State& state) {
  gatherAndEncode(state, Format::Text);
}
void BM_GatherEncodeProtobuf(benchmark::State& state) {
  gatherAndEncode(state, Format::ProtoDelimited);
}

// Only the gathered families, as the handler keeps them while it writes.
void BM_GatherPeakMemory30kSevenLabels(benchmark::State& state) {
  const int n = 30000;
  RowsCollector collector(sevenDesc, sevenRows(n));
  Registry registry;
  if (auto err = registry.registerCollector(collector)) {
    state.SkipWithError(err->message.c_str());
    return;
  }
  auto round = [&] {
    Gathered g = registry.gather();
    benchmark::DoNotOptimize(g.families.data());
  };
  long long peak = peakGrowth(round);
  for (auto _ : state) round();
  state.counters["samples/s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_bytes/sample"] = static_cast<double>(peak) / n;
}

}  // namespace

BENCHMARK(BM_GatherEncodeText)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GatherEncodeProtobuf)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GatherPeakMemory30kSevenLabels)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
