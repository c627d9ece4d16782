// nimbo: the command driver. `nimbo <tool> args...` runs the tool from the
// table of tools linked into this program (platform/command_line/command.h), in this
// process: standard streams and exit status are the tool's own.
//
// Each tool describes itself in its declaration, which `nimbo <tool>
// --declaration` prints; the tool list, purposes and completion all come
// from those declarations.
#include <errno.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "command.h"
#include "error.h"
#include "roff.h"
#include "steps.h"

#ifndef NIMBO_VERSION
#define NIMBO_VERSION "0.0.0"
#endif

namespace {

// The names of the tools, sorted.
std::vector<std::string> ToolNames() {
  std::vector<std::string> names;
  for (const nimbo::Tool* tool : nimbo::Tools()) names.push_back(tool->declaration->name);
  return names;
}

// The purpose line of a tool's declaration.
std::string Purpose(const std::string& name) {
  const nimbo::Tool* tool = nimbo::FindTool(name);
  return tool ? tool->declaration->purpose : "";
}

void PrintHelp() {
  std::printf("nimbo %s: tools that prepare NIfTI volumes\n\n", NIMBO_VERSION);
  std::printf("Usage: nimbo <tool> [arguments...]\n\nTools:\n");
  for (const std::string& name : ToolNames())
    std::printf("  %-16s %s\n", name.c_str(), Purpose(name).c_str());
  std::printf("\nRun a tool without arguments to see its usage; `nimbo help <tool>` (or\n"
              "`nimbo <tool> --help`) shows its help page, also installed as `man nimbo-<tool>`.\n");
}

// nimbo(1): the driver and the tool list, from the tools' declarations.
void PrintManualPage() {
  std::printf(".TH NIMBO 1 \"\" \"nimbo %s\" \"nimbo manual\"\n", NIMBO_VERSION);
  std::printf(".SH NAME\nnimbo \\- tools that prepare NIfTI volumes\n");
  std::printf(".SH SYNOPSIS\n.B nimbo\n.I tool\n.RI [ arguments ...]\n.br\n.B nimbo help\n.RI [ tool ]\n");
  std::printf(".SH DESCRIPTION\nEach tool is a small single-threaded program that reads and writes NIfTI files "
              "(.nii, .nii.gz, .hdr/.img). \\fBnimbo\\fR starts the tool named by its first argument with the "
              "remaining arguments. \\fBnimbo help\\fR \\fItool\\fR, \\fBnimbo\\fR \\fItool\\fR \\fB\\-\\-help\\fR "
              "and \\fBnimbo\\-\\fItool\\fR(1) show a tool's arguments, options, rules and an example; a tool "
              "run without arguments shows its usage screen.\n");
  std::printf(".SH TOOLS\n");
  const std::vector<std::string> tools = ToolNames();
  for (const std::string& name : tools)
    std::printf(".TP\n.B %s\n%s\n", nimbo::Roff(name).c_str(), nimbo::Roff(Purpose(name)).c_str());
  std::printf(".SH OPTIONS\n.TP\n.B \\-h, \\-\\-help\nlist the tools\n.TP\n.B \\-\\-version\nprint the version\n"
              ".TP\n.B \\-\\-list\nprint the tool names alone\n"
              ".TP\n.B \\-\\-run\\-steps\nrun a list of tool steps read from standard input in this process, "
              "the images between them held in memory (how the dataset workflow runs a scan)\n");
  std::printf(".SH EXIT STATUS\nThe tool's own: 0 when done; 1 when a usage screen was shown; 2 on an error, "
              "printed as one line on standard error.\n");
  std::printf(".SH SEE ALSO\n");
  for (size_t i = 0; i < tools.size(); ++i)
    std::printf(".BR nimbo\\-%s (1)%s\n", nimbo::Roff(tools[i]).c_str(), i + 1 < tools.size() ? "," : "");
}

// Whether word is a version number, "0.1.0" say.
bool IsVersion(const char* word) {
  if (!std::isdigit(static_cast<unsigned char>(word[0]))) return false;
  for (const char* c = word; *c; ++c)
    if (!std::isdigit(static_cast<unsigned char>(*c)) && *c != '.') return false;
  return true;
}

size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] != b[j - 1])});
      diag = up;
    }
  }
  return row[b.size()];
}

// `nimbo --run-steps`: the steps on standard input (driver/steps.h).
int RunStepsFromInput() {
  std::string text;
  char buffer[65536];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;) text.append(buffer, n);
  try {
    return nimbo_driver::RunSteps(nimbo_driver::ParseSteps(text), 1);
  } catch (const nimbo::Error& e) {
    std::fprintf(stderr, "nimbo: error: --run-steps: %s\n", e.what());
    return 2;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || !std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "--help")) {
    PrintHelp();
    return 0;
  }
  if (!std::strcmp(argv[1], "--version")) {
    std::printf("nimbo %s\n", NIMBO_VERSION);
    return 0;
  }
  const std::vector<std::string> tools = ToolNames();
  if (!std::strcmp(argv[1], "--list")) {  // for completion and scripts
    for (const std::string& t : tools) std::printf("%s\n", t.c_str());
    return 0;
  }
  if (!std::strcmp(argv[1], "--man")) {  // nimbo(1), made at build time
    PrintManualPage();
    return 0;
  }
  if (!std::strcmp(argv[1], "--run-steps")) {  // the dataset workflow's chain of a scan
    if (argc != 2) {
      std::fprintf(stderr, "nimbo: error: --run-steps takes its steps on standard input, no arguments\n");
      return 1;
    }
    return RunStepsFromInput();
  }
  // A step of a file's history reads "nimbo <version> <tool> <arguments>":
  // the version is passed over, so a history line pasted into a shell runs
  // its step again.
  if (argc >= 3 && IsVersion(argv[1])) {
    if (std::strcmp(argv[1], NIMBO_VERSION) != 0)
      std::fprintf(stderr, "nimbo: note: the step was recorded by nimbo %s; this is nimbo %s\n", argv[1],
                   NIMBO_VERSION);
    ++argv;
    --argc;
  }
  // `nimbo help <tool>` is `nimbo <tool> --help`; `nimbo help` lists the tools.
  const bool help = !std::strcmp(argv[1], "help");
  if (help && argc == 2) {
    PrintHelp();
    return 0;
  }
  if (help && argc > 3) {
    std::fprintf(stderr, "nimbo: error: help takes one tool name\n");
    return 1;
  }
  const std::string name = help ? argv[2] : argv[1];
  if (std::find(tools.begin(), tools.end(), name) == tools.end()) {
    const std::string* best = nullptr;
    size_t best_distance = 3;  // suggest only close names
    for (const std::string& t : tools) {
      const size_t d = EditDistance(name, t);
      if (d < best_distance) best = &t, best_distance = d;
    }
    if (best)
      std::fprintf(stderr, "nimbo: error: unknown tool '%s' (did you mean '%s'?)\n", name.c_str(), best->c_str());
    else
      std::fprintf(stderr, "nimbo: error: unknown tool '%s'\n", name.c_str());
    return 2;
  }
  // The tool sees the command line it would as a program of its own:
  // argv[0] its name, then its arguments.
  std::vector<char*> args;
  args.push_back(help ? argv[2] : argv[1]);
  if (help) args.push_back(const_cast<char*>("--help"));
  for (int i = help ? 3 : 2; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  // Messages written from a signal handler start with the program's name
  // (argv's words outlive the program's last destructor).
  program_invocation_short_name = args[0];
  const nimbo::Tool* tool = nimbo::FindTool(name);
  return nimbo::RunTool(*tool->declaration, static_cast<int>(args.size() - 1), args.data(), tool->run);
}
