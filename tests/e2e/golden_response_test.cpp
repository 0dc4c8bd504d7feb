// The whole /metrics response of the real binary on each fixture against a
// golden file (tests/support/golden.h): the default catalogue as served.

#include <gtest/gtest.h>

#include <string>

#include "support/exporter_process.h"
#include "support/golden.h"
#include "support/test_cluster.h"

namespace tessellon::testing {
namespace {

// Runs one test per server shape, each Fixture pairing a cluster with its golden file and a test
// name. A test starts the exporter against that cluster, checks status and content type, then
// passes the body through maskResponse before the comparison, so a change in any unmasked part of
// the text fails it.
struct Fixture {
  Gp gp;
  const char* file;
  const char* name;
};

class GoldenResponseTest : public ::testing::TestWithParam<Fixture> {};

TEST_P(GoldenResponseTest, WholeResponseMatchesTheGoldenFile) {
  // Declared before the exporter, so it exists when the process starts and is destroyed only after
  // it.
  GoldenScene scene(GetParam().gp);
  ExporterProcess exporter(withDataSource(url(GetParam().gp)));
  ASSERT_TRUE(exporter.waitUntilListening()) << exporter.startError() << exporter.stderrText();
  const auto response = exporter.get("/metrics");
  ASSERT_TRUE(response) << "no answer from the binary";
  ASSERT_EQ(response->status, 200);
  EXPECT_EQ(response->header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  expectGolden(std::string("tests/e2e/golden/") + GetParam().file,
               maskResponse(response->body, defaultVolatileFamilies()));
}

// The last argument names the instances, as in
// Versions/GoldenResponseTest.WholeResponseMatchesTheGoldenFile/Gp6; names must stay unique.
INSTANTIATE_TEST_SUITE_P(Versions, GoldenResponseTest,
                         ::testing::Values(Fixture{Gp::V6, "v6.txt", "Gp6"},
                                           Fixture{Gp::V5, "v5.txt", "Gp5"},
                                           Fixture{Gp::V7, "v7.txt", "Gp7"},
                                           Fixture{Gp::Cb2, "cb2.txt", "Cb2"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessellon::testing
