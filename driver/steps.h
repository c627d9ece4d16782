// `nimbo --run-steps`: a list of tool runs in one process, the images passed
// between them held in memory. The dataset workflow runs a scan's whole chain
// this way: each input file is read once, intermediates never touch a disk,
// and only the final outputs are written (atomic, compressed, flushed, with
// the same history a run of the same command lines in a shell would give).
//
// The list comes on standard input as words, each ended by a NUL byte (a word
// may hold any other byte, as a command-line argument may):
//
//   driver PATH            the driver shown in the logs' command lines
//   held WORD              WORD names an image kept in memory, never a file
//   kept PATH              PATH is a final output that later steps read: the
//                          file the tool writes is read back once, when the
//                          next step names it (so that the file is the one
//                          the tool's own run would write, byte for byte)
//   load PATH              PATH is an input file several steps read: it is
//                          read once (a file that cannot be read is left to
//                          the tools, which report it as they always do)
//   step NAME LOG          a step, its commands and fallbacks following
//   command OUT N W1..WN   a command line, tool name first; its standard
//                          output goes to the log when OUT is "", else it
//                          is handed back under the name OUT
//   fallback OUT N W1..WN  a command of the step's that runs instead when an
//                          earlier step failed (a picture of the raw scan)
//
// Steps run in order, each command's standard output and error appended to
// the step's log after a line "$ <the command line>", quoted for a shell.
// The first command that fails (non-zero status) ends the run of steps;
// the fallbacks of the steps after it run then. Images a later step does not
// name are let go.
//
// What happened goes to standard output as words, each ended by a NUL:
// "start" NAME when a step starts (a run killed by a signal was in the last
// step started), "end" NAME STATUS when it ends, "stdout" OUT TEXT for a
// command's standard output handed back, and "done" when all is over.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nimbo_driver {

struct StepCommand {
  std::string output;             // where its standard output goes: "" for the log
  std::vector<std::string> argv;  // the tool's name, then its arguments
};

struct Step {
  std::string name, log;
  std::vector<StepCommand> commands, fallbacks;
};

struct StepList {
  std::string driver = "nimbo";
  std::vector<std::string> held, kept, loaded;
  std::vector<Step> steps;
};

// Reads a list of steps from words (the NUL-ended words of standard input).
// Throws nimbo::Error naming the fault for a list that is not well formed or
// names no such tool.
StepList ParseSteps(std::string_view words);

// Runs the steps (see the top of this file), reporting to the file
// descriptor report (standard output, say: the tools' own output is sent
// elsewhere while they run). Returns 0 when every step ran, whether or not one
// failed; throws nimbo::Error for a log that cannot be opened.
int RunSteps(const StepList& list, int report);

}  // namespace nimbo_driver
