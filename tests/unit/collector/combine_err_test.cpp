/*
 * Checks how combineErr folds a list of optional errors into one: absent and empty messages are
 * dropped, the rest are joined with "; ", and a list with nothing left gives no error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collector/combine_err.h"

namespace tessellon::collector {
namespace {

struct Case {
  const char* name;
  std::vector<MaybeError> errs;
  MaybeError want;
};

TEST(CombineErr, JoinsPresentMessagesInListOrder) {
  const MaybeError none;
  const std::vector<Case> cases{
      {"empty list", {}, std::nullopt},
      {"all absent", {none, none}, std::nullopt},
      {"only empty messages", {Error{""}, none, Error{""}}, std::nullopt},
      {"one", {Error{"a"}}, Error{"a"}},
      {"absent between", {Error{"a"}, none, Error{"b"}}, Error{"a; b"}},
      {"empty first", {Error{""}, Error{"b"}}, Error{"b"}},
      {"empty between", {Error{"a"}, Error{""}, Error{"b"}}, Error{"a; b"}},
      {"order kept", {Error{"c"}, Error{"b"}, Error{"a"}}, Error{"c; b; a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MaybeError got = combineErr(c.errs);
    // Stops the test on a mismatch, because reading the message of an empty optional below would
    // be undefined.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->message, c.want->message);
    }
  }
}

}  // namespace
}  // namespace tessellon::collector
