// Command lines checked against a declaration: options anywhere among the
// arguments, "--" ending them, negative numbers as values, options with
// several values, values held to their declared limits, and a failed run's
// error reported as data to a caller in process.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "error.h"

namespace {

using namespace nimbo;

const ToolDeclaration kProbe = {
    .name = "probe",
    .purpose = "check command lines",
    .arguments = {{"first", Kind::kText, "any text"},
                  {.name = "n", .kind = Kind::kInteger, .description = "a count", .limits = AtLeast(1)}},
    .options = {{.name = "-spacing", .kind = Kind::kReal, .description = "voxel size", .counts = {1, 3}},
                {.name = "-clip", .kind = Kind::kReal, .description = "range", .counts = {2}},
                {.name = "-size",
                 .kind = Kind::kInteger,
                 .description = "grid",
                 .counts = {3},
                 .limits = AtLeast(1)},
                {.name = "-mode",
                 .kind = Kind::kText,
                 .description = "interpolation",
                 .limits = OneOf({"nearest", "linear"}, true)},
                {"-flag", Kind::kSwitch, "a switch"}},
    .usage = "USAGE\n",
};

// What the last run saw: positional arguments and the values of every option.
struct Seen {
  std::vector<std::string> positional;
  std::vector<double> spacing, clip;
  std::vector<int> size;
  std::string mode;
  bool flag = false;
};
Seen seen;

void Record(const CommandLine& args) {
  seen = Seen{};
  for (int i = 1; i <= args.Count(); ++i) seen.positional.push_back(args.Text(i));
  seen.spacing = args.Reals("-spacing");
  seen.clip = args.Reals("-clip");
  seen.size = args.Integers("-size");
  seen.mode = args.Text("-mode", "nearest");
  seen.flag = args.Given("-flag");
}

struct Outcome {
  int status;
  std::string out, err;
};

Outcome RunProbe(std::vector<std::string> words) {
  words.insert(words.begin(), "probe");
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  seen = Seen{};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int status = RunTool(kProbe, static_cast<int>(words.size()), argv.data(), Record);
  Outcome o{status, testing::internal::GetCapturedStdout(), ""};
  o.err = testing::internal::GetCapturedStderr();
  return o;
}

using Words = std::vector<std::string>;
using Reals = std::vector<double>;

TEST(CommandLine, OptionsStandAnywhereAndDashDashEndsThem) {
  struct Row {
    Words argv;
    Words positional;
    Reals spacing;
    bool flag;
  };
  const Row rows[] = {
      {{"a", "2"}, {"a", "2"}, {}, false},
      {{"-flag", "a", "2"}, {"a", "2"}, {}, true},
      {{"a", "-flag", "2"}, {"a", "2"}, {}, true},
      {{"-spacing", "1.5", "a", "2"}, {"a", "2"}, {1.5}, false},
      // Three values at most; the word after them is positional again.
      {{"a", "-spacing", "1", "2", "3", "2"}, {"a", "2"}, {1, 2, 3}, false},
      // Past its smallest count a numeric option takes numbers only.
      {{"-spacing", "0.5", "a", "2"}, {"a", "2"}, {0.5}, false},
      // A later occurrence replaces an earlier one.
      {{"a", "2", "-spacing", "1", "-spacing", "2", "3", "4"}, {"a", "2"}, {2, 3, 4}, false},
      // Negative numbers are values, of options and of arguments alike.
      {{"-inf", "-spacing", "-0.5", "--", "2"}, {"-inf", "2"}, {-0.5}, false},
      // "--" ends the options: what follows is positional, dashes and all.
      {{"--", "-flag", "2"}, {"-flag", "2"}, {}, false},
      {{"-flag", "--", "--json", "2"}, {"--json", "2"}, {}, true},
      {{"-", "2"}, {"-", "2"}, {}, false},
  };
  for (const Row& r : rows) {
    const Outcome o = RunProbe(r.argv);
    const std::string line = testing::PrintToString(r.argv);
    ASSERT_EQ(o.status, 0) << line << ": " << o.err;
    EXPECT_EQ(o.err, "") << line;
    EXPECT_EQ(seen.positional, r.positional) << line;
    EXPECT_EQ(seen.spacing, r.spacing) << line;
    EXPECT_EQ(seen.flag, r.flag) << line;
  }
}

TEST(CommandLine, SeveralValuesOfEachKind) {
  Outcome o = RunProbe({"-clip", "-3", "-0.5", "a", "-size", "4", "5", "6", "2", "-mode", "LINEAR"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(seen.clip, (Reals{-3, -0.5}));
  EXPECT_EQ(seen.size, (std::vector<int>{4, 5, 6}));
  EXPECT_EQ(seen.mode, "LINEAR");  // choices of this option ignore case; the text is as given
  EXPECT_EQ(seen.positional, (Words{"a", "2"}));
  o = RunProbe({"a", "2"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(seen.mode, "nearest");  // the fallback
  EXPECT_TRUE(seen.clip.empty() && seen.size.empty());
}

TEST(CommandLine, UsageScreens) {
  // Missing arguments: the usage screen alone. An unknown option, an option
  // with a count of values it does not take (and the counts it takes), or a
  // surplus word: its message on standard error first. Status 1 and nothing run in every case.
  struct Row {
    Words argv;
    std::string err;
  };
  const Row rows[] = {
      {{}, ""},
      {{"a"}, ""},
      {{"-a", "2"}, ""},  // an unknown option is no argument: one is missing
      {{"a", "2", "-q"}, "Can not parse argument -q\n"},
      {{"a", "2", "--verbose"}, "Can not parse argument --verbose\n"},
      {{"-Flag", "a", "2"}, "Can not parse argument -Flag\n"},
      {{"a", "2", "-spacing", "1", "2"}, "Can not parse argument -spacing: takes 1 or 3 values, not 2\n"},
      {{"a", "2", "-spacing"}, "Can not parse argument -spacing: takes 1 or 3 values, not 0\n"},
      {{"a", "2", "-spacing", "-flag"}, "Can not parse argument -spacing: takes 1 or 3 values, not 0\n"},
      {{"a", "2", "-clip", "1"}, "Can not parse argument -clip: takes 2 values, not 1\n"},
      {{"a", "2", "-clip", "1", "--", "2"}, "Can not parse argument -clip: takes 2 values, not 1\n"},
      {{"a", "2", "-size", "4", "5"}, "Can not parse argument -size: takes 3 values, not 2\n"},
      {{"a", "2", "-mode"}, "Can not parse argument -mode: takes 1 value, not 0\n"},
      {{"a", "2", "-spacing", "1", "x"}, "Can not parse argument x\n"},
      {{"a", "2", "3"}, "Can not parse argument 3\n"},
  };
  for (const Row& r : rows) {
    const Outcome o = RunProbe(r.argv);
    const std::string line = testing::PrintToString(r.argv);
    EXPECT_EQ(o.status, 1) << line;
    EXPECT_EQ(o.out, "USAGE\n") << line;
    EXPECT_EQ(o.err, r.err) << line;
    EXPECT_TRUE(seen.positional.empty()) << line;
  }
}

TEST(CommandLine, ValuesOutsideTheirLimitsAreErrors) {
  // Status 2, one line naming the word's position and the limit; the tool
  // does not run.
  struct Row {
    Words argv;
    std::string err;
  };
  const Row rows[] = {
      {{"a", "0"}, "argument 2 \"0\": must be at least 1"},
      {{"a", "-3"}, "argument 2 \"-3\": must be at least 1"},
      {{"-flag", "a", "0"}, "argument 3 \"0\": must be at least 1"},
      {{"a", "x"}, "argument 2 \"x\": not an integer"},
      {{"a", "2", "-size", "4", "0", "4"}, "argument 5 \"0\": must be at least 1"},
      {{"a", "2", "-mode", "cubic"}, "argument 4 \"cubic\": not one of nearest, linear"},
      {{"a", "2", "-spacing", "abc"}, "argument 4 \"abc\": not a number"},
  };
  for (const Row& r : rows) {
    const Outcome o = RunProbe(r.argv);
    const std::string line = testing::PrintToString(r.argv);
    EXPECT_EQ(o.status, 2) << line;
    EXPECT_EQ(o.err, "probe: error: " + r.err + "\n") << line;
    EXPECT_TRUE(seen.positional.empty()) << line;
  }
}

TEST(CommandLine, RealLimitsAndChecksOfTheToolsOwn) {
  const ToolDeclaration tool = {
      .name = "limits",
      .purpose = "p",
      .arguments = {{.name = "opacity", .kind = Kind::kReal, .description = "o", .limits = Between(0, 1)},
                    {.name = "word",
                     .kind = Kind::kText,
                     .description = "w",
                     .limits = {.choices = {"yes"},
                                .check = [](const char* t) {
                                  if (std::string(t) != "yes") throw Error(std::string("word \"") + t + "\": say yes");
                                }}}},
      .usage = "U\n",
  };
  struct Row {
    Words argv;
    int status;
    std::string err;
  };
  const Row rows[] = {
      {{"0.5", "yes"}, 0, ""},
      {{"1", "yes"}, 0, ""},
      {{"1.5", "yes"}, 2, "limits: error: argument 1 \"1.5\": must be from 0 to 1\n"},
      {{"nan", "yes"}, 2, "limits: error: argument 1 \"nan\": must be from 0 to 1\n"},
      {{"0", "no"}, 2, "limits: error: word \"no\": say yes\n"},
  };
  for (const Row& r : rows) {
    Words words = r.argv;
    words.insert(words.begin(), "limits");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = RunTool(tool, static_cast<int>(words.size()), argv.data(), [](const CommandLine&) {});
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, r.status) << r.argv[0];
    EXPECT_EQ(testing::internal::GetCapturedStderr(), r.err) << r.argv[0];
  }
}

// text with every run of blanks and line ends as one blank, as wrapping
// leaves it.
std::string Flat(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool blank = c == ' ' || c == '\n';
    if (!blank) out += c;
    else if (!out.empty() && out.back() != ' ') out += ' ';
  }
  return out;
}

TEST(CommandLine, PagesShowCountsLimitsAndWhereOptionsGo) {
  const std::string help = Flat(HelpPage(kProbe));
  for (const char* phrase : {"a count (at least 1)", "-spacing <number> | <number> <number> <number>",
                             "voxel size (1 or 3 values)", "-clip <number> <number>",
                             "interpolation (one of nearest, linear; upper or lower case)",
                             "Options may stand anywhere among the arguments; \"--\" ends them"})
    EXPECT_NE(help.find(phrase), std::string::npos) << phrase << "\n" << help;
  const std::string man = ManualPage(kProbe);
  EXPECT_NE(man.find("Options may stand anywhere among the arguments; \"\\-\\-\" ends them"), std::string::npos)
      << man;
  EXPECT_NE(man.find(".BI \\-spacing \" <number> | <number> <number> <number>\""), std::string::npos) << man;
}

// What the failing run below throws: a file's error with this reason and,
// when fail_kind is not -1, the errno value its thrower gives; a plain Error
// when the file is empty.
std::string fail_file, fail_reason;
int fail_kind = -1;

void Fail(const CommandLine&) {
  if (fail_file.empty()) throw Error(fail_reason);
  if (fail_kind < 0) throw FileError(fail_file, fail_reason);
  throw FileError(fail_file, fail_reason, fail_kind);
}

TEST(CommandLine, FailedRunReportsItsErrorAsData) {
  // A caller in process gets the error the run ended with: the file it
  // names and the errno value its thrower gave when that is a kind callers
  // tell apart, beside the one line printed as ever. Words alone give no
  // kind, however much they read like one.
  struct Row {
    std::string file, reason;
    int given, error_number;  // given -1: thrown without an errno value
  };
  const Row rows[] = {
      {"in.nii", std::strerror(ENOENT), ENOENT, ENOENT},
      {"ro/out.nii", "permission denied", EACCES, EACCES},
      {"dir.nii", "is a directory", EISDIR, EISDIR},
      {"in.nii", std::strerror(ENOTDIR), ENOTDIR, 0},
      {"in.nii", "read failed: Input/output error", EIO, 0},
      {"in.nii", "permission denied", -1, 0},
      {"in.nii", std::string("line 2: ") + std::strerror(ENOENT), -1, 0},
      {"", "-mask needs -stats", -1, 0},
  };
  for (const Row& r : rows) {
    fail_file = r.file, fail_reason = r.reason, fail_kind = r.given;
    std::vector<std::string> words = {"probe", "a", "1"};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    std::optional<Error> failure;
    testing::internal::CaptureStderr();
    const int status = RunTool(kProbe, 3, argv.data(), Fail, &failure);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string message = r.file.empty() ? r.reason : r.file + ": " + r.reason;
    EXPECT_EQ(status, 2) << message;
    EXPECT_EQ(err, "probe: error: " + message + "\n");
    ASSERT_TRUE(failure.has_value()) << message;
    EXPECT_EQ(failure->what(), message);
    EXPECT_EQ(failure->file(), r.file) << message;
    EXPECT_EQ(failure->error_number(), r.error_number) << message;
    EXPECT_EQ(ErrorLine(kProbe, failure->what()) + "\n", err);
  }
  std::optional<Error> failure = Error("from before");
  std::vector<std::string> words = {"probe", "a", "1"};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  testing::internal::CaptureStdout();
  EXPECT_EQ(RunTool(kProbe, 3, argv.data(), Record, &failure), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(failure.has_value());  // a run that succeeds reports none
}

}  // namespace
