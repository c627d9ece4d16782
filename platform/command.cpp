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

#include "atomic_file.h"
#include "error.h"
#include "image.h"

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

void PrintDeclaration(const ToolDeclaration& tool) {
  std::cout << "name\t" << tool.name << "\n";
  std::cout << "purpose\t" << tool.purpose << "\n";
  for (const Argument& a : tool.arguments)
    std::cout << "argument\t" << a.name << "\t" << KindName(a.kind) << "\t"
              << (a.optional ? "optional" : "required") << "\t" << a.description << "\n";
  for (const Option& o : tool.options)
    std::cout << "option\t" << o.name << "\t" << KindName(o.kind) << "\t" << o.description << "\n";
  std::cout.flush();
}

}  // namespace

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
    const int most = static_cast<int>(tool.arguments.size());
    for (const Argument& a : tool.arguments) required += a.optional ? 0 : 1;

    // Tools with options take their positional arguments first: the required
    // ones whatever they hold, then optional ones up to the first option
    // word. The rest is walked as options, each whole word compared.
    auto is_option = [&](const char* word) {
      for (const Option& o : tool.options)
        if (std::strcmp(word, o.name) == 0) return true;
      return false;
    };
    int given = argc - 1;
    if (!tool.options.empty()) {
      given = std::min(argc - 1, required);
      while (given < most && given + 1 < argc && !is_option(argv[given + 1])) ++given;
    }
    if (given < required || given > most) throw ShowUsage{1};
    for (int i = 1; i <= given; ++i) line.positional_.push_back(argv[i]);

    for (int i = given + 1; i < argc; ++i) {
      const Option* option = nullptr;
      for (const Option& o : tool.options)
        if (std::strcmp(argv[i], o.name) == 0) option = &o;
      if (!option) throw ShowUsage{1, argv[i]};  // also a surplus positional argument
      if (option->kind == Kind::kSwitch) {
        line.options_.emplace_back(option->name, nullptr);
        continue;
      }
      if (i + 1 >= argc) throw ShowUsage{1, argv[i]};  // the value is missing
      ++i;
      line.options_.emplace_back(option->name, argv[i]);
    }

    // Numbers first: they need no file system.
    for (int i = 1; i <= given; ++i) CheckNumber(tool.arguments[i - 1].kind, argv[i], i);
    for (int i = given + 1; i < argc; ++i) {
      for (const Option& o : tool.options)
        if (std::strcmp(argv[i], o.name) == 0 && o.kind != Kind::kSwitch) {
          CheckNumber(o.kind, argv[i + 1], i + 1);
          ++i;
          break;
        }
    }
    for (int i = 1; i <= given; ++i) CheckFileArgument(tool.arguments[i - 1].kind, argv[i]);
    return line;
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
  auto fail = [&](const std::string& message) {
    std::cout.flush();
    std::cerr << tool.name << ": error: " << message << std::endl;
    return 2;
  };
  try {
    if (tool.banner) std::cout << kBanner << std::endl;
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
      std::cout << tool.usage << std::flush;
      return 0;
    }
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
    run(line);
    if (tool.banner) std::cout << kBanner << "\n";
    std::cout.flush();
    if (!std::cout) return fail("standard output: write failed");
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
