#pragma once

// Golden files: a whole text-format response, with the values that change
// from run to run masked, against a file kept in the tree. A renamed family,
// a changed help text, label, type or order shows at once.
// TESSELLON_UPDATE_GOLDEN=1 writes the files anew instead of comparing.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/sessions.h"
#include "support/test_cluster.h"

namespace tessellon::testing {

// A family whose value differs from run to run (durations, uptimes, sizes,
// counts that depend on the server's sessions at the moment of the scrape),
// and those of its labels whose values do too; or every family whose name
// begins so.
struct VolatileFamily {
  std::string_view family;
  std::set<std::string_view> labels;
  bool namePrefix = false;
};

// The families of the default catalogue and the exporter's own that vary.
const std::vector<VolatileFamily>& defaultVolatileFamilies();

// The response with the values of the volatile families and their listed
// labels written as "<masked>", the test cluster's superuser (the OS user
// running the tests) as "<cluster superuser>", each run of sample lines that
// names it sorted, and samples that became the same line written once.
std::string maskResponse(const std::string& body, const std::vector<VolatileFamily>& volatiles);

// Compares got with the file at `path` below the source tree, or writes the
// file when TESSELLON_UPDATE_GOLDEN=1 (and skips the test).
void expectGolden(std::string_view path, const std::string& got);

// The server as every golden file shows it: no session of an earlier test
// left, the set's observer session open, and a session of the fixture role
// holding a share lock on one of the fixture's tables, so the locks family
// has a sample. Lives as long as the test's scrape.
class GoldenScene {
 public:
  explicit GoldenScene(Gp gp);

 private:
  SessionSet sessions_;
};

}  // namespace tessellon::testing
