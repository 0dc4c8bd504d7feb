/*
 * Pins the canonical form of request paths and the escaping of text for a path, a query and HTML.
 * Each path row runs as its own parameterised test, while the escape rows are looped over in one
 * test that puts the same text through escapePath and escapeQuery, so their differences stand side
 * by side.
 */
#include "platform/http/path.h"

#include <gtest/gtest.h>

namespace tessellon::http {
namespace {

struct CleanCase {
  std::string path;
  std::string clean;
};

class CleanPathTest : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanPathTest, GivesTheCanonicalForm) {
  EXPECT_EQ(cleanPath(GetParam().path), GetParam().clean) << "path: " << GetParam().path;
}

// A trailing slash survives, but a closing dot segment leaves none: "/metrics/." gives "/metrics",
// "/metrics/./" gives "/metrics/". Dot-dot stops at the root, and "..." is an ordinary name.
INSTANTIATE_TEST_SUITE_P(
    Paths, CleanPathTest,
    ::testing::Values(CleanCase{"/metrics", "/metrics"}, CleanCase{"/", "/"}, CleanCase{"", "/"},
                      CleanCase{"metrics", "/metrics"}, CleanCase{"//metrics", "/metrics"},
                      CleanCase{"/a//b///c", "/a/b/c"}, CleanCase{"/metrics/", "/metrics/"},
                      CleanCase{"/metrics//", "/metrics/"}, CleanCase{"/./metrics", "/metrics"},
                      CleanCase{"/metrics/.", "/metrics"}, CleanCase{"/metrics/./", "/metrics/"},
                      CleanCase{"/a/../metrics", "/metrics"}, CleanCase{"/a/b/..", "/a"},
                      CleanCase{"/a/b/../", "/a/"}, CleanCase{"/..", "/"},
                      CleanCase{"/../../metrics", "/metrics"}, CleanCase{"/metrics/..", "/"},
                      CleanCase{"/metrics/../", "/"}, CleanCase{"//", "/"},
                      CleanCase{"/...", "/..."}, CleanCase{"/.a/..b/", "/.a/..b/"}));

struct EscapeCase {
  std::string text;
  std::string path;
  std::string query;
};

TEST(EscapeTest, KeepsHeaderValuesFreeOfControlBytes) {
  // A path must encode "?", "#" and "%", while a query keeps them. The NUL row passes its length,
  // 6, because the literal would otherwise end at the NUL.
  const EscapeCase cases[] = {
      {"/metrics", "/metrics", "/metrics"},
      {"/a b", "/a%20b", "/a%20b"},
      {"/x\r\nSet-Cookie: a", "/x%0D%0ASet-Cookie:%20a", "/x%0D%0ASet-Cookie:%20a"},
      {"/what?no#frag", "/what%3Fno%23frag", "/what?no#frag"},
      {"/100%", "/100%25", "/100%"},
      {"/caf\xC3\xA9", "/caf%C3%A9", "/caf%C3%A9"},
      {"/a-b_c.d~e$f&g+h,i:j;k=l@m", "/a-b_c.d~e$f&g+h,i:j;k=l@m", "/a-b_c.d~e$f&g+h,i:j;k=l@m"},
      {std::string("/nul\0x", 6), "/nul%00x", "/nul%00x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapePath(c.text), c.path) << c.text;
    EXPECT_EQ(escapeQuery(c.text), c.query) << c.text;
  }
}

TEST(EscapeTest, HtmlEntities) {
  EXPECT_EQ(escapeHtml("/a?b=1&c=<\"'>"), "/a?b=1&amp;c=&lt;&#34;&#39;&gt;");
}

}  // namespace
}  // namespace tessellon::http
