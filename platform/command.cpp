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

// Throws Error unless text is wholly a number of the kind; position is the
// argument's index in argv, as the message names it.
void CheckNumber(Kind kind, const char* text, int position) {
  const std::string what = "argument " + std::to_string(position) + " \"" + text + "\": ";
  if (kind == Kind::kInteger && !WholeInteger(text)) throw Error(what + "not an integer");
  if (kind == Kind::kReal && !WholeReal(text)) throw Error(what + "not a number");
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
// same file, however named): it would be replaced while it is read. nan's
// in-place image is both by design and is not an input here.
void CheckOutputsAreNotInputs(const ToolDeclaration& tool, const std::vector<const char*>& positional) {
  auto kind = [&](size_t i) { return tool.arguments[std::min(i, tool.arguments.size() - 1)].kind; };
  for (size_t out = 0; out < positional.size(); ++out) {
    if (kind(out) != Kind::kOutputImage && kind(out) != Kind::kOutputPicture) continue;
    for (size_t in = 0; in < positional.size(); ++in)
      if (kind(in) == Kind::kInputImage) CheckOutputIsNotInput(positional[out], positional[in]);
  }
}

// How often an argument is taken, as the declaration line prints it.
const char* Presence(const Argument& a) {
  if (a.repeated) return a.optional ? "optional-repeated" : "repeated";
  return a.optional ? "optional" : "required";
}

void PrintDeclaration(const ToolDeclaration& tool) {
  std::cout << "name\t" << tool.name << "\n";
  std::cout << "purpose\t" << tool.purpose << "\n";
  for (const Argument& a : tool.arguments)
    std::cout << "argument\t" << a.name << "\t" << KindName(a.kind) << "\t" << Presence(a) << "\t"
              << a.description << "\n";
  for (const Option& o : tool.options)
    std::cout << "option\t" << o.name << "\t" << KindName(o.kind) << "\t" << o.description << "\n";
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
    if (o.kind != Kind::kSwitch) word += std::string(" <") + ValueName(o.kind) + ">";
    option_words.push_back(word);
    width = std::max(width, word.size());
  }
  auto entry = [&](const std::string& word, const std::string& text) {
    return Wrap("  " + word + std::string(width + 2 - word.size(), ' '), text);
  };
  out += "\nArguments:\n";
  for (const Argument& a : tool.arguments) {
    std::string text = a.description;
    if (a.repeated) text += a.optional ? " (any number)" : " (one or more)";
    else if (a.optional) text += " (optional)";
    out += entry(a.name, text);
  }
  if (!tool.options.empty()) {
    out += "\nOptions (after the arguments):\n";
    for (size_t i = 0; i < tool.options.size(); ++i) out += entry(option_words[i], tool.options[i].description);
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
  for (const Argument& a : tool.arguments) {
    std::string text = a.description;
    if (a.repeated) text += a.optional ? " (any number)" : " (one or more)";
    else if (a.optional) text += " (optional)";
    out += ".TP\n.I " + Roff(a.name) + "\n" + Roff(text) + "\n";
  }
  if (!tool.options.empty()) {
    out += ".SH OPTIONS\nOptions follow the arguments.\n";
    for (const Option& o : tool.options) {
      out += ".TP\n";
      out += o.kind == Kind::kSwitch ? ".B " + Roff(o.name) + "\n"
                                     : ".BI " + Roff(o.name) + " \" " + ValueName(o.kind) + "\"\n";
      out += Roff(o.description) + "\n";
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

// Builds a CommandLine from argv, checking it against the declaration.
class CommandLineParser {
 public:
  // Throws ShowUsage for a wrong count or unknown option, Error for a value
  // that is not what its kind needs.
  static CommandLine Parse(const ToolDeclaration& tool, int argc, char** argv) {
    CommandLine line;
    int required = 0;
    // A repeated last argument takes every word up to the first option.
    const bool repeated = !tool.arguments.empty() && tool.arguments.back().repeated;
    const int most = repeated ? INT_MAX : static_cast<int>(tool.arguments.size());
    for (const Argument& a : tool.arguments) required += a.optional ? 0 : 1;

    // Tools with options take their positional arguments first: the required
    // ones whatever they hold, then optional ones up to the first option
    // word. The rest is walked as options, each whole word compared.
    auto find_option = [&](const char* word) -> const Option* {
      for (const Option& o : tool.options)
        if (std::strcmp(word, o.name) == 0) return &o;
      return nullptr;
    };
    int given = argc - 1;
    if (!tool.options.empty()) {
      given = std::min(argc - 1, required);
      while (given < most && given + 1 < argc && !find_option(argv[given + 1])) ++given;
    }
    if (given < required || given > most) throw ShowUsage{1};
    for (int i = 1; i <= given; ++i) line.positional_.push_back(argv[i]);

    std::vector<std::pair<Kind, int>> values;  // option values: kind and argv position
    for (int i = given + 1; i < argc; ++i) {
      const Option* option = find_option(argv[i]);
      if (!option) throw ShowUsage{1, argv[i]};  // also a surplus positional argument
      if (option->kind == Kind::kSwitch) {
        line.options_.emplace_back(option->name, nullptr);
        continue;
      }
      if (i + 1 >= argc) throw ShowUsage{1, argv[i]};  // the value is missing
      ++i;
      line.options_.emplace_back(option->name, argv[i]);
      values.emplace_back(option->kind, i);
    }

    // Numbers first: they need no file system.
    for (int i = 1; i <= given; ++i) CheckNumber(ArgumentAt(tool, i).kind, argv[i], i);
    for (const auto& [kind, i] : values) CheckNumber(kind, argv[i], i);
    for (int i = 1; i <= given; ++i) CheckFileArgument(ArgumentAt(tool, i).kind, argv[i]);
    CheckOutputsAreNotInputs(tool, line.positional_);
    return line;
  }

 private:
  // The declared argument at position i (from 1); positions past the last
  // belong to a repeated last argument.
  static const Argument& ArgumentAt(const ToolDeclaration& tool, int i) {
    return tool.arguments[std::min(static_cast<size_t>(i), tool.arguments.size()) - 1];
  }
};

int CommandLine::Integer(int i) const { return static_cast<int>(std::strtol(Text(i), nullptr, 10)); }

double CommandLine::Real(int i) const { return std::strtod(Text(i), nullptr); }

const char* CommandLine::OptionValue(const std::string& option) const {
  const char* value = nullptr;
  for (const auto& [name, v] : options_)
    if (name == option) value = v;
  return value;
}

bool CommandLine::Given(const std::string& option) const {
  for (const auto& entry : options_)
    if (entry.first == option) return true;
  return false;
}

int CommandLine::Integer(const std::string& option, int fallback) const {
  const char* v = OptionValue(option);
  return v ? static_cast<int>(std::strtol(v, nullptr, 10)) : fallback;
}

double CommandLine::Real(const std::string& option, double fallback) const {
  const char* v = OptionValue(option);
  return v ? std::strtod(v, nullptr) : fallback;
}

int RunTool(const ToolDeclaration& tool, int argc, char** argv, void (*run)(const CommandLine&)) {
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
  auto fail = [&](const std::string& message) {
    std::cout.flush();
    std::cerr << tool.name << ": error: " << message << std::endl;
    return 2;
  };
  try {
    if (tool.banner) std::cout << kBanner << std::endl;
    CommandLine line;
    try {
      line = CommandLineParser::Parse(tool, argc, argv);
    } catch (const ShowUsage& usage) {
      if (usage.bad_option) {
        if (tool.echo_paths && argc > 2)
          std::cout << "Input volume: " << argv[1] << "\nOuput volume: " << argv[2] << "\n";
        std::cout.flush();
        std::cerr << "Can not parse argument " << usage.bad_option << std::endl;
      }
      std::cout << tool.usage << std::flush;
      return usage.status;
    }
    if (tool.echo_paths)
      std::cout << "Input volume: " << line.Path(1) << "\nOuput volume: " << line.Path(2) << std::endl;
    InitializeIOLibrary();
    SetCurrentStep(tool.name, argc, argv);  // the line each written file adds to its history
    // Written files are put in place only once standard output took all the
    // run printed: a run that cannot report changes no file.
    DeferredCommits outputs;
    run(line);
    if (tool.banner) std::cout << kBanner << "\n";
    std::cout.flush();
    if (!std::cout) return fail("standard output: write failed");
    outputs.Commit();
    return 0;
  } catch (const Error& e) {
    return fail(e.what());
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace nimbo
