#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "metrics_fixtures.h"
#include "platform/metrics/family.h"

namespace tessellon::metrics {
namespace {

using Labels = std::vector<std::pair<std::string, std::string>>;

struct Added {
  Labels labels;  // sorted by name
  double value;
};

// The order of the response, written the plain way: fewer labels first, then
// label values one by one, byte-wise; equal keys in the order added.
std::vector<Added> referenceOrder(std::vector<Added> added) {
  std::stable_sort(added.begin(), added.end(), [](const Added& a, const Added& b) {
    if (a.labels.size() != b.labels.size()) return a.labels.size() < b.labels.size();
    for (std::size_t k = 0; k < a.labels.size(); ++k) {
      if (a.labels[k].second != b.labels[k].second) {
        return a.labels[k].second < b.labels[k].second;
      }
    }
    return false;
  });
  return added;
}

std::vector<Added> read(const Family& f) {
  std::vector<Added> out;
  for (std::size_t i = 0; i < f.size(); ++i) {
    const auto s = f.sample(i);
    Added a{{}, s.value()};
    for (std::size_t k = 0; k < s.labelCount(); ++k) {
      a.labels.emplace_back(s.labelName(k), s.labelValue(k));
    }
    out.push_back(a);
  }
  return out;
}

// Values that share long prefixes (longer than any fixed-width comparison
// step), differ in their last byte or only in length, hold multi-byte
// characters, and in one variant NUL bytes.
std::string value(std::mt19937& rng, bool withNul) {
  static const std::vector<std::string> pieces{"",
                                               "a",
                                               "ab",
                                               "b",
                                               "\xC3\xA9",
                                               "z",
                                               "9",
                                               "10",
                                               "select * from pg_locks where ",
                                               "select * from pg_locks where x",
                                               "0123456789abcdef",
                                               "0123456789abcdeg",
                                               "abcdefgh",
                                               "abcdefgh1",
                                               "abcdefgh2"};
  std::string v;
  std::size_t parts = rng() % 3;
  for (std::size_t p = 0; p < parts; ++p) v += pieces[rng() % pieces.size()];
  if (withNul && rng() % 4 == 0) v.insert(v.size() / 2, 1, '\0');
  return v;
}

TEST(MetricsFamily, SortMatchesThePlainOrderAndKeepsTheFirstOfRepeats) {
  const std::vector<std::vector<std::string>> shapes{{},         {"a"},      {"b"},
                                                     {"a", "b"}, {"a", "c"}, {"a", "b", "c"}};
  for (bool withNul : {false, true}) {
    std::mt19937 rng(withNul ? 7 : 11);
    Family f("f", "h", ValueType::Gauge);
    std::vector<Added> kept;
    for (int i = 0; i < 3000; ++i) {
      const std::vector<std::string>& names = shapes[rng() % shapes.size()];
      Added a{{}, static_cast<double>(i)};
      for (const std::string& n : names) a.labels.emplace_back(n, value(rng, withNul));
      bool fresh = std::none_of(kept.begin(), kept.end(),
                                [&](const Added& k) { return k.labels == a.labels; });
      EXPECT_EQ(testing::addSample(f, a.labels, a.value), fresh) << i;
      if (fresh) kept.push_back(a);
    }
    ASSERT_LT(kept.size(), 3000u) << "the data should hold repeats";
    f.sort();
    std::vector<Added> want = referenceOrder(kept);
    std::vector<Added> got = read(f);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].labels, want[i].labels) << "position " << i << " nul " << withNul;
      ASSERT_EQ(got[i].value, want[i].value) << "position " << i;
    }
  }
}

// Thousands of samples whose values agree for dozens of bytes and then differ
// in any of the next eight, under two label sets of one size whose samples tie: the
// large ranges the sort splits again and again.
TEST(MetricsFamily, LargeRangesWithLongCommonPrefixesSortInThePlainOrder) {
  std::mt19937 rng(5);
  Family f("f", "h", ValueType::Gauge);
  std::vector<Added> kept;
  const std::string prefix = "select * from pg_locks where relation = ";
  for (int i = 0; i < 4000; ++i) {
    const char* name = rng() % 2 ? "a" : "b";
    std::string tail;  // differs anywhere in the eight bytes after the prefix
    for (int c = 0; c < 8; ++c) tail += rng() % 2 ? 'a' : 'b';
    Added a{
        {{name, prefix + tail}, {"z", i % 3 ? "" : prefix + static_cast<char>('a' + rng() % 3)}},
        static_cast<double>(i)};
    bool fresh = std::none_of(kept.begin(), kept.end(),
                              [&](const Added& k) { return k.labels == a.labels; });
    ASSERT_EQ(testing::addSample(f, a.labels, a.value), fresh) << i;
    if (fresh) kept.push_back(a);
  }
  f.sort();
  std::vector<Added> want = referenceOrder(kept);
  std::vector<Added> got = read(f);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].labels, want[i].labels) << "position " << i;
    ASSERT_EQ(got[i].value, want[i].value) << "position " << i;
  }
}

TEST(MetricsFamily, SameValuesUnderOtherLabelNamesAreDifferentSamples) {
  Family f("f", "h", ValueType::Gauge);
  EXPECT_TRUE(testing::addSample(f, {{"a", "x"}}, 1));
  EXPECT_TRUE(testing::addSample(f, {{"b", "x"}}, 2));
  EXPECT_TRUE(testing::addSample(f, {{"a", "x"}, {"b", ""}}, 3));
  EXPECT_TRUE(testing::addSample(f, {}, 4));
  EXPECT_FALSE(testing::addSample(f, {}, 5));
  EXPECT_FALSE(testing::addSample(f, {{"b", "x"}}, 6));
  f.sort();
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f.sample(0).value(), 4);
  EXPECT_EQ(f.sample(1).value(), 1);  // equal keys: the order they were added in
  EXPECT_EQ(f.sample(2).value(), 2);
  EXPECT_EQ(f.sample(3).value(), 3);
}

// The sort starts from a first key, which an empty family does not have.
TEST(MetricsFamily, SortingAnEmptyOrOneSampleFamilyLeavesItAsItIs) {
  Family empty("f", "h", ValueType::Gauge);
  empty.sort();
  EXPECT_TRUE(empty.empty());
  Family one("f", "h", ValueType::Gauge);
  ASSERT_TRUE(testing::addSample(one, {{"a", "x"}}, 7));
  one.sort();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one.sample(0).value(), 7);
}

TEST(MetricsFamily, LargeValuesAndManySamplesSurviveStorageGrowth) {
  Family f("f", "h", ValueType::Counter);
  const std::string huge(200000, 'q');  // larger than any storage chunk
  for (int i = 0; i < 20000; ++i) {
    std::string v = i % 1000 == 0 ? huge + std::to_string(i) : std::to_string(i);
    ASSERT_TRUE(testing::addSample(f, {{"i", v}}, i));
  }
  Family moved = std::move(f);
  moved.sort();
  ASSERT_EQ(moved.size(), 20000u);
  for (std::size_t i = 0; i < moved.size(); ++i) {
    std::string_view v = moved.sample(i).labelValue(0);
    auto n = static_cast<int>(moved.sample(i).value());
    EXPECT_EQ(v, n % 1000 == 0 ? huge + std::to_string(n) : std::to_string(n));
  }
}

// Families that share a store and were given each row's labels in turn take
// one another's order; one that differs in a single sample, in its label
// names, or that lost a repeat the others kept, is sorted on its own.
TEST(MetricsFamily, FamiliesOfTheSameRowsShareBlocksAndOrder) {
  std::mt19937 rng(5);
  std::vector<Labels> rows;
  for (int i = 0; i < 2000; ++i) {
    rows.push_back({{"a", value(rng, false)}, {"b", std::to_string(rng() % 50)}});
  }
  auto store = std::make_shared<detail::LabelStore>();
  Family first("first", "h", ValueType::Gauge, store);
  Family second("second", "h", ValueType::Gauge, store);
  Family renamed("renamed", "h", ValueType::Gauge, store);
  Family changed("changed", "h", ValueType::Gauge, store);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Labels other = rows[i];
    if (i == 1234) other[0].second += "!";
    const bool fresh = testing::addSample(first, rows[i], static_cast<double>(i));
    EXPECT_EQ(testing::addSample(second, rows[i], static_cast<double>(i)), fresh);
    testing::addSample(changed, other, static_cast<double>(i));
    testing::addSample(renamed, {{"a", rows[i][0].second}, {"c", rows[i][1].second}},
                       static_cast<double>(i));
  }
  first.sort();
  ASSERT_TRUE(second.sortLike(first));
  EXPECT_FALSE(changed.sortLike(first));
  EXPECT_FALSE(renamed.sortLike(first));
  changed.sort();
  renamed.sort();
  const std::vector<Added> want = read(first);
  EXPECT_EQ(read(second).size(), want.size());
  for (const Family* f : {&second, &renamed}) {
    const std::vector<Added> got = read(*f);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].value, want[i].value) << f->name() << " position " << i;
    }
  }
  // Sorted on its own: already in the plain order.
  const std::vector<Added> got = read(changed);
  const std::vector<Added> reference = referenceOrder(got);
  for (std::size_t i = 0; i < reference.size(); ++i) {
    ASSERT_EQ(got[i].labels, reference[i].labels) << "position " << i;
  }
}

// The table that finds repeats is given back and built again when the
// family is added to afterwards: the samples of before are still found.
TEST(MetricsFamily, AddingAfterDoneAddingStillRefusesRepeats) {
  Family f("g", "h", ValueType::Gauge);
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(testing::addSample(f, {{"a", std::to_string(i)}}, i));
  }
  ASSERT_TRUE(testing::addSample(f, {}, -1));
  f.doneAdding();
  f.doneAdding();
  for (int i = 0; i < 100; i += 7) {
    EXPECT_FALSE(testing::addSample(f, {{"a", std::to_string(i)}}, 0)) << i;
  }
  EXPECT_FALSE(testing::addSample(f, {}, 0));
  EXPECT_TRUE(testing::addSample(f, {{"a", "100"}}, 100));
  EXPECT_FALSE(testing::addSample(f, {{"a", "100"}}, 100));
  EXPECT_EQ(f.size(), 102u);

  Family empty("e", "h", ValueType::Gauge);
  empty.doneAdding();
  EXPECT_TRUE(testing::addSample(empty, {{"a", "x"}}, 1));
  EXPECT_FALSE(testing::addSample(empty, {{"a", "x"}}, 1));
}

// One block offered to several families of its store: each keeps or refuses
// it by its own samples, those that keep it share its bytes, and the block is
// stored once however many keep it, also when the first to look refuses it.
TEST(MetricsFamily, OneBlockOfferedToSeveralFamilies) {
  auto store = std::make_shared<detail::LabelStore>();
  const std::vector<std::string_view> names{"host", "port"};
  Family first("first", "h", ValueType::Gauge, store);
  Family second("second", "h", ValueType::Gauge, store);
  Family third("third", "h", ValueType::Gauge, store);
  std::vector<Family::ShapeId> shapes;
  for (Family* f : {&first, &second, &third}) shapes.push_back(f->shape(names));
  const std::vector<std::string_view> held{"sdw1", "6000"};
  ASSERT_TRUE(first.add(shapes[0], held, 1));

  const std::string host = "sdw1", port = "6000";
  const std::vector<std::string_view> values{host, port};
  LabelBlock block(*store, values);
  EXPECT_EQ(first.add(shapes[0], block, 2, true), Family::Outcome::Repeated);
  EXPECT_EQ(second.add(shapes[1], block, 3, true), Family::Outcome::Added);
  third.addNew(shapes[2], block, 4);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first.sample(0).value(), 1);
  for (const Family* f : {&second, &third}) {
    ASSERT_EQ(f->size(), 1u);
    EXPECT_EQ(f->sample(0).labelValue(0), "sdw1");
    EXPECT_EQ(f->sample(0).labelValue(1), "6000");
    EXPECT_EQ(f->labelValueBytes(), 8u);
  }
  EXPECT_EQ(second.sample(0).labelValue(0).data(), third.sample(0).labelValue(0).data());
  // A family that took the block unlooked still finds it as a repeat later.
  LabelBlock again(*store, values);
  EXPECT_EQ(third.add(shapes[2], again, 5, true), Family::Outcome::Repeated);
  const std::string bad = "sdw\xff";
  const std::vector<std::string_view> invalid{bad, port};
  LabelBlock notUtf8(*store, invalid);
  EXPECT_EQ(third.add(shapes[2], notUtf8, 6, true), Family::Outcome::NotUtf8);
  EXPECT_EQ(third.add(shapes[2], notUtf8, 6, false), Family::Outcome::Added);
  EXPECT_EQ(third.size(), 2u);

  // A block of another store is copied into the family's own, which keeps
  // it readable after the other store is gone.
  Family alone("alone", "h", ValueType::Gauge);
  const Family::ShapeId shape = alone.shape(names);
  {
    auto other = std::make_shared<detail::LabelStore>();
    LabelBlock foreign(*other, values);
    EXPECT_EQ(alone.add(shape, foreign, 7, true), Family::Outcome::Added);
    LabelBlock again(*other, invalid);
    alone.addNew(shape, again, 8);
  }
  ASSERT_EQ(alone.size(), 2u);
  EXPECT_EQ(alone.sample(0).labelValue(0), "sdw1");
  EXPECT_EQ(alone.sample(1).labelValue(0), bad);
}

}  // namespace
}  // namespace tessellon::metrics
