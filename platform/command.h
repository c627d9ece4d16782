// The command line of a tool, declared once beside the code that runs it.
//
// Each tool describes itself in a ToolDeclaration: name, purpose, its
// positional arguments with their kinds, its options and its usage screen.
// RunTool parses and checks argv against that declaration before the tool's
// code runs, so tools never count arguments, convert numbers or exit
// themselves, and a bad command line fails before any file is read:
//
//   - "-h" or "--help" as the only argument shows the help page made from
//     the declaration (purpose, arguments, options, rules, example), status 0;
//   - too few or too many positional arguments show the usage screen with
//     status 1;
//   - an unknown option prints "Can not parse argument <arg>" on standard
//     error, then the usage screen, status 1;
//   - an integer or real argument that is not wholly a number of its kind is
//     an error, "argument N "<text>": not an integer" (or "not a number");
//   - every file the tool will write is checked (name, folder, permission);
//   - an Error thrown anywhere is printed once as "<tool>: error: <message>".
//
// Errors give status 2. "--declaration" as the only argument prints the
// declaration in a line format for the driver, completion and tests;
// "--man" as the only argument prints the help page as a roff manual page
// (nimbo-<tool>(1)), which the build installs.
#pragma once

#include <string>
#include <vector>

#include "format.h"

namespace nimbo {

// What an argument holds; decides how RunTool checks it.
enum class Kind {
  kInputImage,     // an image file the tool reads
  kOutputImage,    // an image file the tool writes: .nii, .nii.gz, .hdr or .img
  kInPlaceImage,   // an image file the tool reads and then replaces
  kOutputPicture,  // a PNG file the tool writes
  kInteger,        // a base-10 integer within 32 bits
  kReal,           // a number as strtod reads it, all of the text
  kText,           // any text
  kFolder,         // a folder the tool writes into
  kSwitch,         // an option that takes no value
};

// The name of a kind as the declaration prints it, e.g. "input-image".
const char* KindName(Kind kind);

struct Argument {
  const char* name;         // as the usage line calls it
  Kind kind;
  const char* description;  // one line for help pages
  bool optional = false;    // may be left out; only trailing arguments are
  // Taken once or more (zero or more when also optional); only the last
  // argument may be repeated. CommandLine::Count() tells how many were given.
  bool repeated = false;
};

struct Option {
  const char* name;         // the whole word, e.g. "-x"
  Kind kind;                // kSwitch, or the kind of the one value it takes
  const char* description;
};

struct ToolDeclaration {
  const char* name;
  const char* purpose;               // one line
  std::vector<Argument> arguments = {};  // positional, in order
  std::vector<Option> options = {};      // after the positional arguments
  // For the help page and manual page: what a user must know beyond the
  // argument descriptions (edge voxels, lookups, kept labels...), and one
  // command line with what it does. Paragraphs are separated by "\n".
  const char* rules = "";
  const char* example = "";
  const char* usage;                 // the usage screen, exactly as printed
  bool banner = false;               // banner line first, and last after a run
  bool echo_paths = false;           // "Input volume:"/"Ouput volume:" lines
};

// A checked command line. Positions count from 1 as in argv; every value
// was checked against its declared kind, so the accessors do not fail.
class CommandLine {
 public:
  // Number of positional arguments given.
  int Count() const { return static_cast<int>(positional_.size()); }
  // Whether positional argument i was given (false for a left-out optional).
  bool Has(int i) const { return i >= 1 && i <= Count(); }
  // Positional argument i as given. Needs Has(i).
  const char* Text(int i) const { return positional_.at(static_cast<size_t>(i - 1)); }
  const char* Path(int i) const { return Text(i); }
  // Positional argument i as a number; needs the declared kind.
  int Integer(int i) const;
  double Real(int i) const;

  // Whether the option appeared (a switch, or an option with its value).
  bool Given(const std::string& option) const;
  // The value of the last occurrence of an option, or fallback without one.
  int Integer(const std::string& option, int fallback) const;
  double Real(const std::string& option, double fallback) const;

 private:
  friend class CommandLineParser;
  const char* OptionValue(const std::string& option) const;

  std::vector<const char*> positional_;
  std::vector<std::pair<std::string, const char*>> options_;  // in order given
};

// The help page of a tool as `nimbo help <tool>` and `<tool> --help` print it.
std::string HelpPage(const ToolDeclaration& tool);

// The same page as a roff manual page, nimbo-<tool>(1).
std::string ManualPage(const ToolDeclaration& tool);

// Runs a tool: checks argv against the declaration (see the top of this
// file), prepares file input and output, then calls run. Returns the exit
// status: 0 after a run, 1 after a usage screen, 2 after an error (an Error,
// running out of memory, or standard output that could not be written).
int RunTool(const ToolDeclaration& tool, int argc, char** argv, void (*run)(const CommandLine&));

}  // namespace nimbo
