#pragma once

// Connection sources for tests: the collector and the database size scraper
// are handed one instead of reading the process environment.

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "collector/database_size.h"
#include "collector/dsn.h"
#include "collector/scraper.h"

namespace tessellon::testing {

// Always the same connection string.
inline collector::ConnectionSource fixedSource(const std::string& connectionString) {
  return [connectionString] { return connectionString; };
}

// Variables read from a map the caller keeps (and may change between cycles);
// a name it lacks reads as unset.
inline collector::Environment mapEnvironment(const std::map<std::string, std::string>& variables) {
  return [&variables](const char* name) {
    const auto found = variables.find(name);
    return found == variables.end() ? std::string() : found->second;
  };
}

// The scrapers with the database size scraper, when among them, replaced by
// `own`, so its connections to each database come from the test's source too.
inline std::vector<const collector::Scraper*> withDatabaseSize(
    std::vector<const collector::Scraper*> scrapers, const collector::databaseSizeScraper& own) {
  std::replace_if(
      scrapers.begin(), scrapers.end(),
      [&](const collector::Scraper* s) { return s->Name() == own.Name(); }, &own);
  return scrapers;
}

}  // namespace tessellon::testing
