#pragma once

// What collectors need of the metrics layer: descriptors, samples, the sink a
// cycle pushes samples into, and the collector interface. The registry,
// gathering and the encoders build on these.

#include <atomic>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/deadline.h"
#include "platform/error.h"

namespace tessellon::metrics {

enum class ValueType { Counter, Gauge };

// A metric family's identity: fully qualified name (namespace, subsystem and
// name, the non-empty parts joined with "_"), help text, ordered variable
// label names. An invalid name is kept as the descriptor's error; samples of
// such a descriptor are dropped at gathering.
class Desc {
 public:
  Desc(std::string_view ns, std::string_view subsystem, std::string_view name, std::string help,
       std::vector<std::string> labelNames = {});

  const std::string& fqName() const { return fqName_; }
  const std::string& help() const { return help_; }
  const std::vector<std::string>& labelNames() const { return labelNames_; }
  const MaybeError& error() const { return error_; }

 private:
  std::string fqName_;
  std::string help_;
  std::vector<std::string> labelNames_;
  MaybeError error_;
};

// One sample of a family. Holds a pointer to its descriptor, which must outlive
// it (descriptors are created once at start-up).
struct Sample {
  const Desc* desc = nullptr;
  ValueType type = ValueType::Gauge;
  double value = 0;
  std::vector<std::string> labelValues;  // in the descriptor's label order
  MaybeError error;                      // a sample that carries an error instead of a value
};

// A constant sample. Fails on a wrong number of label values or a label value
// that is not valid UTF-8.
Result<Sample> NewConstMetric(const Desc& desc, ValueType type, double value,
                              std::vector<std::string> labelValues = {});

// One value of a row: the descriptor and the value of its sample.
struct Reading {
  const Desc* desc;
  double value;
};

// Where one collection cycle hands over its samples, in push order. A push
// may wait while the sink is full.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void push(Sample sample) = 0;
  // A constant sample as NewConstMetric builds it (a failure pushed as a
  // sample carrying the error), its label values only borrowed for the call.
  // A sink that checks samples on the spot overrides it and copies nothing
  // it does not keep.
  virtual void pushConst(const Desc& desc, ValueType type, double value,
                         std::span<const std::string_view> labelValues);
  // One constant sample per reading, all of one type and with the same label
  // values, in order: by default pushConst for each. A sink that checks
  // samples on the spot overrides it and looks at the label values once.
  virtual void pushConstRow(std::span<const Reading> readings, ValueType type,
                            std::span<const std::string_view> labelValues);
};

// What a collection knows of the request it serves. The default sets no
// deadline and has a client that never goes.
struct ScrapeContext {
  std::optional<Deadline> deadline;
  // Tells, without consuming anything, whether the client has gone.
  std::function<bool()> clientGone;

  bool clientHasGone() const { return clientGone && clientGone(); }
};

// How a collection for a request ended: with its samples, or with none
// because there was no point in running it.
enum class CollectOutcome {
  Collected,
  ClientGone,                  // the client had gone before the collection began
  DeadlinePassedWhileWaiting,  // the deadline passed before the collection could begin
};

class Collector {
 public:
  virtual ~Collector() = default;
  // Announces the descriptors this collector promises.
  virtual void Describe(std::vector<const Desc*>& descs) const = 0;
  // Pushes the samples of one collection.
  virtual void Collect(Sink& sink) = 0;
  // Collects for one request. A collector that does not look at requests
  // collects as ever.
  virtual CollectOutcome CollectFor(Sink& sink, const ScrapeContext& context) {
    (void)context;
    Collect(sink);
    return CollectOutcome::Collected;
  }
};

// Live metrics without labels, safe to update from several threads. Both
// start at 0; sample() reads the current value.
class Counter {
 public:
  explicit Counter(Desc desc) : desc_(std::move(desc)) {}
  void inc(double delta = 1);
  double value() const { return value_.load(); }
  const Desc& desc() const { return desc_; }
  Sample sample() const;

 private:
  Desc desc_;
  std::atomic<double> value_{0};
};

class Gauge {
 public:
  explicit Gauge(Desc desc) : desc_(std::move(desc)) {}
  void set(double value) { value_.store(value); }
  double value() const { return value_.load(); }
  const Desc& desc() const { return desc_; }
  Sample sample() const;

 private:
  Desc desc_;
  std::atomic<double> value_{0};
};

}  // namespace tessellon::metrics
