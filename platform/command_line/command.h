// The command line of a tool, declared once beside the code that runs it.
//
// Each tool describes itself in a ToolDeclaration: name, purpose, its
// positional arguments with their kinds and limits, its options and its usage
// screen. RunTool parses and checks argv against that declaration before the
// tool's code runs, so tools never count arguments, convert numbers or exit
// themselves, and a bad command line fails before any file is read:
//
//   - "-h" or "--help" as the only argument shows the help page made from
//     the declaration (purpose, arguments, options, rules, example), status 0;
//   - options may stand anywhere among the arguments; "--" ends them (every
//     word after it is a positional argument). A word that is not a declared
//     option but starts with "-" or "--" and a letter is an unknown option;
//     a word that is wholly a number ("-3", "-0.5", "-inf") is a value;
//   - an option takes as many of the words after it as it may (Option::counts)
//     while they are not option words; past its smallest count a numeric
//     option takes only numbers of its kind, so "-spacing 1 in.nii" leaves
//     in.nii to the positional arguments;
//   - too few positional arguments show the usage screen with status 1; too
//     many do too, after "Can not parse argument <first surplus word>" on
//     standard error when the tool has options;
//   - an unknown option, or an option with a number of values it does not
//     take, prints "Can not parse argument <word>" on standard error (for a
//     count, followed by ": takes 1 or 3 values, not 2"), then the usage
//     screen, status 1;
//   - an integer or real value that is not wholly a number of its kind is an
//     error, "argument N "<text>": not an integer" (or "not a number"); one
//     outside its declared limits is an error too ("must be at least 1",
//     "must be 0 or 1", "not one of nearest, linear"); N counts the words
//     after the tool name, options included;
//   - every file the tool will write is checked (name, folder, permission),
//     and refused when it is one of the input images, positional or given
//     through an option (the same file by any name);
//   - an Error thrown anywhere is printed once as "<tool>: error: <message>".
//
// Errors give status 2. "--declaration" as the only argument prints the
// declaration in a line format for completion, scripts and tests (see
// PrintDeclaration in command.cpp); "--man" as the only argument prints the
// help page as a roff manual page (nimbo-<tool>(1)), which the build installs.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "format.h"
#include "image_endpoints.h"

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

// What values an argument or option value may hold beyond its kind; the
// help page, manual page and --declaration show it. Checked before any file
// is read: a value outside is an error, status 2.
struct Limits {
  // For kInteger and kReal: the smallest and largest value allowed (NaN is
  // outside any bound).
  std::optional<double> min = std::nullopt, max = std::nullopt;
  // For kText: the words allowed (without blanks or commas), compared
  // without regard to case when ignore_case is set.
  std::vector<std::string> choices = {};
  bool ignore_case = false;
  // A check of the tool's own, run in place of the choices: throws Error
  // with its reason when text is not allowed. The choices then only tell
  // help pages and completion what to offer.
  void (*check)(const char* text) = nullptr;
  // For kInteger: values that mean something of their own, by name, e.g.
  // {{0, "nearest"}, {1, "linear"}}. The command line takes the numbers;
  // the declaration lists the names for callers that take them instead
  // (the Python package). Names are single words without blanks, commas or
  // colons.
  std::vector<std::pair<int, std::string>> names = {};
};

// Limits with a smallest value, with both bounds, or with a list of words.
Limits AtLeast(double min);
Limits Between(double min, double max);
Limits OneOf(std::vector<std::string> choices, bool ignore_case = false);

struct Argument {
  const char* name;         // as the usage line calls it
  Kind kind;
  const char* description;  // one line for help pages
  bool optional = false;    // may be left out; only trailing arguments are
  // Taken once or more (zero or more when also optional); only the last
  // argument may be repeated. CommandLine::Count() tells how many were given.
  bool repeated = false;
  Limits limits = {};
};

struct Option {
  const char* name;         // the whole word, e.g. "-x"
  Kind kind;                // kSwitch, or the kind of the values it takes
  const char* description;
  // How many values it takes, each count allowed, e.g. {1, 3} for "-spacing
  // S" or "-spacing SX SY SZ", {2} for "-clip LOW HIGH". Not for kSwitch.
  std::vector<int> counts = {1};
  Limits limits = {};       // for each of its values
  // The values as help pages name them, e.g. "S | SX SY SZ"; by default
  // "<integer>" (or "<number>", "<text>") once per value.
  const char* values = nullptr;
  // What a run given this option prints on standard output as its result,
  // for callers that read it (the Python package): "pairs", lines of two
  // whole numbers "<a><TAB><b>" (none for an empty table). Null: the option
  // adds nothing to what the tool prints.
  const char* prints = nullptr;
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
  // "Input volume:"/"Ouput volume:" lines before the message of an unknown
  // option; a run prints them itself, once its input has been opened.
  bool echo_paths = false;
};

// A checked command line. Positional arguments count from 1 in the order
// given, options left out; every value was checked against its declared kind
// and limits, so the accessors do not fail.
class CommandLine {
 public:
  // Number of positional arguments given.
  int Count() const { return static_cast<int>(positional_.size()); }
  // Whether positional argument i was given (false for a left-out optional).
  bool Has(int i) const { return i >= 1 && i <= Count(); }
  // Positional argument i as given. Needs Has(i).
  const char* Text(int i) const { return positional_.at(static_cast<size_t>(i - 1)); }
  const char* Path(int i) const { return Text(i); }
  // Positional argument i, an image argument, as an endpoint: the image
  // lent or expected under its word when the tool runs in process with
  // held images (HeldImages), else the file it names. Input does not open
  // the image; Source opens it (throws Error as ImageReader::TryNew does).
  ImageInput Input(int i) const { return ImageInput::Named(Text(i)); }
  std::unique_ptr<ImageReader> Source(int i) const { return Input(i).Open(); }
  ImageSink Sink(int i) const { return ImageSink::Named(Text(i)); }
  // Positional argument i as a number; needs the declared kind.
  int Integer(int i) const;
  double Real(int i) const;

  // Whether the option appeared (a switch, or an option with its values).
  bool Given(const std::string& option) const;
  // The values of the last occurrence of an option (a later occurrence
  // replaces an earlier one), empty without one; as many as were given, one
  // of the option's declared counts.
  std::vector<const char*> Texts(const std::string& option) const;
  std::vector<int> Integers(const std::string& option) const;
  std::vector<double> Reals(const std::string& option) const;
  // The first value of the last occurrence, or fallback without one.
  const char* Text(const std::string& option, const char* fallback) const;
  int Integer(const std::string& option, int fallback) const;
  double Real(const std::string& option, double fallback) const;
  // The image an option's first value names (see Input(int)); needs
  // Given(option).
  ImageInput Input(const std::string& option) const { return ImageInput::Named(Text(option, "")); }

 private:
  friend class CommandLineParser;

  std::vector<const char*> positional_;
  std::vector<std::pair<std::string, std::vector<const char*>>> options_;  // in order given
};

// The help page of a tool as `nimbo help <tool>` and `<tool> --help` print it.
std::string HelpPage(const ToolDeclaration& tool);

// The same page as a roff manual page, nimbo-<tool>(1).
std::string ManualPage(const ToolDeclaration& tool);

// The line a failed run prints on standard error for message, without its
// line end: "<tool>: error: <message>", the message made safe for a
// terminal (ForDisplay).
std::string ErrorLine(const ToolDeclaration& tool, const std::string& message);

// Runs a tool: checks argv against the declaration (see the top of this
// file), prepares file input and output, then calls run. Returns the exit
// status: 0 after a run, 1 after a usage screen, 2 after an error (an Error,
// running out of memory, or standard output that could not be written).
// After status 2, *failure (when given) holds the error that ended the run,
// as it was thrown (message, file, errno value; running out of memory and
// a failed standard output as Errors of their own): a caller in process
// takes it as data, the line it printed is ErrorLine(tool, failure->what()).
int RunTool(const ToolDeclaration& tool, int argc, char** argv, void (*run)(const CommandLine&),
            std::optional<Error>* failure = nullptr);

// A tool of the suite: its declaration and the code that runs it.
struct Tool {
  const ToolDeclaration* declaration;
  void (*run)(const CommandLine&);
};

// Every tool built into the program, sorted by name (the name of its file
// tools/<name>.cpp and of its declaration). The build makes this table from
// the files, so a new tool needs nothing but its file; it is defined where
// the tools are linked (the nimbo command, the Python extension).
std::span<const Tool* const> Tools();

// The tool of that name, or nullptr.
const Tool* FindTool(std::string_view name);

}  // namespace nimbo

// The last line of tools/<name>.cpp: puts the tool in the table under the
// symbol the build names for that file (NIMBO_TOOL_ENTRY).
#define NIMBO_TOOL(declaration, run) \
  extern const nimbo::Tool NIMBO_TOOL_ENTRY; \
  const nimbo::Tool NIMBO_TOOL_ENTRY = {&(declaration), (run)}
