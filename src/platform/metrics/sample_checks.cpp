/*
 * Turns a stream of samples into families and error texts. A descriptor is examined once, in
 * descInfo, which finds or makes the family of its name and caches the result; admit checks each
 * sample against that entry, the family then judges repeats and encoding, and settle words a
 * refusal. Families are referred to by index, since families_ may move as it grows, and
 * descriptors by address, so each must stay alive and unchanged until finish, which orders the
 * families and empties the tables.
 */
#include "platform/metrics/sample_checks.h"

#include <algorithm>
#include <numeric>
#include <optional>

#include "platform/metrics/utf8.h"

namespace tessellon::metrics {
namespace {

std::string_view typeName(ValueType type) {
  return type == ValueType::Counter ? "counter" : "gauge";
}

// In double quotes, with backslash, double quote and line feed escaped.
std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// name{a="x",b="y"} for error texts, labels in descriptor order.
std::string describe(const Desc& desc, std::span<const std::string_view> labelValues) {
  std::string out = desc.fqName();
  if (labelValues.empty()) return out;
  out += '{';
  for (std::size_t i = 0; i < labelValues.size(); ++i) {
    if (i > 0) out += ',';
    // This also describes samples whose label count has not been checked yet: two values for the
    // one name a give x{a="1",?="2"}.
    out += i < desc.labelNames().size() ? desc.labelNames()[i] : "?";
    out += '=';
    out += isValidUtf8(labelValues[i]) ? quoted(labelValues[i]) : "<invalid UTF-8>";
  }
  out += '}';
  return out;
}

}  // namespace

std::optional<std::string> suffixCollision(
    std::string_view name, FamilyKind kind,
    const std::function<std::optional<FamilyKind>(std::string_view)>& kindOf) {
  auto isSummaryOrHistogram = [](std::optional<FamilyKind> k) {
    return k == FamilyKind::Summary || k == FamilyKind::Histogram;
  };
  // Each suffix is tried both ways: a new x_sum against an existing summary x, and a new summary x
  // against an existing x_sum.
  for (std::string_view suffix : {"_count", "_sum", "_bucket"}) {
    if (name.ends_with(suffix)) {
      std::string_view base = name.substr(0, name.size() - suffix.size());
      std::optional<FamilyKind> existing = kindOf(base);
      // Only histograms have a _bucket series, so x_bucket may stand beside a summary x. An empty
      // optional equals no kind, so a base without a family never collides.
      bool collides =
          suffix == "_bucket" ? existing == FamilyKind::Histogram : isSummaryOrHistogram(existing);
      if (collides) {
        return "collected metric " + quoted(name) + " collides with the series of family " +
               quoted(base);
      }
    }
    bool ownSeries =
        suffix == "_bucket" ? kind == FamilyKind::Histogram : isSummaryOrHistogram(kind);
    if (ownSeries) {
      std::string series = std::string(name) + std::string(suffix);
      if (kindOf(series)) {
        return "collected metric " + quoted(name) + " has the series " + quoted(series) +
               ", which collides with an existing family";
      }
    }
  }
  return std::nullopt;
}

SampleChecks::DescInfo* SampleChecks::descInfo(const Desc& desc, ValueType type) {
  // Entries of an unordered_map stay in place when it grows, so the returned pointer remains good
  // until finish clears the map.
  if (auto it = byDesc_.find(&desc); it != byDesc_.end()) return &it->second;

  std::size_t family;
  bool created = false;
  if (auto it = byName_.find(desc.fqName()); it != byName_.end()) {
    family = it->second;
  } else {
    auto kindOf = [this](std::string_view name) -> std::optional<FamilyKind> {
      auto found = byName_.find(std::string(name));
      if (found == byName_.end()) return std::nullopt;
      return families_[found->second].type() == ValueType::Counter ? FamilyKind::Counter
                                                                   : FamilyKind::Gauge;
    };
    FamilyKind kind = type == ValueType::Counter ? FamilyKind::Counter : FamilyKind::Gauge;
    if (auto collision = suffixCollision(desc.fqName(), kind, kindOf)) {
      drop(std::move(*collision));
      return nullptr;
    }
    family = families_.size();
    // Made with the first family. The take overloads use *store_ unchecked, which holds because an
    // entry from admit implies that a family exists.
    if (!store_) store_ = std::make_shared<detail::LabelStore>();
    families_.emplace_back(desc.fqName(), desc.help(), type, store_);
    if (auto it = previous_.find(desc.fqName()); it != previous_.end()) {
      families_.back().expect(it->second);
    }
    byName_.emplace(desc.fqName(), family);
    created = true;
  }

  const std::vector<std::string>& names = desc.labelNames();
  DescInfo info;
  info.family = family;
  // A family just made took its help from this descriptor. The type is not cached likewise, as one
  // descriptor may be pushed with different types; admit compares it for each sample.
  info.helpMatches = created || families_[family].help() == desc.help();
  info.sortedIndex.resize(names.size());
  std::iota(info.sortedIndex.begin(), info.sortedIndex.end(), 0);
  // For the label names {b, a} this gives {1, 0}, so the values {"x", "y"} are later read as {"y",
  // "x"}, in the order a, b.
  std::sort(info.sortedIndex.begin(), info.sortedIndex.end(),
            [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
  std::vector<std::string_view> sorted;
  for (std::size_t i : info.sortedIndex) sorted.push_back(names[i]);
  info.shape = families_[family].shape(std::span<const std::string_view>(sorted));
  // Names are compared in descriptor order, so {a, b} and {b, a} get different numbers: the same
  // row of values sorts differently for each and cannot share a block. A list not found gets the
  // next free index.
  info.labelSet = static_cast<std::size_t>(std::find(labelSets_.begin(), labelSets_.end(), names) -
                                           labelSets_.begin());
  if (info.labelSet == labelSets_.size()) labelSets_.push_back(names);
  return &byDesc_.emplace(&desc, std::move(info)).first->second;
}

void SampleChecks::take(Sample&& s) {
  if (s.desc == nullptr) return drop("collected a sample without a descriptor");
  // With an invalid descriptor as well, the sample goes on to admit, which reports the descriptor
  // instead.
  if (s.error && !s.desc->error()) {
    return drop("error collecting metric " + quoted(s.desc->fqName()) + ": " + s.error->message);
  }
  // Only views are taken; s owns the text and outlives the call below.
  labels_.assign(s.labelValues.begin(), s.labelValues.end());
  take(*s.desc, s.type, s.value, labels_);
}

SampleChecks::DescInfo* SampleChecks::admit(const Desc& desc, ValueType type,
                                            std::span<const std::string_view> labelValues) {
  if (desc.error()) {
    drop("collected metric " + quoted(desc.fqName()) +
         " has an invalid descriptor: " + desc.error()->message);
    return nullptr;
  }

  // The descriptors of the last few samples: a row's several samples take
  // turns among a few.
  DescInfo* info = nullptr;
  for (const Recent& r : recent_) {
    if (r.desc == &desc) info = r.info;
  }
  if (info == nullptr) {
    // A refused collision is not cached: the next sample is checked afresh.
    info = descInfo(desc, type);
    if (info == nullptr) return nullptr;
    // The slots are refilled in turn, so a fifth descriptor replaces the first. The replaced one
    // is still found in byDesc_.
    recent_[nextRecent_] = {&desc, info};
    nextRecent_ = (nextRecent_ + 1) % recent_.size();
  }
  // Taken only after descInfo, which may add a family and move the others.
  const Family& family = families_[info->family];
  if (!info->helpMatches) {
    drop("collected metric " + describe(desc, labelValues) + " has help " + quoted(desc.help()) +
         " but should have " + quoted(family.help()));
    return nullptr;
  }
  if (family.type() != type) {
    drop("collected metric " + describe(desc, labelValues) + " is a " +
         std::string(typeName(type)) + " but should be a " + std::string(typeName(family.type())));
    return nullptr;
  }
  // sortValues indexes labelValues by sortedIndex without a check of its own, and relies on this
  // one.
  if (labelValues.size() != info->sortedIndex.size()) {
    drop("collected metric " + quoted(desc.fqName()) + " has " +
         std::to_string(labelValues.size()) + " label values for " +
         std::to_string(info->sortedIndex.size()) + " label names");
    return nullptr;
  }
  return info;
}

void SampleChecks::sortValues(const DescInfo& info, std::span<const std::string_view> labelValues) {
  values_.clear();
  for (std::size_t i : info.sortedIndex) values_.push_back(labelValues[i]);
}

void SampleChecks::settle(Family::Outcome outcome, const Desc& desc, const DescInfo& info,
                          std::span<const std::string_view> labelValues) {
  switch (outcome) {
    case Family::Outcome::Added:
      return;
    case Family::Outcome::Repeated:
      return drop("collected metric " + describe(desc, labelValues) +
                  " was collected before with the same name and label values");
    case Family::Outcome::NotUtf8:
      // The family only says that some value is bad, so the values are searched again for the
      // first bad one in label name order.
      for (std::size_t i : info.sortedIndex) {
        if (!isValidUtf8(labelValues[i])) {
          return drop("collected metric " + quoted(desc.fqName()) + " has a value of label " +
                      quoted(desc.labelNames()[i]) + " that is not valid UTF-8");
        }
      }
  }
}

void SampleChecks::take(const Desc& desc, ValueType type, double value,
                        std::span<const std::string_view> labelValues) {
  DescInfo* info = admit(desc, type, labelValues);
  if (info == nullptr) return;
  sortValues(*info, labelValues);
  LabelBlock block(*store_, values_);
  settle(families_[info->family].add(info->shape, block, value, true), desc, *info, labelValues);
}

void SampleChecks::take(std::span<const Reading> readings, ValueType type,
                        std::span<const std::string_view> labelValues) {
  // The row's first sample that reaches its family leads: it lays out the
  // block and its family looks for a repeat.
  struct Lead {
    const DescInfo* info;
    std::size_t sizeBefore;  // of its family, before this row
    Family::Outcome outcome;
  };
  // Holds an entry and a size rather than a reference to the family, because admit may make
  // families_ grow between two readings.
  std::optional<Lead> lead;
  std::optional<LabelBlock> block;
  for (const Reading& reading : readings) {
    DescInfo* info = admit(*reading.desc, type, labelValues);
    if (info == nullptr) continue;
    Family& family = families_[info->family];
    if (lead && lead->info->labelSet != info->labelSet) {
      // Other label names: a block and a lead of its own. Rows of one
      // descriptor's label names never get here.
      lead.reset();
      block.reset();
    }
    if (!lead) {
      sortValues(*info, labelValues);
      block.emplace(*store_, values_);
      const std::size_t before = family.size();
      const Family::Outcome outcome = family.add(info->shape, *block, reading.value, true);
      lead = Lead{info, before, outcome};
      settle(outcome, *reading.desc, *info, labelValues);
      continue;
    }
    // admit may have added families since the last row. New entries name no leader, so they match
    // none.
    follows_.resize(families_.size());
    Follow& follow = follows_[info->family];
    const std::size_t leader = lead->info->family;
    // Say A leads and B comes next, both with 10 samples and B's follow at {A, 10}: B takes A's
    // verdict, and if the row is added both reach 11 and follow becomes {A, 11}. If each then gets
    // one sample separately, both hold 12 but follow still says 11, so B looks for itself. Two
    // empty families trivially match. A second reading for the leader's own family must look too,
    // as it repeats the first.
    const bool following =
        leader != info->family && family.size() == lead->sizeBefore &&
        ((follow.leader == leader && follow.size == lead->sizeBefore) || lead->sizeBefore == 0);
    Family::Outcome outcome;
    if (following) {
      outcome = lead->outcome;
      if (outcome == Family::Outcome::Added) family.addNew(info->shape, *block, reading.value);
      follow = Follow{leader, family.size()};
    } else {
      outcome = family.add(info->shape, *block, reading.value, true);
    }
    // A verdict taken over from the leader is still reported for each reading, so a repeated row
    // of three leaves three errors.
    settle(outcome, *reading.desc, *info, labelValues);
  }
}

Gathered SampleChecks::finish() {
  Gathered out;
  out.errors = std::move(errors_);
  // Families made one after another from the values of the same rows hold
  // the same blocks: the first is sorted, the next take its order.
  // Nothing is added from here on: the tables that found repeated samples
  // go before sorting and the body take their room.
  const Family* previous = nullptr;
  for (Family& family : families_) {
    family.doneAdding();
    if (family.empty()) continue;
    // sortLike may refuse, and the family is then sorted on its own.
    if (previous == nullptr || !family.sortLike(*previous)) family.sort();
    previous = &family;
  }
  // A separate loop, since `previous` points into families_ and moving a family out earlier would
  // spoil the order the next one copies. A family whose samples were all dropped is left out.
  for (Family& family : families_) {
    if (!family.empty()) out.families.push_back(std::move(family));
  }
  std::sort(out.families.begin(), out.families.end(),
            [](const Family& a, const Family& b) { return a.name() < b.name(); });
  // These tables hold indices into families_ or, in recent_, pointers into byDesc_, so they are
  // emptied together.
  families_.clear();
  store_.reset();
  byName_.clear();
  byDesc_.clear();
  recent_ = {};
  follows_.clear();
  labelSets_.clear();
  return out;
}

}  // namespace tessellon::metrics
