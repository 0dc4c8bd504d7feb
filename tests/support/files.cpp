/*
 * Makes a temporary directory and removes it again, reads and writes whole files, and builds paths
 * from environment variables, answering with an empty path, false or nothing where a step fails.
 */
#include "support/files.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace tessellon::testing {

TempDir::TempDir(const std::string& stem) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + stem + ".XXXXXX";
  // mkdtemp overwrites the six X's in place, so it needs a writable buffer with its own
  // terminating zero. When it fails, path_ stays empty.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(const std::string& name) const {
  return path_ + "/" + name;
}

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing writes out what is still buffered, so a full disk also shows in the state tested next.
  out.close();
  return static_cast<bool>(out);
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string sourcePath(std::string_view relative) {
  const char* source = std::getenv("TESSELLON_SOURCE_DIR");
  return std::string(source != nullptr && *source != '\0' ? source : ".") + "/" +
         std::string(relative);
}

std::string toolPath(const char* variable) {
  const char* value = std::getenv(variable);
  // CMake writes NAME-NOTFOUND for a program it did not find.
  if (value == nullptr || std::string_view(value).ends_with("NOTFOUND")) return "";
  return value;
}

}  // namespace tessellon::testing
