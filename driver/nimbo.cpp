// nimbo: the command driver. `nimbo <tool> args...` replaces itself with the
// tool program from ../libexec/nimbo/ beside this executable, so standard
// streams and exit status are the tool's own.
//
// The tools are the programs in that folder; each describes itself when run
// with --declaration as its only argument (see platform/command.h), and the
// tool list, purposes and completion all come from those declarations.
#include <dirent.h>
#include <limits.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "roff.h"

#ifndef NIMBO_VERSION
#define NIMBO_VERSION "0.0.0"
#endif

extern char** environ;

namespace {

std::string ToolDirectory() {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  self[n] = '\0';
  std::string dir(self);
  dir = dir.substr(0, dir.rfind('/'));         // .../bin
  dir = dir.substr(0, dir.rfind('/'));         // prefix
  return dir + "/libexec/nimbo";
}

// Names of the executable files in the tool folder, sorted.
std::vector<std::string> ToolNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.empty() || name[0] == '.') continue;
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0)
      names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// The purpose line of a tool's declaration; empty when the program gives none.
std::string Purpose(const std::string& program) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--declaration"), nullptr};
  pid_t pid;
  const int err = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string text;
  if (err == 0) {
    char buf[4096];
    ssize_t got;
    while ((got = read(fds[0], buf, sizeof buf)) > 0 || (got < 0 && errno == EINTR))
      if (got > 0) text.append(buf, static_cast<size_t>(got));
    int status;
    waitpid(pid, &status, 0);
  }
  close(fds[0]);
  const std::string key = "purpose\t";
  const size_t at = text.find("\n" + key);
  const size_t from = text.compare(0, key.size(), key) == 0 ? key.size()
                      : at == std::string::npos           ? std::string::npos
                                                          : at + 1 + key.size();
  if (from == std::string::npos) return "";
  return text.substr(from, text.find('\n', from) - from);
}

void PrintHelp(const std::string& dir) {
  std::printf("nimbo %s: tools that prepare NIfTI volumes\n\n", NIMBO_VERSION);
  std::printf("Usage: nimbo <tool> [arguments...]\n\nTools:\n");
  for (const std::string& name : ToolNames(dir))
    std::printf("  %-16s %s\n", name.c_str(), Purpose(dir + "/" + name).c_str());
  std::printf("\nRun a tool without arguments to see its usage; `nimbo help <tool>` (or\n"
              "`nimbo <tool> --help`) shows its help page, also installed as `man nimbo-<tool>`.\n");
}

// nimbo(1): the driver and the tool list, from the tools' declarations.
void PrintManualPage(const std::string& dir) {
  std::printf(".TH NIMBO 1 \"\" \"nimbo %s\" \"nimbo manual\"\n", NIMBO_VERSION);
  std::printf(".SH NAME\nnimbo \\- tools that prepare NIfTI volumes\n");
  std::printf(".SH SYNOPSIS\n.B nimbo\n.I tool\n.RI [ arguments ...]\n.br\n.B nimbo help\n.RI [ tool ]\n");
  std::printf(".SH DESCRIPTION\nEach tool is a small single-threaded program that reads and writes NIfTI files "
              "(.nii, .nii.gz, .hdr/.img). \\fBnimbo\\fR starts the tool named by its first argument with the "
              "remaining arguments. \\fBnimbo help\\fR \\fItool\\fR, \\fBnimbo\\fR \\fItool\\fR \\fB\\-\\-help\\fR "
              "and \\fBnimbo\\-\\fItool\\fR(1) show a tool's arguments, options, rules and an example; a tool "
              "run without arguments shows its usage screen.\n");
  std::printf(".SH TOOLS\n");
  const std::vector<std::string> tools = ToolNames(dir);
  for (const std::string& name : tools)
    std::printf(".TP\n.B %s\n%s\n", nimbo::Roff(name).c_str(), nimbo::Roff(Purpose(dir + "/" + name)).c_str());
  std::printf(".SH OPTIONS\n.TP\n.B \\-h, \\-\\-help\nlist the tools\n.TP\n.B \\-\\-version\nprint the version\n"
              ".TP\n.B \\-\\-list\nprint the tool names alone\n");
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

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = ToolDirectory();
  if (argc < 2 || !std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "--help")) {
    PrintHelp(dir);
    return 0;
  }
  if (!std::strcmp(argv[1], "--version")) {
    std::printf("nimbo %s\n", NIMBO_VERSION);
    return 0;
  }
  const std::vector<std::string> tools = ToolNames(dir);
  if (!std::strcmp(argv[1], "--list")) {  // for completion and scripts
    for (const std::string& t : tools) std::printf("%s\n", t.c_str());
    return 0;
  }
  if (!std::strcmp(argv[1], "--man")) {  // nimbo(1), made at build time
    PrintManualPage(dir);
    return 0;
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
    PrintHelp(dir);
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
  const std::string program = dir + "/" + name;
  std::vector<char*> args;
  args.push_back(const_cast<char*>(name.c_str()));
  if (help) args.push_back(const_cast<char*>("--help"));
  for (int i = help ? 3 : 2; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execv(program.c_str(), args.data());
  std::fprintf(stderr, "nimbo: error: cannot start %s: %s\n", program.c_str(), std::strerror(errno));
  return 2;
}
