#include <gtest/gtest.h>

#include "platform/sql/sql.h"

namespace tessellon::sql {
namespace {

struct MaskCase {
  const char* connectionString;
  const char* secret;  // must not appear in the output
  const char* want;
};

TEST(SqlConninfo, MaskPasswordNeverShowsThePassword) {
  const MaskCase cases[] = {
      {"postgresql://gp:s3cr3t@db.example:5432/postgres?sslmode=disable", "s3cr3t",
       "user=gp password=******** dbname=postgres host=db.example port=5432 sslmode=disable"},
      {"postgresql://gp:p%20w%3A%40%2Fx@h/db", "p w:@/x",
       "user=gp password=******** dbname=db host=h"},
      {"postgres://h/db?password=inquery&user=gp", "inquery",
       "user=gp password=******** dbname=db host=h"},
      {"host=h user=gp password=plain dbname=db", "plain",
       "user=gp password=******** dbname=db host=h"},
      {"host=h password='with blank\\'s' dbname='my db'", "with blank",
       "password=******** dbname='my db' host=h"},
      {"host=h password=", "", "password=******** host=h"},
      {"host=h dbname=db", "", "dbname=db host=h"},
      // Not parsable: the text itself is never shown.
      {"host=h password='unterminated", "unterminated",
       "(connection string not shown: it does not parse)"},
      {"postgresql://gp:%zzsecret@h/db", "secret",
       "(connection string not shown: it does not parse)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connectionString);
    std::string masked = maskPassword(c.connectionString);
    EXPECT_EQ(masked, c.want);
    if (*c.secret) {
      EXPECT_EQ(masked.find(c.secret), std::string::npos);
    }
  }
}

TEST(SqlConninfo, DescribeAppliesOverridesAndMasks) {
  EXPECT_EQ(describe("postgresql://gp:pw@h:5432/postgres", {{"dbname", "sales"}}),
            "user=gp password=******** dbname=sales host=h port=5432");
  EXPECT_EQ(describe("host=h password=pw", {{"dbname", "it's here"}}),
            "password=******** host=h dbname='it\\'s here'");
  EXPECT_EQ(describe("host=h", {{"password", "pw"}}), "host=h password=********");
}

}  // namespace
}  // namespace tessellon::sql
