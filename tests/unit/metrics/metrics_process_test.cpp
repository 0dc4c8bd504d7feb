/*
 * Checks the process figures twice: once as the default registry reports them for the running
 * test, where only bounds and relations can be asserted, and once from a made-up proc directory,
 * where exact numbers can. The fixture's tests write their files first and then gather through a
 * new collector and registry. Figures that cannot be read must turn into errors, not into families
 * with made-up values.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "platform/metrics/process_metrics.h"
#include "platform/metrics/registry.h"

namespace tessellon::metrics {
namespace {

// Takes the first sample of each family, so a family without samples must not get here.
std::map<std::string, double> values(const Gathered& g) {
  std::map<std::string, double> out;
  for (const Family& f : g.families) out[f.name()] = f.sample(0).value();
  return out;
}

TEST(MetricsProcess, DefaultRegistryServesTheStandardProcessMetrics) {
  Gathered g = defaultRegistry().gather();
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(g.errors.empty()) << g.errors.front().message;
  std::map<std::string, std::pair<std::string, ValueType>> want{
      {"process_cpu_seconds_total",
       {"Total user and system CPU time spent in seconds.", ValueType::Counter}},
      {"process_open_fds", {"Number of open file descriptors.", ValueType::Gauge}},
      {"process_max_fds", {"Maximum number of open file descriptors.", ValueType::Gauge}},
      {"process_virtual_memory_bytes", {"Virtual memory size in bytes.", ValueType::Gauge}},
      {"process_virtual_memory_max_bytes",
       {"Maximum amount of virtual memory available in bytes.", ValueType::Gauge}},
      {"process_resident_memory_bytes", {"Resident memory size in bytes.", ValueType::Gauge}},
      {"process_start_time_seconds",
       {"Start time of the process since unix epoch in seconds.", ValueType::Gauge}},
  };
  ASSERT_EQ(g.families.size(), want.size());
  for (const Family& f : g.families) {
    // Must stop the test on an unknown name, as the lookups below would insert an empty entry for
    // it.
    ASSERT_TRUE(want.contains(f.name())) << f.name();
    EXPECT_EQ(f.help(), want[f.name()].first);
    EXPECT_EQ(f.type(), want[f.name()].second) << f.name();
    EXPECT_EQ(f.size(), 1u);
    EXPECT_EQ(f.sample(0).labelCount(), 0u);
  }

  std::map<std::string, double> v = values(g);
  double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GE(v["process_cpu_seconds_total"], 0);
  EXPECT_GE(v["process_open_fds"], 3);  // at least the standard streams
  EXPECT_GE(v["process_max_fds"], v["process_open_fds"]);
  EXPECT_GT(v["process_resident_memory_bytes"], 1 << 20);
  EXPECT_GE(v["process_virtual_memory_bytes"], v["process_resident_memory_bytes"]);
  EXPECT_GE(v["process_virtual_memory_max_bytes"], v["process_virtual_memory_bytes"]);
  // The second of slack allows for a boot time known only in whole seconds.
  EXPECT_LE(v["process_start_time_seconds"], now + 1);
  EXPECT_GT(v["process_start_time_seconds"], now - 24 * 3600.0) << "started within a day";
}

// Process id and test name make the directory unique, so tests running in parallel do not share
// files.
class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("metrics-proc-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root_ / "self" / "fd");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void write(const std::string& rel, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // gather reads it.
    std::ofstream(root_ / rel) << text;
  }
  Gathered gather() {
    ProcessCollector c((root_ / "self").string());
    Registry r;
    EXPECT_FALSE(r.registerCollector(c));
    return r.gather();
  }
  std::filesystem::path root_;
};

TEST_F(FakeProc, ReadsStatLimitsAndFds) {
  // CPU and start times are written in this machine's clock ticks, so the expected seconds hold at
  // any tick rate: 3 + 1 = 4 seconds of CPU, and a start 50 seconds after boot, 1700000000 + 50.
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  // A command name with blanks and parentheses must not shift the fields.
  write("self/stat", "42 (we (ird) name) S 1 42 42 0 -1 4194560 100 0 0 0 " +
                         std::to_string(static_cast<int>(3 * tick)) + " " +
                         std::to_string(static_cast<int>(1 * tick)) + " 0 0 20 0 1 0 " +
                         std::to_string(static_cast<int>(50 * tick)) +
                         " 81920000 861 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
  write("stat", "cpu  1 2 3\nbtime 1700000000\nprocesses 5\n");
  // The soft limit is the one reported, hence 1024 and not 4096. An unlimited address space reads
  // as the largest 64-bit value.
  write("self/limits",
        "Limit                     Soft Limit           Hard Limit           Units     \n"
        "Max open files            1024                 4096                 files     \n"
        "Max address space         unlimited            unlimited            bytes     \n");
  for (int i = 0; i < 4; ++i) write("self/fd/" + std::to_string(i), "");

  Gathered g = gather();
  EXPECT_TRUE(g.errors.empty());
  std::map<std::string, double> v = values(g);
  EXPECT_DOUBLE_EQ(v["process_cpu_seconds_total"], 4);
  EXPECT_EQ(v["process_open_fds"], 4);
  EXPECT_EQ(v["process_max_fds"], 1024);
  EXPECT_EQ(v["process_virtual_memory_max_bytes"], 18446744073709551615.0);
  EXPECT_EQ(v["process_virtual_memory_bytes"], 81920000);
  // Resident memory is given in pages, unlike virtual memory, which is already in bytes.
  EXPECT_EQ(v["process_resident_memory_bytes"], 861 * page);
  EXPECT_DOUBLE_EQ(v["process_start_time_seconds"], 1700000050);
}

TEST_F(FakeProc, UnreadableFiguresBecomeGatheringErrors) {
  write("self/stat", "42 (cut short) S 1\n");  // no limits, no boot time
  // Plain remove suffices because this test put nothing in the directory.
  std::filesystem::remove(root_ / "self" / "fd");
  Gathered g = gather();
  EXPECT_TRUE(g.families.empty());
  // Four figures need the stat line, two the limits and one the descriptor directory.
  EXPECT_EQ(g.errors.size(), 7u);  // one per figure
}

}  // namespace
}  // namespace tessellon::metrics
