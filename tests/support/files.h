#pragma once

// Files of the tests: a temporary directory removed with its contents, whole
// file reads and writes, and the project's own files found through
// $TESSELLON_SOURCE_DIR.

#include <optional>
#include <string>
#include <string_view>

namespace tessellon::testing {

// A directory under $TMPDIR (or /tmp) that lives as long as its holder and is
// removed with everything in it afterwards.
class TempDir {
 public:
  // `stem` names the directory's purpose in its name, for whoever finds one.
  explicit TempDir(const std::string& stem = "tessellon");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when the directory could not be made.
  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

// Writes the text to the file, replacing it; false on failure.
bool writeFile(const std::string& path, const std::string& text);

// The whole file; nothing when it cannot be read.
std::optional<std::string> readFile(const std::string& path);

// A file of the source tree, by its path relative to the top directory.
std::string sourcePath(std::string_view relative);

// The path a tool was found at by the build (an environment variable the test
// runner sets); "" when it was not found.
std::string toolPath(const char* variable);

}  // namespace tessellon::testing
