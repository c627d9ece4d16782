#include "command.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "atomic_file.h"
#include "error.h"
#include "image.h"
#include "image_writer.h"
#include "provenance.h"
#include "roff.h"

#ifndef NIMBO_VERSION
#define NIMBO_VERSION "0.0.0"
#endif

namespace nimbo {
namespace {

constexpr const char* kBanner =
    "---------------------------------------------------------------------";

// A command line that asks for the usage screen rather than a run.
struct ShowUsage {
  int status;
  const char* bad_option = nullptr;  // printed on standard error first
  std::vector<const char*> paths = {};  // the positional arguments, for the path lines
  std::string why = {};  // what is wrong with bad_option, when there is more to say than its name
};

std::optional<int> WholeInteger(const char* text) {
  if (*text == '\0' || std::isspace(static_cast<unsigned char>(*text))) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (*end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX) return std::nullopt;
  return static_cast<int>(v);
}

std::optional<double> WholeReal(const char* text) {
  if (*text == '\0' || std::isspace(static_cast<unsigned char>(*text))) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (*end != '\0') return std::nullopt;
  return v;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A bound as messages and help pages print it: 1, 0.5, 1e+06.
std::string Bound(double v) { return FormatDouble(v); }

// The limits as a phrase after "must be", or "" without bounds: "at least 1",
// "at most 5", "0 or 1", "from 0 to 1".
std::string RangePhrase(Kind kind, const Limits& limits) {
  const auto& [min, max] = std::pair(limits.min, limits.max);
  if (min && max) {
    if (kind == Kind::kInteger && *max - *min == 1) return Bound(*min) + " or " + Bound(*max);
    return "from " + Bound(*min) + " to " + Bound(*max);
  }
  if (min) return "at least " + Bound(*min);
  if (max) return "at most " + Bound(*max);
  return "";
}

std::string Joined(const std::vector<std::string>& words, const char* separator) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) out += (i ? separator : "") + words[i];
  return out;
}

// The counts of values an option takes as a phrase: "1", "2", "1 or 3",
// "1, 2 or 3".
std::string CountsPhrase(const std::vector<int>& counts) {
  std::vector<std::string> words;
  for (int c : counts) words.push_back(std::to_string(c));
  if (words.size() == 1) return words[0];
  return Joined(std::vector<std::string>(words.begin(), words.end() - 1), ", ") + " or " + words.back();
}

// Why an option given `taken` values cannot be parsed: "takes 1 or 3
// values, not 2", as the Python package says it.
std::string MiscountReason(const Option& o, int taken) {
  const bool one = o.counts.size() == 1 && o.counts[0] == 1;
  return "takes " + CountsPhrase(o.counts) + (one ? " value" : " values") + ", not " + std::to_string(taken);
}

// Throws Error unless text is wholly a number of the kind and within the
// limits; position is the argument's index in argv, as the message names it.
void CheckValue(Kind kind, const Limits& limits, const char* text, int position) {
  const std::string what = "argument " + std::to_string(position) + " \"" + text + "\": ";
  if (kind == Kind::kInteger || kind == Kind::kReal) {
    std::optional<double> v;
    if (kind == Kind::kInteger) {
      if (const auto i = WholeInteger(text)) v = *i;
      else throw Error(what + "not an integer");
    } else if (!(v = WholeReal(text))) {
      throw Error(what + "not a number");
    }
    // Written so that NaN lies outside every bound.
    if ((limits.min && !(*v >= *limits.min)) || (limits.max && !(*v <= *limits.max)))
      throw Error(what + "must be " + RangePhrase(kind, limits));
    return;
  }
  if (limits.check) {
    limits.check(text);
    return;
  }
  if (limits.choices.empty()) return;
  for (const std::string& choice : limits.choices)
    if (limits.ignore_case ? Lower(choice) == Lower(text) : choice == text) return;
  throw Error(what + "not one of " + Joined(limits.choices, ", "));
}

// Whether text reads wholly as a number of the kind (other kinds: always).
bool IsValueOfKind(Kind kind, const char* text) {
  if (kind == Kind::kInteger) return WholeInteger(text).has_value();
  if (kind == Kind::kReal) return WholeReal(text).has_value();
  return true;
}

// Whether a word that is no declared option looks like one: "-" or "--"
// then a letter, and not a number ("-inf" and "-nan" are numbers).
bool LooksLikeOption(const char* word) {
  const char* after = word[0] == '-' ? word + (word[1] == '-' ? 2 : 1) : word;
  return after != word && std::isalpha(static_cast<unsigned char>(*after)) && !WholeReal(word);
}

void CheckPicturePath(const std::string& path) {
  std::string tail = path.size() >= 4 ? path.substr(path.size() - 4) : "";
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (tail != ".png") throw FileError(path, "the picture's name must end in .png");
  CheckReplaceable(path);
}

// Checks what a file argument needs before any work: the files the tool will
// write can be written. Inputs are checked when they are read.
void CheckFileArgument(Kind kind, const char* text) {
  if (IsHeldWord(text)) return;  // an image in memory: no file to check
  switch (kind) {
    case Kind::kOutputImage:
    case Kind::kInPlaceImage:
      CheckOutputImagePath(text);
      break;
    case Kind::kOutputPicture:
      CheckPicturePath(text);
      break;
    default:
      break;
  }
}

// Refuses, before any work, an output that is one of the input images (the
// same file, however named): it would be replaced while it is read. Every
// file word counts, positional or an option's value (crop's -mask, conform's
// -reference); images in memory are no files. nan's in-place image is both
// by design and is not an input here.
void CheckOutputsAreNotInputs(const std::vector<std::pair<Kind, const char*>>& files) {
  for (const auto& [out_kind, out] : files) {
    if (out_kind != Kind::kOutputImage && out_kind != Kind::kOutputPicture && out_kind != Kind::kInPlaceImage)
      continue;
    if (IsHeldWord(out)) continue;
    for (const auto& [in_kind, in] : files)
      if (in_kind == Kind::kInputImage && !IsHeldWord(in)) CheckOutputIsNotInput(out, in);
  }
}

// How often an argument is taken, as the declaration line prints it.
const char* Presence(const Argument& a) {
  if (a.repeated) return a.optional ? "optional-repeated" : "repeated";
  return a.optional ? "optional" : "required";
}

// The limits as one field of the declaration: words separated by blanks,
// "min=<n>", "max=<n>", "choices=<a>,<b>,...", "any-case" and
// "names=<n>:<name>,..."; "-" without limits.
std::string LimitsField(const Limits& limits) {
  std::vector<std::string> words;
  if (limits.min) words.push_back("min=" + Bound(*limits.min));
  if (limits.max) words.push_back("max=" + Bound(*limits.max));
  if (!limits.choices.empty()) words.push_back("choices=" + Joined(limits.choices, ","));
  if (!limits.choices.empty() && limits.ignore_case) words.push_back("any-case");
  if (!limits.names.empty()) {
    std::vector<std::string> names;
    for (const auto& [value, name] : limits.names) names.push_back(std::to_string(value) + ":" + name);
    words.push_back("names=" + Joined(names, ","));
  }
  return words.empty() ? "-" : Joined(words, " ");
}

// One line a field, fields separated by tabs, the description last:
//   name     <tool>
//   purpose  <one line>
//   argument <name> <kind> <required|optional|repeated|optional-repeated> <limits> <description>
//   option   <name> <kind> <counts, e.g. 1,3; 0 for a switch> <limits> <description>
//   prints   <option> <what a run given the option prints as its result>
void PrintDeclaration(const ToolDeclaration& tool) {
  std::cout << "name\t" << tool.name << "\n";
  std::cout << "purpose\t" << tool.purpose << "\n";
  for (const Argument& a : tool.arguments)
    std::cout << "argument\t" << a.name << "\t" << KindName(a.kind) << "\t" << Presence(a) << "\t"
              << LimitsField(a.limits) << "\t" << a.description << "\n";
  for (const Option& o : tool.options) {
    std::string counts = "0";
    if (o.kind != Kind::kSwitch) {
      counts.clear();
      for (int c : o.counts) counts += (counts.empty() ? "" : ",") + std::to_string(c);
    }
    std::cout << "option\t" << o.name << "\t" << KindName(o.kind) << "\t" << counts << "\t"
              << LimitsField(o.limits) << "\t" << o.description << "\n";
    if (o.prints) std::cout << "prints\t" << o.name << "\t" << o.prints << "\n";
  }
  std::cout.flush();
}

// The value an option takes, as help pages name it.
const char* ValueName(Kind kind) {
  switch (kind) {
    case Kind::kInteger: return "integer";
    case Kind::kReal: return "number";
    case Kind::kSwitch: return "";
    default: return "text";
  }
}

// The values of an option as help pages show them: its own names, else
// "<integer>" once per value, counts as alternatives ("<number> | <number>
// <number> <number>").
std::string OptionValues(const Option& o) {
  if (o.kind == Kind::kSwitch) return "";
  if (o.values) return o.values;
  std::vector<std::string> forms;
  for (int c : o.counts) {
    std::vector<std::string> one(static_cast<size_t>(c), std::string("<") + ValueName(o.kind) + ">");
    forms.push_back(Joined(one, " "));
  }
  return Joined(forms, " | ");
}

// What a help or manual page adds to a description for the limits, e.g.
// " (at least 1)", " (one of nearest, linear)"; "" without limits.
std::string LimitsNote(Kind kind, const Limits& limits) {
  const std::string range = RangePhrase(kind, limits);
  if (!range.empty()) return " (" + range + ")";
  if (limits.choices.empty()) return "";
  return " (one of " + Joined(limits.choices, ", ") + (limits.ignore_case ? "; upper or lower case)" : ")");
}

// "nimbo <tool> a b [c] [options]", the synopsis of help and manual pages.
std::string Synopsis(const ToolDeclaration& tool) {
  std::string out = std::string("nimbo ") + tool.name;
  for (const Argument& a : tool.arguments) {
    std::string word = a.name;
    if (a.repeated) word += "...";
    out += " " + (a.optional ? "[" + word + "]" : word);
  }
  if (!tool.options.empty()) out += " [options]";
  return out;
}

// The paragraphs of a declaration text ("\n" separates them).
std::vector<std::string> Paragraphs(const char* text) {
  std::vector<std::string> out;
  std::string s = text ? text : "";
  size_t from = 0;
  while (from <= s.size()) {
    const size_t end = std::min(s.find('\n', from), s.size());
    if (end > from) out.push_back(s.substr(from, end - from));
    from = end + 1;
  }
  return out;
}

// text wrapped at 79 columns; the first line starts with first, the others
// with as many spaces.
std::string Wrap(const std::string& first, const std::string& text) {
  constexpr size_t kWidth = 79;
  std::string out = first, line_indent(first.size(), ' ');
  size_t column = first.size();
  bool line_empty = true;
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find(' ', from);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(from, end - from);
    from = end + 1;
    if (word.empty()) continue;
    if (!line_empty && column + 1 + word.size() > kWidth) {
      out += "\n" + line_indent;
      column = line_indent.size();
      line_empty = true;
    }
    if (!line_empty) out += ' ', ++column;
    out += word;
    column += word.size();
    line_empty = false;
  }
  return out + "\n";
}

constexpr const char* kOptionPlaces =
    "Options may stand anywhere among the arguments; \"--\" ends them: every word after it is an argument, "
    "so a file whose name starts with \"-\" can be given.";

// An argument's description as help and manual pages show it.
std::string ArgumentText(const Argument& a) {
  std::string text = a.description + LimitsNote(a.kind, a.limits);
  if (a.repeated) text += a.optional ? " (any number)" : " (one or more)";
  else if (a.optional) text += " (optional)";
  return text;
}

// An option's description with its limits, and how many values it takes
// when that may vary.
std::string OptionText(const Option& o) {
  std::string text = o.description + LimitsNote(o.kind, o.limits);
  if (o.kind != Kind::kSwitch && o.counts.size() > 1) text += " (" + CountsPhrase(o.counts) + " values)";
  return text;
}

constexpr const char* kExitStatus =
    "0 when done; 1 when the usage screen was shown for missing, surplus or unknown arguments "
    "(nothing read or written); 2 on an error, printed as one line \"<tool>: error: <file or "
    "argument>: <reason>\" on standard error (nothing written).";

}  // namespace

std::string HelpPage(const ToolDeclaration& tool) {
  std::string out = std::string("nimbo ") + tool.name + ": " + tool.purpose + "\n\n";
  out += Wrap("Usage: ", Synopsis(tool));
  size_t width = 0;
  for (const Argument& a : tool.arguments) width = std::max(width, std::strlen(a.name));
  std::vector<std::string> option_words;
  for (const Option& o : tool.options) {
    std::string word = o.name;
    if (o.kind != Kind::kSwitch) word += " " + OptionValues(o);
    option_words.push_back(word);
    width = std::max(width, word.size());
  }
  auto entry = [&](const std::string& word, const std::string& text) {
    return Wrap("  " + word + std::string(width + 2 - word.size(), ' '), text);
  };
  out += "\nArguments:\n";
  for (const Argument& a : tool.arguments) out += entry(a.name, ArgumentText(a));
  if (!tool.options.empty()) {
    out += "\nOptions:\n" + Wrap("  ", kOptionPlaces);
    for (size_t i = 0; i < tool.options.size(); ++i) out += entry(option_words[i], OptionText(tool.options[i]));
  }
  const std::vector<std::string> rules = Paragraphs(tool.rules);
  if (!rules.empty()) {
    out += "\nRules:\n";
    for (const std::string& r : rules) out += Wrap("  - ", r);
  }
  const std::vector<std::string> example = Paragraphs(tool.example);
  if (!example.empty()) {
    out += "\nExample:\n  " + example[0] + "\n";
    for (size_t i = 1; i < example.size(); ++i) out += Wrap("    ", example[i]);
  }
  out += "\nExit status:\n" + Wrap("  ", kExitStatus);
  return out;
}

std::string ManualPage(const ToolDeclaration& tool) {
  std::string upper = std::string("NIMBO-") + tool.name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string out = ".TH " + upper + " 1 \"\" \"nimbo " NIMBO_VERSION "\" \"nimbo manual\"\n";
  out += ".SH NAME\n" + Roff(std::string("nimbo-") + tool.name) + " \\- " + Roff(tool.purpose) + "\n";
  out += ".SH SYNOPSIS\n.B nimbo " + Roff(tool.name) + "\n";
  for (const Argument& a : tool.arguments) {
    const std::string word = Roff(a.name) + (a.repeated ? " ..." : "");
    out += a.optional ? ".RI [ " + word + " ]\n" : ".I " + word + "\n";
  }
  if (!tool.options.empty()) out += ".RI [ options ]\n";
  out += ".SH DESCRIPTION\n" + Roff(tool.purpose) + ".\n";
  out += ".SH ARGUMENTS\n";
  for (const Argument& a : tool.arguments) out += ".TP\n.I " + Roff(a.name) + "\n" + Roff(ArgumentText(a)) + "\n";
  if (!tool.options.empty()) {
    out += ".SH OPTIONS\n" + Roff(kOptionPlaces) + "\n";
    for (const Option& o : tool.options) {
      out += ".TP\n";
      out += o.kind == Kind::kSwitch ? ".B " + Roff(o.name) + "\n"
                                     : ".BI " + Roff(o.name) + " \" " + Roff(OptionValues(o)) + "\"\n";
      out += Roff(OptionText(o)) + "\n";
    }
  }
  const std::vector<std::string> rules = Paragraphs(tool.rules);
  if (!rules.empty()) {
    out += ".SH RULES\n";
    for (const std::string& r : rules) out += ".IP \\(bu 2\n" + Roff(r) + "\n";
  }
  const std::vector<std::string> example = Paragraphs(tool.example);
  if (!example.empty()) {
    out += ".SH EXAMPLE\n.nf\n" + Roff(example[0]) + "\n.fi\n";
    for (size_t i = 1; i < example.size(); ++i) out += ".PP\n" + Roff(example[i]) + "\n";
  }
  out += ".SH EXIT STATUS\n" + Roff(kExitStatus) + "\n";
  out += ".SH SEE ALSO\n.BR nimbo (1)\n";
  return out;
}

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kInputImage: return "input-image";
    case Kind::kOutputImage: return "output-image";
    case Kind::kInPlaceImage: return "in-place-image";
    case Kind::kOutputPicture: return "output-picture";
    case Kind::kInteger: return "integer";
    case Kind::kReal: return "real";
    case Kind::kText: return "text";
    case Kind::kFolder: return "folder";
    case Kind::kSwitch: return "switch";
  }
  return "text";
}

Limits AtLeast(double min) { return Limits{.min = min}; }

Limits Between(double min, double max) { return Limits{.min = min, .max = max}; }

Limits OneOf(std::vector<std::string> choices, bool ignore_case) {
  return Limits{.choices = std::move(choices), .ignore_case = ignore_case};
}

// Builds a CommandLine from argv, checking it against the declaration.
class CommandLineParser {
 public:
  // Throws ShowUsage for a wrong count or unknown option, Error for a value
  // that is not what its kind and limits allow.
  static CommandLine Parse(const ToolDeclaration& tool, int argc, char** argv) {
    auto find_option = [&](const char* word) -> const Option* {
      for (const Option& o : tool.options)
        if (std::strcmp(word, o.name) == 0) return &o;
      return nullptr;
    };
    auto option_word = [&](const char* word) {
      return std::strcmp(word, "--") == 0 || find_option(word) || LooksLikeOption(word);
    };

    CommandLine line;
    std::vector<int> positions;                           // argv index of each positional argument
    std::vector<std::pair<const Option*, int>> values;    // option values: option and argv index
    const char* bad = nullptr;                            // the first word that cannot be parsed
    std::string why;                                      // and what is wrong with it, when known
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
      const char* word = argv[i];
      if (!options_ended && std::strcmp(word, "--") == 0) {
        options_ended = true;
        continue;
      }
      if (options_ended || !option_word(word)) {
        positions.push_back(i);
        continue;
      }
      const Option* option = find_option(word);
      if (!option) {
        if (!bad) bad = word;
        continue;
      }
      line.options_.emplace_back(option->name, std::vector<const char*>{});
      if (option->kind == Kind::kSwitch) continue;
      const int least = *std::min_element(option->counts.begin(), option->counts.end());
      const int most = *std::max_element(option->counts.begin(), option->counts.end());
      int taken = 0;
      while (taken < most && i + 1 < argc && !option_word(argv[i + 1]) &&
             (taken < least || IsValueOfKind(option->kind, argv[i + 1]))) {
        ++i, ++taken;
        line.options_.back().second.push_back(argv[i]);
        values.emplace_back(option, i);
      }
      if (std::find(option->counts.begin(), option->counts.end(), taken) == option->counts.end() && !bad) {
        bad = word;
        why = MiscountReason(*option, taken);
      }
    }

    int required = 0;
    for (const Argument& a : tool.arguments) required += a.optional ? 0 : 1;
    const bool repeated = !tool.arguments.empty() && tool.arguments.back().repeated;
    const size_t most = repeated ? SIZE_MAX : tool.arguments.size();
    for (int i : positions) line.positional_.push_back(argv[i]);
    if (positions.size() < static_cast<size_t>(required)) throw ShowUsage{1};
    if (bad) throw ShowUsage{1, bad, line.positional_, why};
    // A surplus word of a tool with options stands where an option could.
    if (positions.size() > most)
      throw ShowUsage{1, tool.options.empty() ? nullptr : argv[positions[most]], line.positional_};

    // Values first: they need no file system.
    for (size_t k = 0; k < positions.size(); ++k) {
      const Argument& a = ArgumentAt(tool, k);
      CheckValue(a.kind, a.limits, argv[positions[k]], positions[k]);
    }
    for (const auto& [option, i] : values) CheckValue(option->kind, option->limits, argv[i], i);
    std::vector<std::pair<Kind, const char*>> files;  // every word with its kind, in the order given
    for (size_t k = 0; k < positions.size(); ++k) files.emplace_back(ArgumentAt(tool, k).kind, argv[positions[k]]);
    for (const Option& o : tool.options)  // the values of an option's last occurrence, which the tool uses
      for (const char* text : line.Texts(o.name)) files.emplace_back(o.kind, text);
    for (const auto& [kind, text] : files) CheckFileArgument(kind, text);
    CheckOutputsAreNotInputs(files);
    return line;
  }

 private:
  // The declared argument of the k-th positional word (from 0); words past
  // the last belong to a repeated last argument.
  static const Argument& ArgumentAt(const ToolDeclaration& tool, size_t k) {
    return tool.arguments[std::min(k, tool.arguments.size() - 1)];
  }
};

int CommandLine::Integer(int i) const { return static_cast<int>(std::strtol(Text(i), nullptr, 10)); }

double CommandLine::Real(int i) const { return std::strtod(Text(i), nullptr); }

bool CommandLine::Given(const std::string& option) const {
  for (const auto& entry : options_)
    if (entry.first == option) return true;
  return false;
}

std::vector<const char*> CommandLine::Texts(const std::string& option) const {
  for (auto it = options_.rbegin(); it != options_.rend(); ++it)
    if (it->first == option) return it->second;
  return {};
}

std::vector<int> CommandLine::Integers(const std::string& option) const {
  std::vector<int> out;
  for (const char* v : Texts(option)) out.push_back(static_cast<int>(std::strtol(v, nullptr, 10)));
  return out;
}

std::vector<double> CommandLine::Reals(const std::string& option) const {
  std::vector<double> out;
  for (const char* v : Texts(option)) out.push_back(std::strtod(v, nullptr));
  return out;
}

const char* CommandLine::Text(const std::string& option, const char* fallback) const {
  const std::vector<const char*> v = Texts(option);
  return v.empty() ? fallback : v.front();
}

int CommandLine::Integer(const std::string& option, int fallback) const {
  const std::vector<int> v = Integers(option);
  return v.empty() ? fallback : v.front();
}

double CommandLine::Real(const std::string& option, double fallback) const {
  const std::vector<double> v = Reals(option);
  return v.empty() ? fallback : v.front();
}

std::string ErrorLine(const ToolDeclaration& tool, const std::string& message) {
  return std::string(tool.name) + ": error: " + ForDisplay(message);  // names may hold anything
}

int RunTool(const ToolDeclaration& tool, int argc, char** argv, void (*run)(const CommandLine&),
            std::optional<Error>* failure) {
  if (failure) failure->reset();
  if (argc == 2 && std::strcmp(argv[1], "--declaration") == 0) {
    PrintDeclaration(tool);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--man") == 0) {
    std::cout << ManualPage(tool) << std::flush;
    return std::cout ? 0 : 2;
  }
  // The help page comes before the banner: it is a page to read, not a run.
  if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    std::cout << HelpPage(tool) << std::flush;
    return std::cout ? 0 : 2;
  }
  auto fail = [&](const Error& error) {
    std::cout.flush();
    std::cerr << ErrorLine(tool, error.what()) << std::endl;
    if (failure) failure->emplace(error);
    return 2;
  };
  try {
    if (tool.banner) std::cout << kBanner << std::endl;
    CommandLine line;
    try {
      line = CommandLineParser::Parse(tool, argc, argv);
    } catch (const ShowUsage& usage) {
      if (usage.bad_option) {
        if (tool.echo_paths && usage.paths.size() >= 2)
          std::cout << "Input volume: " << usage.paths[0] << "\nOuput volume: " << usage.paths[1] << "\n";
        std::cout.flush();
        std::cerr << "Can not parse argument " << usage.bad_option << (usage.why.empty() ? "" : ": " + usage.why)
                  << std::endl;
      }
      std::cout << tool.usage << std::flush;
      return usage.status;
    }
    InitializeIOLibrary();
    SetCurrentStep(tool.name, argc, argv);  // the line each written file adds to its history
    // Files locked for a rewrite in place stay locked until the run ends,
    // past the commits below, and no longer.
    RewriteLocks locks;
    // Written files are put in place only once standard output took all the
    // run printed: a run that cannot report changes no file.
    DeferredCommits outputs;
    run(line);
    if (tool.banner) std::cout << kBanner << "\n";
    std::cout.flush();
    if (!std::cout) return fail(Error("standard output: write failed"));
    outputs.Commit();
    return 0;
  } catch (const Error& e) {
    return fail(e);
  } catch (const std::bad_alloc&) {
    return fail(Error("out of memory"));
  } catch (const std::exception& e) {
    return fail(Error(e.what()));
  }
}

}  // namespace nimbo
