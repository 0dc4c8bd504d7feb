#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sql/sql.h"

namespace tessellon::sql {
namespace {

struct MaskCase {
  const char* connectionString;
  const char* secret;  // must not appear in the output
  const char* want;
};

TEST(SqlConninfo, DescribeNeverShowsThePassword) {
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
    std::string masked = describe(c.connectionString, {});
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

struct ConnectErrorCase {
  std::string connectionString;
  std::vector<std::string> secrets;  // no piece of the password may show
  std::string want;                  // the start of the error
};

// The errors come from libpq itself: each string is refused while parsing or
// at once on a loopback port where nothing listens.
TEST(SqlConninfo, ConnectErrorsNeverShowThePassword) {
  const std::string refused =
      "connection to server at \"127.0.0.1\", port 1 failed: Connection refused";
  const ConnectErrorCase cases[] = {
      {"postgresql://gp6:50%offSecret@127.0.0.1:1/db",
       {"50%off", "offSecret"},
       "invalid percent-encoded token: \"********\""},
      {"postgresql://gp6:ab%00cd@127.0.0.1:1/db",
       {"ab%00cd"},
       "forbidden value %00 in percent-encoded value: \"********\""},
      {"postgresql://gp6:x%22y%zz@127.0.0.1:1/db",
       {"%22y", "y%zz"},
       "invalid percent-encoded token: \"********\""},
      {"postgresql://gp6@127.0.0.1:1/db?password=50%offSecret",
       {"offSecret"},
       "invalid percent-encoded token: \"********\""},
      {"postgresql://gp6:Secret@[::1/db",
       {"Secret"},
       "end of string reached when looking for matching \"]\" in IPv6 host address in URI: "
       "\"********\""},
      {"postgresql://gp6:Secret@[]/db",
       {"Secret"},
       "IPv6 host address may not be empty in URI: \"********\""},
      {"postgresql://gp6@127.0.0.1:1/db?passwordSecret",
       {"Secret"},
       "missing key/value separator \"=\" in URI query parameter: \"********\""},
      // libpq stops the user part at the first "/" and reads "pa" as the port.
      {"postgresql://gp6:pa/ss@127.0.0.1:1/db",
       {"\"pa\"", "ss@"},
       "invalid integer value \"********\""},
      {"host=127.0.0.1 port=1 user=gp6 password=pa ss",
       {"\"ss\""},
       "missing \"=\" after \"********\""},
      {"host=127.0.0.1 port=1 password='Secret",
       {"Secret"},
       "unterminated quoted string in connection info string"},
      // A misspelt keyword where no password could be stays readable,
      // written or percent-encoded.
      {"postgresql://gp6:Secret@127.0.0.1:1/db?connect_timout=5",
       {"Secret"},
       "invalid URI query parameter: \"connect_timout\""},
      {"postgresql://gp6:Secret@127.0.0.1:1/db?connect%5Ftimout=5",
       {"Secret"},
       "invalid URI query parameter: \"connect_timout\""},
      {"host=127.0.0.1 port=1 sslmod=require password=Secret",
       {"Secret"},
       "invalid connection option \"sslmod\""},
      {"host=127.0.0.1 port=1 password=Secret dbname=db sslmod=require",
       {"Secret"},
       "invalid connection option \"sslmod\""},
      {"postgresql://gp6@127.0.0.1:1/db?password=Secret&application_name=x&sslmod=require",
       {"Secret"},
       "invalid URI query parameter: \"sslmod\""},
      // Right after the password, a misspelt keyword is the operator's
      // option, in either form.
      {"host=127.0.0.1 port=1 user=u password=Secret sslmod=require",
       {"Secret"},
       "invalid connection option \"sslmod\""},
      {"host=127.0.0.1 port=1 password='Sec ret' SSLMODE=require",
       {"Sec"},
       "invalid connection option \"SSLMODE\""},
      {"host=127.0.0.1 port=1 password=Secret dbnmae=db",
       {"Secret"},
       "invalid connection option \"dbnmae\""},
      {"postgresql://gp6@127.0.0.1:1/db?password=Secret&sslmod=require",
       {"Secret"},
       "invalid URI query parameter: \"sslmod\""},
      // Right after an unquoted password any other word could be its tail.
      {"host=127.0.0.1 port=1 password=Sec ret=require",
       {"ret"},
       "invalid connection option \"********\""},
      {"host=127.0.0.1 port=1 password=Sec usr=require",
       {"usr"},
       "invalid connection option \"********\""},
      // The misspelt keyword is the password's text too.
      {"host=127.0.0.1 port=1 password=sslmod sslmod=require",
       {"sslmod"},
       "invalid connection option \"********\""},
      {"host=127.0.0.1 port=1 password='Sec ret' x=1",
       {"Sec"},
       "invalid connection option \"********\""},
      {"postgresql://gp6@127.0.0.1:1/db?password=Sec&ret=1",
       {"ret"},
       "invalid URI query parameter: \"********\""},
      // The keyword is also the password's text.
      {"host=127.0.0.1 port=1 colour=blue password=colour",
       {"colour"},
       "invalid connection option \"********\""},
      // A double quote, as written or encoded, could shift the pieces.
      {"host=127.0.0.1 port=1 password=a\"b colour=blue",
       {"colour", "a\"b"},
       "invalid connection option \"********\""},
      {"postgresql://gp6@127.0.0.1:1/db?password=Sec&re%22t=1",
       {"re", "t="},
       "invalid URI query parameter: \"********\""},
      // Parsed, but the password's "@" ended the user part: the rest of it
      // became the host and port.
      {"postgresql://gp6?password=p@127.0.0.1:1",
       {"127.0.0.1", "port 1"},
       "connection to server at \"********\""},
      // Parsed: libpq's message is kept whole.
      {"postgresql://gp6:Secret@127.0.0.1:1/db", {"Secret"}, refused},
      {"host=127.0.0.1 port=1 password=127.0.0", {}, "connection to server at \"********\""},
      {"password='a\"b' host=127.0.0.1 port=1", {}, "connection to server at \"********\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connectionString);
    auto handle = Handle::open(c.connectionString);
    const MaybeError err = handle->ping();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->message.starts_with(c.want)) << err->message;
    for (const std::string& secret : c.secrets) {
      EXPECT_EQ(err->message.find(secret), std::string::npos) << err->message;
    }
  }
}

TEST(SqlConninfo, QuotedPiecesHoldingThePasswordAreMasked) {
  EXPECT_EQ(maskConnectionError("could not translate host name \"Secret.example\" to address",
                                "host=h password=Secret"),
            "could not translate host name \"********\" to address");
  EXPECT_EQ(maskConnectionError("no quoted piece: Secret", "host=h password=Secret"),
            "no quoted piece: Secret");
  EXPECT_EQ(maskConnectionError("host \"h\" refused", "host=h"), "host \"h\" refused");
  // A URL whose password holds a bare "@": libpq reads the user part up to
  // the first one, and quotes the rest of the password as a host name.
  EXPECT_EQ(maskConnectionError("could not translate host name \"ss@127.0.0.1\" to address",
                                "postgresql://gp6:pa@ss@127.0.0.1:1/db"),
            "could not translate host name \"********\"");
  // A "[" before the password makes it part of the host address.
  EXPECT_EQ(maskConnectionError("could not translate host name \"::1?password=Secret\" to address",
                                "postgresql://[::1?password=Secret]/db"),
            "could not translate host name \"********\"");
}

}  // namespace
}  // namespace tessellon::sql
