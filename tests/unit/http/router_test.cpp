/*
 * Registers handlers under path patterns and checks which answer Router gives a request: the
 * handler's own, a 301 to another spelling of the path, a 404, or a 414 when the redirect target
 * would be too long. Requests are built directly and not parsed, so a path can hold raw bytes, and
 * each handler echoes its name to show which route was taken. The last tests cover registration,
 * where handle returns an error for a pattern it refuses.
 */
#include "platform/http/router.h"

#include <gtest/gtest.h>

namespace tessellon::http {
namespace {

// Each handler answers with its own name and the path it was given, so a
// test sees which route a request reached.
Handler named(const std::string& name) {
  // The name is copied into the closure because the handler is called long after the argument, a
  // temporary string, is gone.
  return [name](const Request& request) {
    Response response;
    response.contentType = "text/plain";
    response.body = name + " " + request.method + " " + request.path;
    return response;
  };
}

Request get(std::string path, std::string query = "", std::string method = "GET") {
  Request request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.query = std::move(query);
  return request;
}

struct RouteCase {
  Request request;
  int status;
  std::string body;      // for 200 and 404
  std::string location;  // for 301
};

class RouterTest : public ::testing::TestWithParam<RouteCase> {
 protected:
  void SetUp() override {
    // handle returns an error only when it refuses, so false means registered. The two probe
    // patterns are nested to show that the longer one wins: "/probe/deep/x" reaches "deep", though
    // "/probe/" covers it as well.
    ASSERT_FALSE(router.handle("/metrics", named("metrics")));
    ASSERT_FALSE(router.handle("/probe/", named("probe")));
    ASSERT_FALSE(router.handle("/probe/deep/", named("deep")));
  }
  Router router;
};

TEST_P(RouterTest, Routes) {
  const RouteCase& c = GetParam();
  Response response = router.serve(c.request);
  SCOPED_TRACE(c.request.method + " " + c.request.path + " ?" + c.request.query);
  EXPECT_EQ(response.status, c.status);
  // A redirect row is judged by its Location alone and leaves the body column empty; the redirect
  // body has a test of its own.
  if (c.status == 301) {
    EXPECT_EQ(response.header("Location"), c.location);
  } else {
    EXPECT_EQ(response.body, c.body);
  }
}

const std::string notFound = "404 page not found\n";

// A pattern without a final slash matches only itself, so "/metrics/" is not found, while one with
// a slash covers all below it. Cleaning comes before the lookup: "/metrics/.." redirects to "/"
// although nothing is registered there. Both corrections fit in one redirect, "//probe" going
// straight to "/probe/".
INSTANTIATE_TEST_SUITE_P(
    Requests, RouterTest,
    ::testing::Values(
        // exact match, any method
        RouteCase{get("/metrics"), 200, "metrics GET /metrics", ""},
        RouteCase{get("/metrics", "", "POST"), 200, "metrics POST /metrics", ""},
        RouteCase{get("/metrics", "", "HEAD"), 200, "metrics HEAD /metrics", ""},
        RouteCase{get("/metrics", "a=1"), 200, "metrics GET /metrics", ""},
        RouteCase{get("/metrics/"), 404, notFound, ""},
        RouteCase{get("/metricsx"), 404, notFound, ""},
        RouteCase{get("/metrics/x"), 404, notFound, ""}, RouteCase{get("/"), 404, notFound, ""},
        // non-canonical paths, query kept
        RouteCase{get("//metrics"), 301, "", "/metrics"},
        RouteCase{get("/a/../metrics", "x=1&y=2"), 301, "", "/metrics?x=1&y=2"},
        RouteCase{get("/./metrics", "", "POST"), 301, "", "/metrics"},
        RouteCase{get("/metrics/."), 301, "", "/metrics"},
        RouteCase{get("/metrics/.."), 301, "", "/"},
        RouteCase{get("/metrics//"), 301, "", "/metrics/"},
        RouteCase{get("metrics"), 301, "", "/metrics"},
        // a subtree: the bare form redirects, everything below is served
        RouteCase{get("/probe", "target=db1"), 301, "", "/probe/?target=db1"},
        RouteCase{get("//probe"), 301, "", "/probe/"},
        RouteCase{get("/probe/"), 200, "probe GET /probe/", ""},
        RouteCase{get("/probe/a/b"), 200, "probe GET /probe/a/b", ""},
        RouteCase{get("/probe/deep"), 301, "", "/probe/deep/"},
        RouteCase{get("/probe/deep/x"), 200, "deep GET /probe/deep/x", ""},
        RouteCase{get("/probex"), 404, notFound, ""},
        RouteCase{get("/probe/a/../../metrics"), 301, "", "/metrics"},
        // what comes back in the Location header is escaped
        RouteCase{get("//x\r\nSet-Cookie: a=b", "q\r\nX: y"), 301, "",
                  "/x%0D%0ASet-Cookie:%20a=b?q%0D%0AX:%20y"}));

TEST(RouterNotFoundTest, PlainTextAnswer) {
  Router router;
  ASSERT_FALSE(router.handle("/metrics", named("metrics")));
  Response response = router.serve(get("/nothing"));
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(response.body, "404 page not found\n");
}

TEST(RouterRedirectTest, SmallHtmlBodyOnlyForGetAndHead) {
  Router router;
  ASSERT_FALSE(router.handle("/metrics", named("metrics")));
  Response got = router.serve(get("//metrics", "a=1&b=<2>"));
  EXPECT_EQ(got.contentType, "text/html; charset=utf-8");
  // The query comes back inside an HTML attribute, so its "&", "<" and ">" must appear as entities
  // or they would be read as markup.
  EXPECT_EQ(got.body, "<a href=\"/metrics?a=1&amp;b=&lt;2&gt;\">Moved Permanently</a>.\n\n");
  Response posted = router.serve(get("//metrics", "", "POST"));
  EXPECT_EQ(posted.status, 301);
  EXPECT_EQ(posted.body, "");
  EXPECT_EQ(posted.contentType, "");
}

// A redirect never sends back many times the target it was asked: the
// Location at most 8 KiB, after escaping.
TEST(RouterRedirectTest, ATargetTooLongToRedirectGets414) {
  Router router;
  ASSERT_FALSE(router.handle("/metrics/", named("metrics")));
  // The prefix "/metrics/?" takes 10 bytes, so this query brings the Location to exactly 8,192.
  const std::string query(8 * 1024 - 10, 'q');
  const Response longest = router.serve(get("/metrics", query));
  EXPECT_EQ(longest.status, 301);
  // Compared as a plain truth value, so a failure does not print two strings of 8 KiB.
  EXPECT_TRUE(longest.header("Location") == "/metrics/?" + query);
  struct Case {
    std::string path, query;
  };
  // The first is one byte past the limit. The last is short as sent, but each blank grows to
  // "%20", so a check made before escaping would let it through.
  const Case tooLong[] = {
      {"/metrics", query + "q"},
      {"//" + std::string(250'000, 'a'), ""},
      {"/metrics", std::string(3000, ' ')},  // 9,000 bytes once escaped
  };
  for (const Case& c : tooLong) {
    const Response response = router.serve(get(c.path, c.query));
    EXPECT_EQ(response.status, 414) << c.path.size() << " " << c.query.size();
    EXPECT_EQ(response.header("Location"), "");
    EXPECT_EQ(response.body, "414 URI too long\n");
  }
}

TEST(RouterHandleTest, RefusesPatternsNoRequestCouldReach) {
  struct Case {
    std::string pattern;
    std::string error;
  };
  // The last row is well formed and fails only because "/metrics" is registered before the loop.
  const Case cases[] = {
      {"", "path \"\" does not begin with \"/\""},
      {"metrics", "path \"metrics\" does not begin with \"/\""},
      {"/a//b", "path \"/a//b\" is not in canonical form (\"/a/b\"), so no request could reach it"},
      {"/metrics/./",
       "path \"/metrics/./\" is not in canonical form (\"/metrics/\"), so no request could reach "
       "it"},
      {"/metrics", "path \"/metrics\" is registered twice"},
  };
  Router router;
  ASSERT_FALSE(router.handle("/metrics", named("metrics")));
  for (const auto& c : cases) {
    MaybeError error = router.handle(c.pattern, named("other"));
    ASSERT_TRUE(error) << c.pattern;
    EXPECT_EQ(error->message, c.error);
  }
  // The refused second registration must leave the first handler in place, or the body would begin
  // with "other".
  EXPECT_EQ(router.serve(get("/metrics")).body, "metrics GET /metrics");
}

TEST(RouterHandleTest, RootServesEverything) {
  Router router;
  // "/" ends in a slash, so it is a subtree pattern like the others and covers every path.
  ASSERT_FALSE(router.handle("/", named("root")));
  EXPECT_EQ(router.serve(get("/anything/at/all")).body, "root GET /anything/at/all");
}

}  // namespace
}  // namespace tessellon::http
