#include "steps.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <set>

#include "command.h"
#include "error.h"
#include "image_endpoints.h"
#include "provenance.h"
#include "voxel_memory.h"
#include "work_threads.h"

namespace nimbo_driver {

namespace {

using nimbo::Error;

// The words of text, each ended by a NUL.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  while (!text.empty()) {
    const size_t end = text.find('\0');
    if (end == std::string_view::npos) throw Error("the last word of the step list has no NUL at its end");
    words.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return words;
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a log that cannot take more loses the rest, as a shell's would
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void Report(int fd, std::initializer_list<std::string_view> words) {
  std::string text;
  for (std::string_view w : words) text.append(w).push_back('\0');
  WriteAll(fd, text);
}

// Everything a file descriptor holds, from its start.
std::string ReadBack(int fd) {
  std::string text;
  char buffer[65536];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

class Runner {
 public:
  Runner(const StepList& list, int report) : list_(list), report_(report) {
    held_.insert(list.held.begin(), list.held.end());
    kept_.insert(list.kept.begin(), list.kept.end());
    loaded_.insert(list.loaded.begin(), list.loaded.end());
    // Where each image word is named for the last time: it is let go after.
    for (size_t i = 0; i < list.steps.size(); ++i)
      for (const auto* commands : {&list.steps[i].commands, &list.steps[i].fallbacks})
        for (const StepCommand& c : *commands)
          for (const std::string& w : c.argv) last_use_[w] = i;
    std::fflush(nullptr);
    saved_out_ = dup(1);
    saved_err_ = dup(2);
    if (saved_out_ < 0 || saved_err_ < 0) throw Error(std::string("cannot keep standard streams: ") + std::strerror(errno));
  }
  ~Runner() {
    close(saved_out_);
    close(saved_err_);
  }

  void Run() {
    bool failed = false;
    for (size_t i = 0; i < list_.steps.size(); ++i) {
      const Step& step = list_.steps[i];
      const std::vector<StepCommand>& commands = failed ? step.fallbacks : step.commands;
      if (!failed || !commands.empty()) {
        Report(report_, {"start", step.name});
        const int log = open(step.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (log < 0) throw Error(step.log + ": " + std::strerror(errno));
        int status = 0;
        for (const StepCommand& c : commands)
          if ((status = RunCommand(c, log)) != 0) break;
        close(log);
        Report(report_, {"end", step.name, std::to_string(status)});
        failed = failed || status != 0;
      }
      for (auto it = images_.begin(); it != images_.end();)
        it = last_use_[it->first] <= i ? images_.erase(it) : std::next(it);
    }
    Report(report_, {"done"});
  }

 private:
  // Runs one command line with its standard output and error in log (or
  // its output handed back); its exit status.
  int RunCommand(const StepCommand& c, int log) {
    std::string line = "$ " + nimbo::ShellQuoted(list_.driver);
    for (const std::string& w : c.argv) line += " " + nimbo::ShellQuoted(w);
    WriteAll(log, line + "\n");
    for (const std::string& w : c.argv) Load(w);

    int out = log;
    if (!c.output.empty()) {
      out = memfd_create("stdout", MFD_CLOEXEC);
      if (out < 0) throw Error(std::string("cannot hold a command's output: ") + std::strerror(errno));
    }
    dup2(out, 1);
    dup2(log, 2);
    int status;
    {
      nimbo::HeldImages held;
      for (const std::string& w : c.argv) {
        if (auto it = images_.find(w); it != images_.end()) held.Lend(w, it->second);
        if (held_.count(w)) held.Expect(w);
      }
      std::vector<std::string> words(c.argv);
      std::vector<char*> argv;
      for (std::string& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      // Messages from a signal handler name the tool, as its program would.
      program_invocation_short_name = argv[0];
      const nimbo::Tool* tool = nimbo::FindTool(c.argv[0]);
      std::cout.clear();
      std::cerr.clear();
      status = nimbo::RunTool(*tool->declaration, static_cast<int>(words.size()), argv.data(), tool->run);
      for (const std::string& w : c.argv) {
        if (std::unique_ptr<nimbo::BaseImage> image = held.Take(w)) images_[w] = std::move(image);
        // A final output later steps read: the file the tool wrote is read
        // back once, when the next step names it.
        if (kept_.count(w) && status == 0 && !written_.count(w)) {
          written_.insert(w);
          images_.erase(w);
        }
      }
    }
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    dup2(saved_out_, 1);
    dup2(saved_err_, 2);
    if (out != log) {
      Report(report_, {"stdout", c.output, ReadBack(out)});
      close(out);
    }
    return status;
  }

  // Reads an input file several steps read, or a final output a step wrote
  // that later steps read, the first time one names it.
  void Load(const std::string& word) {
    const bool readable = loaded_.count(word) || written_.count(word);
    if (!readable || images_.count(word) || unreadable_.count(word)) return;
    try {
      images_[word] = nimbo::ReadImage(nimbo::ImageInput::Named(word.c_str()));
    } catch (const std::exception&) {
      unreadable_.insert(word);  // the tool that reads it says why
    }
  }

  const StepList& list_;
  const int report_;
  int saved_out_ = -1, saved_err_ = -1;
  std::set<std::string> held_, kept_, loaded_, unreadable_, written_;
  std::map<std::string, size_t> last_use_;
  std::map<std::string, std::shared_ptr<const nimbo::BaseImage>> images_;
};

}  // namespace

StepList ParseSteps(std::string_view text) {
  const std::vector<std::string_view> words = Words(text);
  StepList list;
  size_t at = 0;
  auto next = [&](const char* what) -> std::string {
    if (at >= words.size()) throw Error(std::string("the step list ends where ") + what + " should be");
    return std::string(words[at++]);
  };
  while (at < words.size()) {
    const std::string directive = next("a directive");
    if (directive == "driver") {
      list.driver = next("the driver");
    } else if (directive == "held" || directive == "kept" || directive == "load") {
      (directive == "held" ? list.held : directive == "kept" ? list.kept : list.loaded).push_back(next("a word"));
    } else if (directive == "step") {
      Step step;
      step.name = next("a step name");
      step.log = next("a log");
      list.steps.push_back(std::move(step));
    } else if (directive == "command" || directive == "fallback") {
      if (list.steps.empty()) throw Error("a " + directive + " comes before any step");
      StepCommand c;
      c.output = next("an output name");
      const std::string count = next("a word count");
      char* end = nullptr;
      const unsigned long n = std::strtoul(count.c_str(), &end, 10);
      if (count.empty() || *end || n == 0 || n > words.size() - at)
        throw Error("a " + directive + " of step " + list.steps.back().name + " has a bad word count '" + count + "'");
      for (unsigned long i = 0; i < n; ++i) c.argv.push_back(next("a word"));
      if (!nimbo::FindTool(c.argv[0])) throw Error("step " + list.steps.back().name + ": no tool '" + c.argv[0] + "'");
      (directive == "command" ? list.steps.back().commands : list.steps.back().fallbacks).push_back(std::move(c));
    } else {
      throw Error("no directive '" + directive + "' in a step list");
    }
  }
  return list;
}

int RunSteps(const StepList& list, int report) {
  nimbo::InitializeIOLibrary();
  nimbo::KeepVoxelPages();  // one tool after another: the pages of one serve the next
  nimbo::LimitWorkThreads(1);  // one job of a workflow, given one core
  // The report keeps a descriptor of its own: the tools' standard output
  // goes elsewhere.
  const int own = fcntl(report, F_DUPFD_CLOEXEC, 3);
  if (own < 0) throw Error(std::string("cannot keep the report's stream: ") + std::strerror(errno));
  try {
    Runner(list, own).Run();
  } catch (...) {
    close(own);
    throw;
  }
  close(own);
  return 0;
}

}  // namespace nimbo_driver
