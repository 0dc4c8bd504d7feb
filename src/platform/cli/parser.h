#pragma once

// A small command-line parser: long flags with values (--name=value or
// --name value), boolean flags (--name, --no-name), -h for help, --version,
// each flag at most once, no positional arguments. Errors come out as
// "<program>: error: <reason>, try --help".

#include <deque>
#include <ostream>
#include <string>
#include <string_view>

namespace tessellon::cli {

enum class Outcome {
  Continue,  // every flag read; go on with start-up
  ExitOk,    // help or version printed; end with status 0
  Error,     // the error line written; end with status 1
};

// The last element of the path the program was started under.
std::string programName(const char* argv0);

class Parser {
 public:
  explicit Parser(std::string programName);

  // The returned references stay valid for the parser's life and hold the
  // default until parse() sets them.
  std::string& stringFlag(std::string name, std::string help, std::string defaultValue);
  bool& boolFlag(std::string name, std::string help, bool defaultValue);

  // Adds --version, which prints the text and a line break.
  void version(std::string text);
  // Gives --help a short form, -<letter>.
  void helpShort(char letter);
  // Text the usage shows after the flags, under its own headings.
  void usageNotes(std::string text);

  // Reads argv[1..argc-1]. Help and version are acted on only when the whole
  // line was read without error; the first offending argument, left to right,
  // decides the error.
  Outcome parse(int argc, const char* const* argv, std::ostream& err);

  void writeUsage(std::ostream& out) const;
  // "<program>: error: <reason>, try --help" and a line break.
  void writeError(std::ostream& out, std::string_view reason) const;

 private:
  enum class Kind { String, Bool, Help, Version };
  struct Flag {
    std::string name;
    std::string help;
    Kind kind;
    std::string stringValue;
    bool boolValue = false;
    std::string defaultText;
    bool seen = false;
    bool hidden = false;
  };

  Flag& add(std::string name, std::string help, Kind kind);
  Flag* find(std::string_view name);
  Flag* findShort(char letter);
  void writeManPage(std::ostream& out) const;

  std::string program_;
  std::string versionText_;
  char helpShort_ = 0;
  std::string usageNotes_;
  std::deque<Flag> flags_;  // deque: references handed out stay put
};

}  // namespace tessellon::cli
