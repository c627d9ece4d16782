// Where an image came from: its description and the steps that made it.
//
// Every written file carries its primary input's descrip and a history in a
// NIfTI comment extension (code 6): the input's history lines, then one line
// for the step that wrote it,
//
//   nimbo <version> <tool> <arguments, quoted for a POSIX shell>
//
// so that each line can be pasted back into a shell. The history is plain
// text, one step a line. Reading takes the text of every comment extension
// of the file line by line (a comment another program wrote is history too):
// empty lines are dropped, control characters become '?'. Writing keeps the
// newest kHistoryLines lines within kHistoryBytes, so a long pipeline does not
// grow its files without limit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nimbo {

struct Provenance {
  std::string descrip;               // the header's descrip, as stored (at most 80 bytes)
  std::vector<std::string> history;  // earlier steps, oldest first
};

// NIfTI extension code of a comment (NIFTI_ECODE_COMMENT).
constexpr int kCommentExtension = 6;

// Bounds of the history a written file carries: lines, and bytes of text.
constexpr size_t kHistoryLines = 100;
constexpr size_t kHistoryBytes = 16 * 1024;

// The most bytes of descrip a written header holds: the field's 80 less one
// for a closing NUL, which C readers expect.
constexpr size_t kDescripBytes = 79;

// Registers the step this process performs, once, before it writes:
// "nimbo <version> <tool> <argv[1..] quoted>". RunTool calls it.
void SetCurrentStep(const char* tool, int argc, char** argv);

// The registered step, or "" when none was registered (library use, unit
// tests): then a write adds no line. The step belongs to the calling thread.
const std::string& CurrentStep();

// Library use: makes line the current step of this thread for the scope's
// life ("" adds no line), and keeps it there: SetCurrentStep within the
// scope (a tool run in process) leaves it as it is. The step before is back
// afterwards. How the Python package names the call that wrote a file.
class StepScope {
 public:
  explicit StepScope(std::string line);
  ~StepScope();
  StepScope(const StepScope&) = delete;
  StepScope& operator=(const StepScope&) = delete;

 private:
  std::string saved_;
  bool saved_held_;
};

// word as a POSIX shell (dash too) reads it back: unchanged when it holds
// only letters, digits and _@%+=:,./- (and is not empty); else in single
// quotes, a quote written '\''. A word with a control character (a tab, a
// line end) or bytes that are not UTF-8 becomes "$(printf '...')" with those
// bytes as octal escapes, so that a step stays one line of printable text.
std::string ShellQuoted(std::string_view word);

// Appends the lines of a comment extension's text to lines: split at line
// ends, trailing NULs, carriage returns and blanks removed, empty lines
// dropped, other control characters replaced by '?'.
void AppendCommentLines(std::string_view text, std::vector<std::string>& lines);

// The lines a written file's history holds: provenance's history, then the
// current step (if any); the newest kHistoryLines within kHistoryBytes (a
// line longer than that alone is cut at a character boundary).
std::vector<std::string> HistoryToWrite(const Provenance& provenance);

// descrip cut to kDescripBytes at a UTF-8 character boundary.
std::string DescripToWrite(std::string_view descrip);

}  // namespace nimbo
