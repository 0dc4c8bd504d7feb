#include "platform/metrics/registry.h"

#include <system_error>
#include <thread>

#include "platform/metrics/sample_checks.h"
#include "platform/metrics/sink.h"

namespace tessellon::metrics {
namespace {

// Checks each sample as it is pushed, on the pushing thread.
class CheckingSink : public Sink {
 public:
  explicit CheckingSink(SampleChecks& checks) : checks_(checks) {}
  void push(Sample sample) override { checks_.take(std::move(sample)); }
  // Straight into the checks, which copy the label values of a kept sample
  // once, into its family, and refuse a value that is not UTF-8 themselves.
  // A wrong descriptor or label count is built and refused as before.
  void pushConst(const Desc& desc, ValueType type, double value,
                 std::span<const std::string_view> labelValues) override {
    if (desc.error() || labelValues.size() != desc.labelNames().size()) {
      return Sink::pushConst(desc, type, value, labelValues);
    }
    checks_.take(desc, type, value, labelValues);
  }
  void pushConstRow(std::span<const Reading> readings, ValueType type,
                    std::span<const std::string_view> labelValues) override {
    for (const Reading& reading : readings) {
      if (reading.desc->error() || labelValues.size() != reading.desc->labelNames().size()) {
        return Sink::pushConstRow(readings, type, labelValues);
      }
    }
    checks_.take(readings, type, labelValues);
  }

 private:
  SampleChecks& checks_;
};

}  // namespace

MaybeError Registry::registerCollector(Collector& collector) {
  std::vector<const Desc*> descs;
  collector.Describe(descs);
  std::lock_guard lock(mu_);
  std::unordered_set<std::string> names;
  for (const Desc* desc : descs) {
    if (desc == nullptr) return Error{"collector announced a missing descriptor"};
    if (desc->error()) {
      return Error{"collector announced an invalid descriptor: " + desc->error()->message};
    }
    if (announced_.contains(desc->fqName()) || !names.insert(desc->fqName()).second) {
      return Error{"descriptor \"" + desc->fqName() + "\" is announced more than once"};
    }
  }
  announced_.merge(names);
  collectors_.push_back(&collector);
  return std::nullopt;
}

// Only families large enough for their growing to cost anything.
void Registry::remember(const Gathered& gathered) {
  constexpr std::size_t worthRemembering = 256;
  FamilySizes sizes;
  for (const Family& family : gathered.families) {
    if (family.size() >= worthRemembering) sizes.emplace(family.name(), family.size());
  }
  std::lock_guard lock(mu_);
  lastSizes_ = std::move(sizes);
}

Gathered Registry::gather() {
  return gatherFor(ScrapeContext{});
}

Gathered Registry::gatherFor(const ScrapeContext& context) {
  std::vector<Collector*> collectors;
  FamilySizes previous;
  {
    std::lock_guard lock(mu_);
    collectors = collectors_;
    previous = lastSizes_;
  }
  SampleChecks checks(std::move(previous));
  // A sole collector has no one to run beside: it pushes straight into the
  // checks on this thread, which spares the hand-over, the wake-ups and the
  // samples freed on another thread than the one that built them.
  if (collectors.size() == 1) {
    CheckingSink direct(checks);
    const CollectOutcome outcome = collectors.front()->CollectFor(direct, context);
    Gathered out = checks.finish();
    out.outcome = outcome;
    remember(out);
    return out;
  }
  BoundedSink sink(sinkCapacity, collectors.size());
  std::vector<Error> startErrors;
  std::vector<std::jthread> threads;
  threads.reserve(collectors.size());
  std::vector<CollectOutcome> outcomes(collectors.size(), CollectOutcome::Collected);
  for (std::size_t i = 0; i < collectors.size(); ++i) {
    try {
      threads.emplace_back([collector = collectors[i], &outcome = outcomes[i], &sink, &context] {
        outcome = collector->CollectFor(sink, context);
        sink.producerDone();
      });
    } catch (const std::system_error& e) {
      startErrors.push_back(Error{std::string("cannot start a collection: ") + e.what()});
      sink.producerDone();
    }
  }

  std::vector<Sample> batch;
  while (sink.takeAll(batch)) {
    for (Sample& sample : batch) checks.take(std::move(sample));
    batch.clear();
  }
  threads.clear();  // joins; every collection has ended by now

  Gathered out = checks.finish();
  out.errors.insert(out.errors.begin(), startErrors.begin(), startErrors.end());
  for (CollectOutcome outcome : outcomes) {
    if (outcome != CollectOutcome::Collected) out.outcome = outcome;
  }
  remember(out);
  return out;
}

}  // namespace tessellon::metrics
